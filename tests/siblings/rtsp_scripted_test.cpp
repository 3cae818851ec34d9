// The RTSP client against a scripted server: exact reading of replies,
// split and malformed replies, Digest, the request forms it sends, and
// peers that go silent.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "siblings/rtsp.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/siblings/rtsp_test_env.h"
#include "tests/support/trace_capture.h"

namespace {

using Peer = RtspScriptedPeer;

int Open(CRtsp& c, const std::string& url, int* status, int timeoutSec = 5,
         const char* setupText = nullptr, const char* user = "", const char* password = "") {
  INT code = -7;
  const INT r = c.openRTSP(1, user, password, url.c_str(), 0, 0, 0, setupText, 0, code, nullptr, 0,
                           timeoutSec, 0, -1, 1, "");
  *status = code;
  return r;
}

_tagNOTIFY_RTSP_PROPERTIES Notify(CRtsp& c) {
  _tagNOTIFY_RTSP_PROPERTIES p{};
  c.notifyRTSP(&p);
  return p;
}

// An interleaved frame: '$', channel, length, an RTP header with the type,
// then filler.
std::string Frame(int channel, int payloadType, size_t payload) {
  std::string f = "$";
  f.push_back(static_cast<char>(channel));
  const size_t len = 12 + payload;
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len & 0xFF));
  f.push_back(static_cast<char>(0x80));
  f.push_back(static_cast<char>(payloadType));
  f.append(10, '\x01');
  for (size_t i = 0; i < payload; ++i) f.push_back(static_cast<char>('a' + i % 26));
  return f;
}

// Everything that arrives on the socket within the time.
std::string Drain(SOCKET s, int timeoutMs, size_t enough) {
  std::string got;
  const long long end = NowMs() + timeoutMs;
  while (NowMs() < end && got.size() < enough) {
    pollfd p{static_cast<int>(s), POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(static_cast<int>(s), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string Md5(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

std::string Param(const std::string& header, const std::string& key) {
  const size_t at = header.find(key + "=\"");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return header.substr(start, header.find('"', start) - start);
}

class RtspScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(m_peer.Listening());
    m_before = OpenSocketCount();
  }
  // Sockets of this process apart from the peer's own: none left.
  void ExpectNothingLeftOpen() { EXPECT_EQ(WaitSocketCount(m_before, 2000), m_before); }
  Peer m_peer;
  int m_before = 0;
};

TEST_F(RtspScripted, PlayReplyAndMediaInOneWriteLeaveTheMediaOnTheSocket) {
  const std::string frame = Frame(0, 96, 300);
  m_peer.SetAfterPlay(frame + Frame(2, 0, 160));
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status), 1);
  const _tagNOTIFY_RTSP_PROPERTIES p = Notify(c);
  const std::string got = Drain(p.hSocket1, 2000, frame.size() + 176);
  ASSERT_GE(got.size(), frame.size());
  EXPECT_EQ(got.substr(0, frame.size()), frame);
  EXPECT_EQ(got.substr(frame.size()), Frame(2, 0, 160));
}

TEST_F(RtspScripted, RequestsCarryTheirHeaders) {
  CRtsp c;
  int status = -1;
  ASSERT_EQ(
      Open(c, "rtsp://viewer:pw@127.0.0.1:" + std::to_string(m_peer.Port()) + "/live", &status), 1);
  c.closeRTSP();
  ASSERT_TRUE(m_peer.WaitFor("TEARDOWN", 1, 2000));
  const auto reqs = m_peer.Requests();
  const char* methods[] = {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"};
  ASSERT_EQ(reqs.size(), 6u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].head);
    EXPECT_EQ(reqs[i].method, methods[i]);
    EXPECT_EQ(reqs[i].cseq, static_cast<int>(i) + 1);
    // No user-info in the Request-URI, no credentials unasked.
    EXPECT_EQ(reqs[i].uri.find('@'), std::string::npos);
    EXPECT_EQ(reqs[i].head.find("pw"), std::string::npos);
    EXPECT_EQ(reqs[i].Header("Authorization"), "");
    EXPECT_EQ(reqs[i].Header("Session"), i >= 3 ? "5eed1e55" : "");
  }
  EXPECT_EQ(reqs[0].uri, m_peer.Url("/live"));
  EXPECT_EQ(reqs[1].Header("Accept"), "application/sdp");
  EXPECT_EQ(reqs[2].uri, m_peer.Url("/live/trackID=0"));
  EXPECT_EQ(reqs[2].Header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(reqs[3].uri, m_peer.Url("/live/trackID=1"));
  EXPECT_EQ(reqs[3].Header("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
  EXPECT_EQ(reqs[4].uri, m_peer.Url("/live/"));
  EXPECT_EQ(reqs[4].Header("Range"), "npt=0.000-");
}

TEST_F(RtspScripted, ControlUrlsResolveAgainstTheBase) {
  const struct {
    const char* sdp;
    const char* contentBase;  // null: none; "": the header without a value
    const char* setupPath;
    const char* playPath;
  } cases[] = {
      {"v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n", nullptr,
       "/cam/track1", "/cam"},
      {"v=0\r\na=control:rtsp://127.0.0.1/agg\r\nm=video 0 RTP/AVP 96\r\n"
       "a=control:rtsp://127.0.0.1/agg/v\r\n",
       nullptr, "ABS/agg/v", "ABS/agg"},
      {"v=0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=control:*\r\n", "/base/", "/base/",
       "/base/"},
      {"v=0\r\nm=video 0 RTP/AVP 26\r\na=control:v\r\n", "/b", "/b/v", "/b"},
      // An empty Content-Base was taken as the base: SETUP and PLAY went out
      // with no Request-URI.
      {"v=0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\n", "", "/cam", "/cam"},
  };
  for (const auto& cc : cases) {
    SCOPED_TRACE(cc.sdp);
    const std::string sdp = cc.sdp;
    std::string base;
    Peer peer;
    if (cc.contentBase != nullptr && cc.contentBase[0] != '\0') base = peer.Url(cc.contentBase);
    peer.On("DESCRIBE", [&](const Peer::Request& r) {
      const std::string headers =
          "Content-Type: application/sdp\r\n" +
          (cc.contentBase == nullptr ? "" : "Content-Base: " + base + "\r\n");
      return Peer::Say(Peer::Reply(200, r.cseq, headers, sdp));
    });
    CRtsp c;
    int status = -1;
    ASSERT_EQ(Open(c, peer.Url("/cam"), &status), 1);
    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    auto want = [&](const char* path) {
      return std::string(path).rfind("ABS", 0) == 0 ? "rtsp://127.0.0.1" + std::string(path + 3)
                                                    : peer.Url(path);
    };
    EXPECT_EQ(reqs[2].uri, want(cc.setupPath));
    EXPECT_EQ(reqs[3].uri, want(cc.playPath));
  }
}

TEST_F(RtspScripted, RepliesInChunksAreReadWhole) {
  const int chunkSizes[] = {1, 7, 64};
  for (int size : chunkSizes) {
    SCOPED_TRACE(size);
    Peer peer;
    auto split = [&peer, size](const Peer::Request& r) {
      Peer::Action a = peer.Default(r);
      const std::string whole = a.chunks[0];
      a.chunks.clear();
      for (size_t i = 0; i < whole.size(); i += size) a.chunks.push_back(whole.substr(i, size));
      a.pauseMs = size == 1 ? 0 : 5;
      return a;
    };
    for (const char* m : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}) peer.On(m, split);
    peer.SetAfterPlay(Frame(0, 96, 20));
    CRtsp c;
    int status = -1;
    ASSERT_EQ(Open(c, peer.Url("/live"), &status), 1);
    EXPECT_STREQ(c.m_chVideoCodec, "H264");
    EXPECT_STREQ(c.m_chAudioCodec, "PCMU");
    const _tagNOTIFY_RTSP_PROPERTIES p = Notify(c);
    EXPECT_EQ(Drain(p.hSocket1, 2000, 36), Frame(0, 96, 20));
  }
}

TEST_F(RtspScripted, DigestChallengeIsAnswered) {
  const std::string realm = "scripted";
  const std::string nonce = "a1b2c3d4e5";
  const std::string password = "Circle Of Life";
  std::vector<std::string> answers;
  m_peer.On("DESCRIBE", [&](const Peer::Request& r) {
    const std::string auth = r.Header("Authorization");
    answers.push_back(auth);
    const std::string ha1 = Md5("Mufasa:" + realm + ":" + password);
    const std::string ha2 = Md5("DESCRIBE:" + Param(auth, "uri"));
    const bool right = auth.rfind("Digest ", 0) == 0 && Param(auth, "username") == "Mufasa" &&
                       Param(auth, "uri") == r.uri &&
                       Param(auth, "response") == Md5(ha1 + ":" + nonce + ":" + ha2);
    if (!right) {
      return Peer::Say(Peer::Reply(401, r.cseq,
                                   "WWW-Authenticate: Basic realm=\"" + realm +
                                       "\"\r\n"
                                       "WWW-Authenticate: Digest realm=\"" +
                                       realm + "\", nonce=\"" + nonce + "\"\r\n"));
    }
    return m_peer.Default(r);
  });
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status, 5, nullptr, "Mufasa", password.c_str()), 1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "");
  EXPECT_EQ(answers[1].rfind("Digest ", 0), 0u);
  // Later requests answer the same challenge.
  for (const auto& r : m_peer.Requests()) {
    if (r.method == "SETUP" || r.method == "PLAY") {
      EXPECT_EQ(r.Header("Authorization").rfind("Digest ", 0), 0u) << r.head;
      EXPECT_EQ(Param(r.Header("Authorization"), "uri"), r.uri);
    }
  }

  c.closeRTSP();  // the peer serves one connection at a time
  CRtsp wrong;
  answers.clear();
  EXPECT_EQ(Open(wrong, m_peer.Url("/live"), &status, 5, nullptr, "Mufasa", "nope"), 0);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(answers.size(), 2u);  // one answer, not a loop
}

struct BodyCase {
  const char* text;
  const char* body;
};

TEST_F(RtspScripted, SetParameterBodiesAreExact) {
  const BodyCase setup = {"OPTION:SET_PARAMETER&video_ch=1 2 3 4", "video_ch: 1 2 3 4\r\n"};
  const BodyCase later[] = {
      {"http://127.0.0.1:80/OPTION:SET_PARAMETER&video_ch: 5\r\naudio_ch: 5",
       "video_ch: 5\r\naudio_ch: 5\r\n"},
      {"http://127.0.0.1:80/OPTION:SET_PARAMETER&video_ch:1 2 3 4", "video_ch:1 2 3 4\r\n"},
      {"OPTION:SET_PARAMETER&FrameRateCtrl=ON", "FrameRateCtrl: ON\r\n"},
  };
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status, 5, setup.text), 1);
  for (const BodyCase& b : later) EXPECT_EQ(c.setparamRTSP(b.text), 1) << b.text;
  std::vector<Peer::Request> sets;
  std::vector<std::string> order;
  for (const auto& r : m_peer.Requests()) {
    order.push_back(r.method);
    if (r.method == "SET_PARAMETER") sets.push_back(r);
  }
  // The setup text goes after the SETUPs, before PLAY.
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(order[3], "SETUP");
  EXPECT_EQ(order[4], "SET_PARAMETER");
  EXPECT_EQ(order[5], "PLAY");
  ASSERT_EQ(sets.size(), 4u);
  const BodyCase* all[] = {&setup, &later[0], &later[1], &later[2]};
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(all[i]->text);
    EXPECT_EQ(sets[i].body, all[i]->body);
    EXPECT_EQ(sets[i].Header("Content-Type"), "text/parameters");
    EXPECT_EQ(sets[i].Header("Content-Length"), std::to_string(std::strlen(all[i]->body)));
    EXPECT_EQ(sets[i].Header("Session"), "5eed1e55");
    EXPECT_EQ(sets[i].uri, m_peer.Url("/live/"));
  }
  // Texts that are no option texts send nothing.
  EXPECT_EQ(c.setparamRTSP("video_ch=1"), 0);
  EXPECT_EQ(c.setparamRTSP(""), 0);
  EXPECT_EQ(m_peer.Count("SET_PARAMETER"), 4);
}

TEST_F(RtspScripted, OptionPrefixHostIsNeverContacted) {
  Peer other;
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status), 1);
  const std::string text =
      "http://127.0.0.1:" + std::to_string(other.Port()) + "/OPTION:SET_PARAMETER&video_ch: 2";
  EXPECT_EQ(c.setparamRTSP(text.c_str()), 1);
  Sleep(200);
  EXPECT_EQ(other.Accepted(), 0);
  EXPECT_EQ(m_peer.Accepted(), 1);
  EXPECT_EQ(m_peer.Count("SET_PARAMETER"), 1);
}

TEST_F(RtspScripted, HeaderInjectionStaysInTheBody) {
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status), 1);
  EXPECT_EQ(c.setparamRTSP("OPTION:SET_PARAMETER&a=1\r\nX-Injected: yes\r\n\r\nTEARDOWN x"), 1);
  const auto reqs = m_peer.Requests();
  ASSERT_EQ(reqs.back().method, "SET_PARAMETER");
  EXPECT_EQ(reqs.back().Header("X-Injected"), "");
  EXPECT_EQ(reqs.back().body, "a: 1\r\nX-Injected: yes\r\nTEARDOWN x\r\n");
  EXPECT_EQ(m_peer.Count("TEARDOWN"), 0);
}

// Before the first notifyRTSP the reply is awaited on the media connection,
// with whole frames in front of it dropped and the stream after it intact.
TEST_F(RtspScripted, SetParameterBeforeNotifySkipsFramesWhole) {
  const std::string after = Frame(0, 96, 40);
  m_peer.On("SET_PARAMETER", [&](const Peer::Request& r) {
    Peer::Action a;
    a.chunks = {Frame(0, 96, 500) + Frame(1, 200, 8), Frame(2, 0, 1000).substr(0, 300),
                Frame(2, 0, 1000).substr(300) +
                    Peer::Reply(r.body == "ok: 1\r\n" ? 200 : 451, r.cseq) + after};
    a.pauseMs = 20;
    return a;
  });
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status), 1);
  EXPECT_EQ(c.setparamRTSP("OPTION:SET_PARAMETER&ok=1"), 1);
  EXPECT_EQ(c.setparamRTSP("OPTION:SET_PARAMETER&no=1"), 0);
  const _tagNOTIFY_RTSP_PROPERTIES p = Notify(c);
  // The first reply's trailing frame went with the second wait, whole.
  EXPECT_EQ(Drain(p.hSocket1, 1000, 2 * after.size()), after);
}

TEST_F(RtspScripted, SetParameterAfterNotifyOnlySends) {
  m_peer.On("SET_PARAMETER", [](const Peer::Request&) { return Peer::Silence(); });
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status), 1);
  Notify(c);
  const long long start = NowMs();
  EXPECT_EQ(c.setparamRTSP("OPTION:SET_PARAMETER&video_ch=3"), 1);
  EXPECT_LT(NowMs() - start, 1000);  // failure guard: nothing awaited
  EXPECT_TRUE(m_peer.WaitFor("SET_PARAMETER", 1, 2000));
}

TEST_F(RtspScripted, SilentPeerTimesOut) {
  m_peer.On("DESCRIBE", [](const Peer::Request&) { return Peer::Silence(); });
  CRtsp c;
  int status = -1;
  const long long start = NowMs();
  EXPECT_EQ(Open(c, m_peer.Url("/live"), &status, 1), 0);
  EXPECT_EQ(status, 0);
  EXPECT_LT(NowMs() - start, 4000);  // failure guard
  ExpectNothingLeftOpen();
}

TEST_F(RtspScripted, SilentPeerAfterPlayBlocksNothing) {
  ScopedTimeHook clock(7000000);
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status), 1);
  for (const char* m : {"SET_PARAMETER", "GET_PARAMETER", "OPTIONS", "TEARDOWN"})
    m_peer.On(m, [](const Peer::Request&) { return Peer::Silence(); });
  long long start = NowMs();
  for (int i = 0; i < 20; ++i) {
    clock.Advance(40000);
    Notify(c);
    c.postRTCP();
  }
  EXPECT_LT(NowMs() - start, 1000);  // failure guard
  // The peer may read the keep-alive a moment after it was sent.
  EXPECT_TRUE(m_peer.WaitFor("GET_PARAMETER", 1, 5000));
  start = NowMs();
  EXPECT_EQ(c.closeRTSP(), 1);
  EXPECT_LT(NowMs() - start, 2000);  // failure guard
  ExpectNothingLeftOpen();
}

// Public without GET_PARAMETER: the keep-alive is OPTIONS.
TEST_F(RtspScripted, KeepAliveFallsBackToOptions) {
  m_peer.On("OPTIONS", [](const Peer::Request& r) {
    return Peer::Say(
        Peer::Reply(200, r.cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
  });
  m_peer.On("SETUP", [](const Peer::Request& r) {
    return Peer::Say(Peer::Reply(
        200, r.cseq, "Session: 77;timeout=20\r\nTransport: " + r.Header("Transport") + "\r\n"));
  });
  ScopedTimeHook clock(3000000);
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status), 1);
  clock.Advance(8900);  // due after 9 s for a 20 s session
  Notify(c);
  Sleep(200);
  EXPECT_EQ(m_peer.Count("OPTIONS"), 1);
  clock.Advance(200);
  Notify(c);
  EXPECT_TRUE(m_peer.WaitFor("OPTIONS", 2, 2000));
  EXPECT_EQ(m_peer.Count("GET_PARAMETER"), 0);
  EXPECT_EQ(m_peer.Requests().back().Header("Session"), "77");
}

TEST_F(RtspScripted, RefusedPlayGivesItsStatusAndTearsDown) {
  m_peer.On("PLAY", [](const Peer::Request& r) { return Peer::Say(Peer::Reply(453, r.cseq)); });
  CRtsp c;
  int status = -1;
  EXPECT_EQ(Open(c, m_peer.Url("/live"), &status), 0);
  EXPECT_EQ(status, 453);
  EXPECT_TRUE(m_peer.WaitFor("TEARDOWN", 1, 2000));
  ExpectNothingLeftOpen();
}

struct BadCase {
  const char* name;
  const char* method;
  std::string reply;  // "%d" is not used: CSeq is filled in
  int status;
};

// Malformed, oversized and unusable replies fail the open with nothing left
// open; the status is the server's when it gave one.
TEST_F(RtspScripted, BadRepliesFailTheOpen) {
  const std::string big(70000, 'x');
  const BadCase cases[] = {
      {"garbage status line", "DESCRIBE", "HELLO THERE\r\n\r\n", 0},
      {"short status", "OPTIONS", "RTSP/1.0 2 OK\r\nCSeq: #\r\n\r\n", 0},
      {"body over 64 KB", "DESCRIBE",
       "RTSP/1.0 200 OK\r\nCSeq: #\r\nContent-Length: 70000\r\n\r\n" + big, 0},
      {"header over 8 KB", "DESCRIBE",
       "RTSP/1.0 200 OK\r\nCSeq: #\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n", 0},
      {"line without colon", "SETUP", "RTSP/1.0 200 OK\r\nCSeq: #\r\nbroken line\r\n\r\n", 0},
      {"no description", "DESCRIBE", "RTSP/1.0 200 OK\r\nCSeq: #\r\nContent-Length: 5\r\n\r\nhello",
       0},
      {"no media", "DESCRIBE", "RTSP/1.0 200 OK\r\nCSeq: #\r\nContent-Length: 5\r\n\r\nv=0\r\n", 0},
      {"no Transport", "SETUP", "RTSP/1.0 200 OK\r\nCSeq: #\r\nSession: 1\r\n\r\n", 0},
      {"no Session", "SETUP",
       "RTSP/1.0 200 OK\r\nCSeq: #\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n", 0},
      {"other channels", "SETUP",
       "RTSP/1.0 200 OK\r\nCSeq: #\r\nSession: 1\r\nTransport: "
       "RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n",
       0},
      {"UDP instead of TCP", "SETUP",
       "RTSP/1.0 200 OK\r\nCSeq: #\r\nSession: 1\r\nTransport: "
       "RTP/AVP;unicast;client_port=1-2\r\n\r\n",
       0},
      {"refused with body", "DESCRIBE",
       "RTSP/1.0 404 Not Found\r\nCSeq: #\r\nContent-Length: 3\r\n\r\nabc", 404},
      {"closed", "SETUP", "", 0},
  };
  for (const BadCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    {
      const std::string reply = bc.reply;
      Peer peer;
      peer.On(bc.method, [&](const Peer::Request& r) {
        std::string text = reply;
        const size_t at = text.find('#');
        if (at != std::string::npos) text.replace(at, 1, std::to_string(r.cseq));
        Peer::Action a = Peer::Say(text);
        a.close = text.empty();
        return a;
      });
      const int before = OpenSocketCount();
      CRtsp c;
      int status = -1;
      EXPECT_EQ(Open(c, peer.Url("/live"), &status, 2), 0);
      EXPECT_EQ(status, bc.status);
      EXPECT_EQ(c.m_nVideoTrack, -1);
      EXPECT_EQ(WaitSocketCount(before, 2000), before);  // the peer's connection ends too
      EXPECT_EQ(Notify(c).hSocket1, 0u);
    }
  }
}

TEST_F(RtspScripted, MulticastReplyWithoutGroupFails) {
  m_peer.On("SETUP", [](const Peer::Request& r) {
    return Peer::Say(
        Peer::Reply(200, r.cseq, "Session: 9\r\nTransport: RTP/AVP;multicast;port=5000-5001\r\n"));
  });
  CRtsp c;
  INT status = -1;
  const std::string url = m_peer.Url("/live");
  EXPECT_EQ(
      c.openRTSP(1, "", "", url.c_str(), 0, 0, 1, nullptr, 0, status, nullptr, 1, 2, 0, -1, 1, ""),
      0);
  EXPECT_EQ(status, 0);
  ExpectNothingLeftOpen();
}

TEST_F(RtspScripted, PeerThatClosesMakesCallsFailQuietly) {
  ScopedTimeHook clock(11000000);
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, m_peer.Url("/live"), &status), 1);
  Notify(c);
  m_peer.Drop();
  Sleep(100);
  int sent = 0;
  for (int i = 0; i < 4; ++i) {
    sent += c.setparamRTSP("OPTION:SET_PARAMETER&a=1");
    clock.Advance(60000);
    Notify(c);
    Sleep(20);
  }
  EXPECT_LT(sent, 4);
  EXPECT_EQ(c.closeRTSP(), 1);
}

TEST_F(RtspScripted, Ipv6Peer) {
  Peer peer(true);
  ASSERT_TRUE(peer.Listening());
  CRtsp c;
  int status = -1;
  ASSERT_EQ(Open(c, peer.Url("/live"), &status), 1);
  EXPECT_EQ(peer.Requests()[0].uri, "rtsp://[::1]:" + std::to_string(peer.Port()) + "/live");
}

TEST_F(RtspScripted, TraceCarriesNoCredentials) {
  TraceCapture trace;
  m_peer.On("DESCRIBE", [](const Peer::Request& r) {
    return Peer::Say(Peer::Reply(401, r.cseq, "WWW-Authenticate: Basic realm=\"x\"\r\n"));
  });
  CRtsp c;
  int status = -1;
  const std::string url =
      "rtsp://root:hunter2@127.0.0.1:" + std::to_string(m_peer.Port()) + "/live";
  EXPECT_EQ(Open(c, url, &status), 0);
  EXPECT_EQ(status, 401);
  const std::string text = trace.Text();
  EXPECT_NE(text.find("/live"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("root:"), std::string::npos) << text;
  // The Basic answer went out once, to the Basic-only challenge.
  int answered = 0;
  for (const auto& r : m_peer.Requests())
    answered += r.Header("Authorization").rfind("Basic ", 0) == 0;
  EXPECT_EQ(answered, 1);
}

}  // namespace
