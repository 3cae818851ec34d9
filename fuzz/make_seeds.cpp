// Seeds for the fuzz targets that read what a device or an RTSP server
// sends: the test peers' answers recorded on the wire while the product's own
// clients hold whole exchanges with them (a relay between the two keeps every
// byte the peer sends), each written in the input form of its target (a
// first byte or two of choices, then the bytes). The configuration replies
// are the texts the parser tests give the test device.
//
// The HTTP video stream and the event push are recorded while slot 3 opens
// them and slots 7 and 11 read them to their end.
//
//   make_fuzz_seeds OUTDIR
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "device/login.h"
#include "device/media_config.h"
#include "device/zul413_live_reader.h"
#include "device/zul436_live_reader.h"
#include "fuzz/loopback_server.h"
#include "fuzz/rtsp_session.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/peers/test_device.h"

using testdev::Answer;
using testdev::HttpAnswer;
using testdev::TestDevice;

namespace {

// A relay on 127.0.0.1 to a peer's port. Take gives the bytes the peer sent
// on the first connection made since the last Take, once every connection
// has ended.
class RecordingRelay : public LoopbackServer {
 public:
  explicit RecordingRelay(uint16_t upstream) : m_upstream(upstream) { Start(); }
  ~RecordingRelay() override { Stop(); }

  std::string Take() {
    if (!Settle(std::chrono::seconds(10))) {
      fprintf(stderr, "relay: the exchange does not end\n");
      exit(1);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    std::string got;
    got.swap(m_recorded);
    m_first = true;
    return got;
  }

 private:
  struct Pair {
    int client;
    int peer;
    bool record;
    bool clientDone = false;  // the client ended its sending side
    bool peerDone = false;
  };

  void Accepted(int fd) override {
    // The relay reads each side when poll says so and writes whole.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(m_upstream);
    if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      perror("relay upstream");
      exit(1);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_pairs.push_back(Pair{fd, up, m_first});
    m_first = false;
  }

  void AddPolls(std::vector<pollfd>* fds) override {
    for (const Pair& p : m_pairs) {
      fds->push_back({p.client, static_cast<short>(p.clientDone ? 0 : POLLIN), 0});
      fds->push_back({p.peer, static_cast<short>(p.peerDone ? 0 : POLLIN), 0});
    }
  }

  bool Serve(const pollfd* entries) override {
    std::vector<Pair> open;
    for (size_t i = 0; i < m_pairs.size(); ++i) {
      Pair& p = m_pairs[i];
      if (!p.clientDone && (entries[2 * i].revents & (POLLIN | POLLHUP | POLLERR)))
        p.clientDone = !Forward(p.client, p.peer, false);
      if (!p.peerDone && (entries[2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
        p.peerDone = !Forward(p.peer, p.client, p.record);
      if (p.clientDone && p.peerDone) {
        close(p.client);
        close(p.peer);
      } else {
        open.push_back(p);
      }
    }
    m_pairs.swap(open);
    return !m_pairs.empty();
  }

  // One read from one side, written whole to the other; false at its end.
  bool Forward(int from, int to, bool record) {
    char buf[16384];
    const ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n <= 0) {
      shutdown(to, SHUT_WR);
      return false;
    }
    if (record) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_recorded.append(buf, static_cast<size_t>(n));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  uint16_t m_upstream;
  std::vector<Pair> m_pairs;  // the server thread's own
  // Under m_lock:
  std::string m_recorded;
  bool m_first = true;
};

std::string g_out;

void Put(const std::string& target, const std::string& name, const std::string& input) {
  const std::string dir = g_out + "/" + target;
  mkdir(g_out.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  FILE* f = fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr || fwrite(input.data(), 1, input.size(), f) != input.size() || fclose(f) != 0) {
    perror(name.c_str());
    exit(1);
  }
}

std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }

// The body of a recorded HTTP answer, or the data of a class-3 answer.
std::string BodyOf(const std::string& answer, bool class3) {
  if (class3) return answer.size() > 14 ? answer.substr(14) : "";
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// ---- RTSP ------------------------------------------------------------------------------

void RtspSeeds() {
  struct Case {
    const char* name;
    uint8_t flags;
    const char* sdp;           // null: the peer's own
    const char* challenge;     // a 401 challenge for the first OPTIONS, or null
    bool serverPorts = false;  // UDP SETUP replies carry server_port
  };
  const Case cases[] = {
      {"interleaved", 0, nullptr, nullptr},
      {"interleaved_setparam", fuzzrtsp::kSetupText | fuzzrtsp::kSetParameter, nullptr, nullptr},
      {"udp", fuzzrtsp::kUdp | fuzzrtsp::kSetParameter, nullptr, nullptr, true},
      {"digest", fuzzrtsp::kCredentials, nullptr,
       "Digest realm=\"zul\", nonce=\"5eed\", qop=\"auth\", opaque=\"0a\""},
      {"basic", fuzzrtsp::kCredentials, nullptr, "Basic realm=\"zul\""},
      {"video_only_h265", 0,
       "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 97\r\n"
       "a=rtpmap:97 H265/90000\r\na=control:rtsp://127.0.0.1/live/h265/track1\r\n",
       nullptr},
      {"jpeg_amr", 0,
       "v=0\r\ns=x\r\na=control:rtsp://127.0.0.1/live/\r\nm=video 0 RTP/AVP 26\r\n"
       "a=control:video\r\nm=audio 0 RTP/AVP 98\r\na=rtpmap:98 AMR/8000/1\r\n"
       "a=control:audio\r\n",
       nullptr},
  };
  for (const Case& c : cases) {
    RtspScriptedPeer peer;
    if (c.sdp != nullptr) peer.SetSdp(c.sdp);
    if (c.serverPorts) peer.SetServerPorts({{40000, 40001}, {40002, 40003}});
    if (c.challenge != nullptr) {
      const std::string challenge = c.challenge;
      auto asked = std::make_shared<int>(0);
      peer.On("OPTIONS", [&peer, challenge, asked](const RtspScriptedPeer::Request& req) {
        if ((*asked)++ == 0)
          return RtspScriptedPeer::Say(
              RtspScriptedPeer::Reply(401, req.cseq, "WWW-Authenticate: " + challenge + "\r\n"));
        return peer.Default(req);
      });
    }
    RecordingRelay relay(static_cast<uint16_t>(peer.Port()));
    CRtsp client;
    INT status = 0;
    if (fuzzrtsp::Open(client, relay.Port(), c.flags, &status) != 1 ||
        fuzzrtsp::AfterOpen(client, c.flags) != 1) {
      fprintf(stderr, "rtsp seed %s: the exchange failed (status %d)\n", c.name, status);
      exit(1);
    }
    client.closeRTSP();
    const std::string replies = relay.Take();
    Put("rtsp_reply", c.name, Byte(c.flags) + replies);
    // The tunnel's GET half carries the same replies after the GET's own
    // (the scripted peer has no tunnel).
    if (c.flags == 0) {
      Put("rtsp_reply", "tunnel",
          Byte(fuzzrtsp::kTunnel) +
              "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n" + replies);
    }
    // The DESCRIBE reply's body: from its "v=" line to the next reply.
    const size_t sdp = replies.find("v=0");
    if (sdp != std::string::npos)
      Put("rtsp_sdp", c.name, replies.substr(sdp, replies.find("RTSP/", sdp) - sdp));
  }
}

// ---- Device exchanges --------------------------------------------------------------------

// A session of the class aimed at the relay.
struct DeviceSession {
  DeviceSession(int deviceClass, WORD type, uint16_t port) {
    if (deviceClass == 0) reader.reset(new LiveReader());
    if (deviceClass == 1) reader.reset(new ZUL413LiveReader());
    if (deviceClass == 2) reader.reset(new ZUL61xDWReader());
    if (deviceClass == 3) reader.reset(new ZUL412SLiveReader());
    if (reader->Init() != 1) exit(1);
    MediaDataRec* rec = Rec();
    snprintf(rec->chHost, sizeof rec->chHost, "%s", "127.0.0.1");
    rec->dwWebPort = port;
    rec->dwChannel = 1;
    rec->wWebServer = type;
    snprintf(rec->chSessionID, sizeof rec->chSessionID, "%s", "S3ss");
    snprintf(rec->chUsername, sizeof rec->chUsername, "%s", "admin");
    snprintf(rec->chPassword, sizeof rec->chPassword, "%s", "seed");
  }
  MediaDataRec* Rec() { return reader->GetHolder()->m_pMediaDataRec.get(); }
  std::unique_ptr<LiveReader> reader;
};

// The answer a test device of its own gives one request, as it went over
// the wire (a device in raw mode stays in it).
std::string Record(int deviceClass, WORD type, const Answer& answer, bool login = false) {
  TestDevice device;
  if (!device.Start()) exit(1);
  if (deviceClass == 3)
    device.SetRawMode(answer);
  else
    device.SetFallback(answer);
  RecordingRelay relay(device.Port());
  DeviceSession s(deviceClass, type, relay.Port());
  if (login) {
    s.reader->Login(s.reader->GetHolder());
  } else {
    const char* url = "/cgi-bin/GetSysCfg.cgi?Option=IMG&Size=4096&SessionID=S";
    BYTE block[96] = {};
    BYTE reply[4096];
    DWORD length = 0;
    s.reader->RequestAndRespondCmd(
        s.reader->GetHolder(), deviceClass == 3 ? reinterpret_cast<const char*>(block) : url,
        deviceClass == 3 ? sizeof block : static_cast<DWORD>(strlen(url)), nullptr, 0, reply,
        sizeof reply, &length, 2, 2, 2);
  }
  const std::string got = relay.Take();
  device.Stop();
  if (got.empty()) {
    fprintf(stderr, "device seed: nothing recorded\n");
    exit(1);
  }
  return got;
}

void DeviceSeeds() {
  const std::string login = TestDevice::DefaultLoginReply("5eed-login");

  // http_answer: flags = device (0 streaming, 1 class 1, 2 class 2, 3 class 3)
  // and capacity 4,096 (8).
  struct HttpCase {
    const char* name;
    int deviceClass;
    WORD type;
    uint8_t flags;
    Answer answer;
  };
  const std::string shortBody = "0\nOK\nabc";
  const HttpCase httpCases[] = {
      {"login_banner", 0, 18, 8, HttpAnswer(200).Banner().Body(login)},
      {"gzip", 0, 18, 8, HttpAnswer(200).Gzip().Body(login)},
      {"gzip_bomb", 0, 18, 8,
       HttpAnswer(200).Header("Content-Encoding: gzip").Body(testdev::GzipBomb(1 << 16))},
      {"no_length", 0, 18, 8, HttpAnswer(200).NoLength().Body("0\nOK\n")},
      {"status_401", 0, 18, 8, HttpAnswer(401).Body("denied")},
      {"class2_short_length", 2, 2, 2 | 8,
       HttpAnswer(200).LengthLine("Content-Length: 4").Body(shortBody)},
      {"class1", 1, 1, 1 | 8, HttpAnswer(200).Body("IP=10.0.0.2;MASK=255.0.0.0")},
      {"class3", 3, 3, 3 | 8, Answer{{{testdev::Class3Header(5) + "\x01\x02\x03\x04\x05"}}, false}},
      {"class3_bad_magic", 3, 3, 3 | 8,
       Answer{{{testdev::Class3Header(2, 0, false) + "zz"}}, false}},
  };
  for (const HttpCase& c : httpCases) {
    Put("http_answer", c.name, Byte(c.flags) + Record(c.deviceClass, c.type, c.answer));
  }

  // login_reply: flags = type (0 learnt, 1 class 2, 2 class 3), banner (4),
  // audio asked for (8); the input is the reply's body.
  const std::string recorded = Record(0, 0xFFFE, HttpAnswer(200).Banner().Body(login), true);
  const std::string body = BodyOf(recorded, false);
  Put("login_reply", "default_device", Byte(4 | 8) + body);
  Put("login_reply", "older_device", Byte(8) + body.substr(5));
  std::string semicolons = body.substr(5);
  for (char& ch : semicolons) {
    if (ch == '\n') ch = ';';
  }
  Put("login_reply", "older_device_semicolons", Byte(0) + semicolons);
  Put("login_reply", "class2", Byte(1) + semicolons);
  Put("login_reply", "class3", Byte(2) + semicolons);
  Put("login_reply", "hdd_lists",
      Byte(4) +
          "0\nOK\nSession-ID=A\x01"
          "B\nHdd-Status=NeedClean disk2 more\n"
          "BrokenHddList=1,3\nBrokenHddList=2\nCapability=0x1f,2,-3,ff\n"
          "Properties-Option=IVS,Face\nVideo-Default=H.264\nDownloadMethod=3\n");

  // family_reply: byte 0 = family (0 class 1, 1 class-2 type 2, 2 class-2
  // type 8, 5 class 3) and capacity 25,000 (48); byte 1 = the command.
  struct FamilyCase {
    const char* name;
    int deviceClass;
    WORD type;
    uint8_t family;
    uint8_t command;
    std::string reply;
  };
  const FamilyCase familyCases[] = {
      {"class1_ip", 1, 1, 0, 2, "IP=10.0.0.2;MASK=255.0.0.0"},
      {"class2_colour", 2, 2, 1, 10, "CON=140;BRI=-12;HUE=+7"},
      {"class2_hdd", 2, 8, 2, 24, std::string(33, '\x05') + "tail"},
      {"class3_image", 3, 3, 5, 12, "\xf6\x60\x80"},
      {"class3_scrambled", 3, 3, 5, 6, testdev::Class3Scrambled("user=admin;level=0")},
  };
  for (const FamilyCase& c : familyCases) {
    const Answer answer =
        c.deviceClass == 3
            ? Answer{{{testdev::Class3Header(static_cast<uint16_t>(c.reply.size())) + c.reply}},
                     false}
            : Answer(HttpAnswer(200).Body(c.reply));
    const std::string got = Record(c.deviceClass, c.type, answer);
    Put("family_reply", c.name,
        Byte(c.family | 48) + Byte(c.command) + BodyOf(got, c.deviceClass == 3));
  }
}

// ---- Stream forms ------------------------------------------------------------------------

// What a test device streams on the path to slot 3's opening and to the
// slot that reads behind it (11 for the event push, else 7), as it went over
// the wire, the answer's header included. The device closes at its end.
std::string RecordStream(const std::string& path, const Answer& answer, BYTE codec,
                         bool eventPush) {
  TestDevice device;
  if (!device.Start()) exit(1);
  device.On(path, answer);
  RecordingRelay relay(device.Port());
  {
    ZUL436LiveReader reader;
    if (reader.Init() != 1) exit(1);
    MediaRecHolder* holder = reader.GetHolder();
    if (holder->AllocVideoDataRec() != 1 || holder->AllocAudioDataRec() != 1) exit(1);
    MediaDataRec* rec = holder->m_pMediaDataRec.get();
    snprintf(rec->chHost, sizeof rec->chHost, "%s", "127.0.0.1");
    rec->dwWebPort = relay.Port();
    rec->dwChannel = 1;
    rec->bStreamMode = 0;
    rec->bStreamFormat = codec;
    rec->nExConnectLevel = eventPush ? 1 : 0;
    if (reader.OpenVideoCgiStream(holder) != 1) {
      fprintf(stderr, "stream seed %s: the opening failed\n", path.c_str());
      exit(1);
    }
    // As the receive thread reads: until the device's close or a failure.
    for (int calls = 0; calls < 100000 && rec->hVideoSocket != 0; ++calls) {
      pollfd p{static_cast<int>(rec->hVideoSocket), POLLIN, 0};
      const bool readable = poll(&p, 1, 2000) > 0;
      const INT r = eventPush ? reader.ComposeSmartMonitor(holder, readable ? 1 : 0)
                              : reader.ComposeImageFrame(holder);
      if (r == 0 || (r < 0 && readable && reader.CarriesWholePacket(holder) == 0) || !readable)
        break;
    }
  }
  const std::string got = relay.Take();
  device.Stop();
  if (got.empty()) {
    fprintf(stderr, "stream seed %s: nothing recorded\n", path.c_str());
    exit(1);
  }
  return got;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    fprintf(stderr, "no %s\n", path.c_str());
    exit(1);
  }
  return bytes;
}

void StreamFormSeeds() {
  // The first byte of the target's input: the form (0 HTTP video, 3 event
  // push) and the codec's index (bits 2-4: 0 MPEG-4, 1 Motion JPEG).
  auto part = [](const std::string& type, const std::string& body) {
    return "--b\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  auto vop = [](size_t n, bool intra) {
    std::string v(n, static_cast<char>(intra ? 'i' : 'p'));
    v.replace(0, 5, std::string("\x00\x00\x01\xB6", 4) + (intra ? '\x00' : '\x40'));
    return v;
  };
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";
  std::string mpeg4;
  for (int i = 0; i < 6; ++i) mpeg4 += part("video/mp4v", vop(i == 0 ? 5000 : 300, i % 3 == 0));
  const std::string jpeg =
      FileBytes(std::string(ZUL_SOURCE_DIR) + "/tests/live/fixtures/depack/cjpeg_q50.jpg");
  const struct {
    const char* name;
    BYTE codec;
    uint8_t first;
    std::string parts;
  } video[] = {
      {"http_mpeg4", 0, 0x00, mpeg4},
      {"http_mjpeg", 1, 0x04, part("image/jpeg", jpeg) + part("image/jpeg", jpeg)},
  };
  const std::string path = "/cgi-bin/guest/Video.cgi";
  for (const auto& v : video) {
    const std::string got =
        RecordStream(path, Answer{{{head}, {v.parts, 50}}, false}, v.codec, false);
    Put("stream_forms", v.name, Byte(v.first) + BodyOf(got, false));
  }

  // The event push: the answer's header gives the first message's length;
  // keep-alives, then the start message that ends it.
  const std::string alive = "SmartMonitor=Alive\n";
  const std::string pushHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(alive.size()) + "\r\n\r\n" + alive;
  const std::string messages = part("text/plain", alive) + part("text/plain", "Other=1\n") +
                               part("text/plain", "0\nOK\nSmartMonitor=Start\nCH=3\nEvent=1\n");
  const std::string got = RecordStream("/cgi-bin/guest/SmartMonitor.cgi",
                                       Answer{{{pushHead}, {messages, 50}}, true}, 0, true);
  Put("stream_forms", "event_push", Byte(3) + got);
}

// ---- Configuration replies ---------------------------------------------------------------

void ConfigSeeds() {
  // The first byte is the record kind, in the order of the target's table.
  const char* const replies[] = {
      "0\nOK\nNetwork.SNTP.GMT=8\nNetwork.SNTP.GMTOffset=-90\nNetwork.SNTP.Method=MANUAL\n"
      "Network.SNTP.ServerName=pool.ntp.example\n",
      "0\nOK\nVideo.Number=2\nVideo.I0.StreamFormat=MULTI\nVideo.I0.System=NTSC\n"
      "Video.I0.Framerate=25\nVideo.I0.Jpeg.Resolution=VGA\nVideo.I0.Jpeg.Quality=HIGH\n"
      "Video.I0.Mpeg4.Resolution=CIF\nVideo.I0.Mpeg4.Quality=NORMAL\n"
      "Video.I0.H264.Resolution=1080P\nVideo.I0.H264.Quality=BEST\n",
      "0\nOK\nDVR.Misc.VideoSystem=PAL\nDVR.Misc.Interface.BaudRate=9600\n"
      "DVR.Misc.Interface.HostID=7\nDVR.Device.CH1.DeviceType=PTZ\nDVR.Device.CH1.ID=12\n"
      "DVR.Device.CH1.Protocol=pra284\nDVR.Device.CH1.Rate=4800\nDVR.Device.CH17.ID=5\n"
      "DVR.Display.FullScrSeqDuration=5\nDVR.Display.QuadSeqDuration=-10\n"
      "DVR.Display.DisplayCovert=NO\nDVR.Camera.CH2.Title=Gate West\n",
      "0\nOK\nCamera.System.ID=3\nCamera.System.Title=Front Door Cam\n"
      "Camera.System.Baudrate=2400\nCamera.System.TurboStep=4\n",
      "0\nOK\nGeneral.TurboStep=6\nGeneral.SupervisorCoverUnlock=on now\n",
      "0\nOK\nNAS.Connection.Device1.Title=Store\nNAS.Connection.Device16.Title=Backup\n",
      "0\nOK\nProperties.Options.InitScreenMode=3\n",
      "0\nOK\nGeneral.TurboStep=6\nDVR.Camera.CH1.Title=Lobby\nVideo.I0.Framerate=30\n"
      "Camera.System.Title=PTZ One\nProperties.Options.InitScreenMode=1\n",
      "0\nOK\nProduct.Type=NVR\nProduct.ID=436\nVideo.Input.Num=16\nVideo.Stream.Num=2\n"
      "Video.Format=H264,MJPEG\nVideo.Format.Default=H264\nVideo.Resolution=1080P,D1\n"
      "Video.Quality=BEST,HIGH\nAudio.Input.Num=4\nAudio.Format=ULAW\n",
      "0\nOK\nDevice=NVR-16\nNetworkID=mox163\nCapability.Video.TimeStamp=YES\n"
      "Capability.Function=Profile\nCapability.Audio.FormatList=G711;AMR\n"
      "Capability.Video.Profile.Count=2\nCapability.Video.Profile1.Format=H.264\n"
      "Capability.Video.Profile1.Resolution=1280x720\nCapability.Video.Profile1.Quality=HIGH\n"
      "Capability.Video.Profile2.Format=MPEG4\nCapability.Video.Profile2.Resolution=704x480\n",
  };
  for (size_t i = 0; i < sizeof replies / sizeof replies[0]; ++i)
    Put("config_reply", "kind" + std::to_string(i), Byte(static_cast<int>(i)) + replies[i]);
  Put("config_reply", "result_code", Byte(0) + "-3\nrefused\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  RtspSeeds();
  DeviceSeeds();
  StreamFormSeeds();
  ConfigSeeds();
  return 0;
}
