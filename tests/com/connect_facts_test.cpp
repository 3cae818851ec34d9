// The device facts a connect learns from its CGI answers: the codec rules of
// Machine.cgi, the remote-control device lists of Config.cgi, the profile
// choice of Capability.cgi, type 98's requests, the picture sizes and the
// write-back into LoginProps. Each connect goes on to a scripted RTSP peer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "com/login_defaults.h"
#include "device/ctrl_file.h"
#include "live/channel_connect.h"
#include "tests/com/connect_fixture.h"

namespace {

using testdev::HttpAnswer;
using Facts = std::vector<std::pair<std::string, std::string>>;
using Answers = std::vector<std::pair<std::string, std::string>>;  // CGI path, body

// Puts the two status lines "0" and "OK" in front of the key=value lines, so a test table needs to
// hold only the lines it is about.
std::string CgiReply(const std::string& lines) { return "0\nOK\n" + lines; }

constexpr char kMachine[] = "/cgi-bin/nobody/Machine.cgi";
constexpr char kConfig[] = "/cgi-bin/user/Config.cgi";
constexpr char kCapability[] = "/cgi-bin/nobody/Capability.cgi";

class ConnectFactsTest : public ConnectTest {
 protected:
  // A connect of channel 1 in a fresh context; the rig stays for reading.
  void Connect(const Facts& facts, const Answers& answers,
               const std::function<void(LoginProps&)>& setUp, LoginProps* p) {
    // The restart comes first because a channel that still holds a parked session refuses a second
    // login. It also runs while the previous rig is alive, so the old session closes against a
    // peer that still exists.
    Reinit();
    m_rig.reset(new ScriptedRig());
    ASSERT_TRUE(m_rig->Start());
    // Start loads the default device's facts, so a test's own facts have to follow it to override
    // them.
    for (const auto& f : facts) m_rig->device.SetFact(f.first, f.second);
    for (const auto& a : answers) m_rig->device.On(a.first, HttpAnswer(200).Body(a.second));
    *p = Props();
    // Runs on a filled record and can change any field but the port and bTransStrmType, which
    // LoginAt sets afterwards.
    if (setUp) setUp(*p);
    ASSERT_EQ(LoginAt(*m_rig, p), 1) << p->bReturnError << "\n" << m_trace.Text();
  }
  // The CGI paths with their queries the device was asked, in order.
  std::vector<std::string> Asked() const {
    // The login is left out, so index 0 is the first CGI request. A request without a query shows
    // its body instead, which makes both ways of sending parameters read alike.
    std::vector<std::string> asked;
    for (const testdev::Request& r : m_rig->device.Requests()) {
      if (r.path != "/Login.cgi")
        asked.push_back(r.path + "?" + (r.query.empty() ? r.body : r.query));
    }
    return asked;
  }
  // Reads channel 1's list from the control file object and not from LoginProps, so a test can
  // check that both received the same entries.
  CtrlDeviceList KeyTableList() {
    CtrlDeviceList list{};
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On failure the caller gets the zeroed list.
    EXPECT_TRUE(static_cast<CIZUL_COM*>(m_obj)->m_pZul->m_pCtrlFile->GetDeviceList(1, &list));
    return list;
  }

  // Replaced by each Connect. TearDown runs before the fixture's members are destroyed, so the
  // last rig outlives the engine's sessions.
  std::unique_ptr<ScriptedRig> m_rig;
};

void ExpectEntry(const DeviceEntryRec& e, BYTE code, BYTE id, DWORD rate) {
  EXPECT_EQ(e.bDeviceCode, code);
  EXPECT_EQ(e.bID, id);
  EXPECT_EQ(e.dwRate, rate);
}

TEST(ConnectPictureSize, TableByVideoSystem) {
  struct Row {
    BYTE code;
    WORD width;
    WORD ntsc;
    WORD pal;
  };
  // Only codes 2, 3 and 4 differ by video system: code 2 is 352 x 240 for system 0 and 352 x 288
  // for the others. The remaining codes repeat one height in both columns.
  const Row rows[] = {
      {0, 320, 240, 240},     {1, 640, 480, 480},     {2, 352, 240, 288},
      {3, 704, 480, 576},     {4, 176, 120, 144},     {5, 1280, 720, 720},
      {6, 1280, 960, 960},    {7, 1280, 1024, 1024},  {8, 1280, 800, 800},
      {9, 640, 400, 400},     {10, 320, 200, 200},    {11, 720, 480, 480},
      {12, 1920, 1080, 1080}, {13, 1600, 1200, 1200}, {14, 160, 120, 120},
      {15, 2048, 1536, 1536}, {16, 2592, 1944, 1944}, {17, 960, 540, 540},
      {18, 2592, 1520, 1520}, {19, 2560, 1920, 1920}, {20, 640, 360, 360},
      {21, 800, 600, 600},    {22, 1024, 768, 768},   {23, 3032, 2008, 2008},
      {24, 3264, 2448, 2448}, {25, 3840, 2160, 2160}, {26, 2304, 1296, 1296},
  };
  for (const Row& r : rows) {
    WORD w = 0;
    WORD h = 0;
    ASSERT_TRUE(ResolutionPictureSize(r.code, 0, &w, &h));
    EXPECT_EQ(w, r.width) << int{r.code};
    EXPECT_EQ(h, r.ntsc) << int{r.code};
    ASSERT_TRUE(ResolutionPictureSize(r.code, 7, &w, &h));
    EXPECT_EQ(h, r.pal) << int{r.code} << " PAL (any system but 0)";
  }
  // 11 and 12 are sizes no row has. Finding them again after the refused code 27 shows that a
  // failed lookup leaves both outputs untouched.
  WORD w = 11;
  WORD h = 12;
  EXPECT_FALSE(ResolutionPictureSize(27, 0, &w, &h));
  EXPECT_EQ(w, 11);
  EXPECT_EQ(h, 12);
}

TEST_F(ConnectFactsTest, MachineCgiCodecRules) {
  struct Row {
    const char* what;
    const char* formats;  // Video.Format and Video.Format.Default lines; null: 404
    // 0 is MPEG-4, 1 is MJPEG, 2 is H.264 and 0xFF means that the host chose none.
    BYTE asked;           // the host's codec (the login names none)
    const char* minor;    // Product-ID-Minor (874: type 18)
    BYTE codec;
    // Goes together with the path: the rows with 1 expect the dotted spelling, such as
    // /live/h.264, and the rows with 0 the plain one.
    INT compose;
    const char* path;
  };
  // The spelling counts as well as the codec. In the row "no MJPEG: the default" the host asks for
  // 1, the list offers only H264, and the default line says H.264. The default wins with codec 2,
  // and its dot gives compose 1 and /live/h.264. In the first row nothing offers H.264 and no
  // default is given, so the host's 2 stands.
  const Row rows[] = {
      {"MJPEG only, codec 2", "Video.Format=MJPEG\n", 2, "874", 2, 0, "/live/h264"},
      {"H.264 asks for two fields", "Video.Format=H.264,MJPEG\n", 2, "874", 2, 1, "/live/h.264"},
      {"not for type 34", "Video.Format=H.264\n", 2, "482", 2, 0, "/live/h264"},
      {"no MPEG-4: H.264", "Video.Format=H264\n", 0, "874", 2, 0, "/live/h264"},
      {"M.PEG4", "Video.Format=M.PEG4\n", 0, "874", 0, 1, "/live/m.peg4"},
      {"MPEG4 on type 35", "Video.Format=MPEG4\n", 0, "156", 0, 1, "/live/m.peg4"},
      {"MPEG4 elsewhere", "Video.Format=MPEG4\n", 0, "874", 0, 0, "/live/mpeg4"},
      {"MJPEG", "Video.Format=JPEG,MJPEG\n", 1, "874", 1, 0, "/live/mjpeg"},
      {"no MJPEG: the default", "Video.Format=H264\nVideo.Format.Default=H.264\n", 1, "874", 2, 1,
       "/live/h.264"},
      {"chosen before the default", "Video.Format=MPEG4,MJPEG\nVideo.Format.Default=MJPEG\n", 0xFF,
       "874", 0, 0, "/live/mpeg4"},
      {"no list: type 18 defaults to MPEG-4", "Video.Input.Num=16\n", 0xFF, "874", 0, 0,
       "/live/mpeg4"},
      {"no list: type 83 to H.264", "Video.Input.Num=16\n", 0xFF, "LUV655", 2, 0, "/live/h264"},
      {"no answer: type 35 with MPEG-4", nullptr, 0, "156", 0, 1, "/live/m.peg4"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Answers answers;
    // A null leaves Machine.cgi without an answer, which differs from an answer that has no
    // Video.Format line. The rows cover both.
    if (r.formats != nullptr) answers.push_back({kMachine, CgiReply(r.formats)});
    LoginProps p;
    // The default login names H.264. Emptying Stream-Format takes that away, so the host's
    // bStreamFormat is what enters the choice.
    Connect(
        {{"Stream-Format", ""}, {"Product-ID-Minor", r.minor}}, answers,
        [&](LoginProps& q) { q.bStreamFormat = r.asked; }, &p);
    EXPECT_EQ(p.bStreamFormat, r.codec);
    EXPECT_EQ(p.nComposeFrame, r.compose);
    EXPECT_EQ(m_rig->Path(), r.path);
  }
  // The host's flag replaces whatever the list said.
  LoginProps p;
  // The H.264 list alone would give 1 on this default type 18 device, and the rows above only ever
  // yield 0 or 1. A 5 can therefore only be the host's own value.
  Connect(
      {}, {{kMachine, CgiReply("Video.Format=H.264\n")}},
      [](LoginProps& q) { q.nComposeFrame = 5; }, &p);
  EXPECT_EQ(p.nComposeFrame, 5);
}

TEST_F(ConnectFactsTest, MachineCgiCountsAndAudioFormat) {
  struct Row {
    const char* format;
    BYTE audioType;
  };
  // The counts 4 and 2 differ from the 16 and 4 which the default login leads to without a
  // Machine.cgi answer, so they prove that the answer replaces them.
  for (const Row& r : {Row{"ADPCM", 3}, Row{"PCM", 7}, Row{"ULAW", 6}}) {
    SCOPED_TRACE(r.format);
    LoginProps p;
    Connect({},
            {{kMachine, CgiReply(std::string("Video.Input.Num=4\nAudio.Input.Num=2\n") +
                                 "Audio.Format=" + r.format + "\n")}},
            nullptr, &p);
    EXPECT_EQ(p.nImageSupportCH, 4);
    EXPECT_EQ(p.nAudioSupportCH, 2);
    // The audio type is checked in the parked session's record, where the connect keeps it.
    EXPECT_EQ(ParkedRec(1)->bAudioType, r.audioType);
  }
}

TEST_F(ConnectFactsTest, ConfigCgiDvrListWithEveryPtzProtocol) {
  std::string config =
      "General.SupervisorCoverUnlock=ON\n"
      "DVR.Misc.Interface.HostID=5\nDVR.Misc.Interface.BaudRate=9600\n"
      "DVR.Device.CH1.DeviceType=CAMERA\nDVR.Device.CH1.ID=1\nDVR.Device.CH1.Rate=2400\n"
      "DVR.Display.DisplayCovert=NO\n"
      "Video.I0.StreamFormat=MULTI\nVideo.I0.Mpeg4.Resolution=4CIF\n"
      "Video.I0.Mpeg4.Quality=BEST\n";
  const char* protocols[] = {"P-D", "NORMAL", "PRA284", "P-P", "S-E", "S-T"};
  // Paired with protocols by index: P-D is expected as 0x12, NORMAL as 0x0B, and S-T at the end as
  // 0x20. A new protocol needs an entry in both arrays and a higher loop bound in the three loops.
  const BYTE codes[] = {0x12, 0x0B, 0x1C, 0x1D, 0x1F, 0x20};
  for (int i = 0; i < 6; ++i) {
    // CH1 is the plain camera, so index 0 describes CH2. Channel n lands in slot n - 1: CH2 with
    // ID 10 is found in aAttachedDev[1], and CH7 with ID 15 in aAttachedDev[6].
    const std::string ch = "DVR.Device.CH" + std::to_string(i + 2);
    config += ch + ".DeviceType=PTZ\n" + ch + ".Protocol=" + protocols[i] + "\n" + ch +
              ".ID=" + std::to_string(10 + i) + "\n" + ch + ".Rate=4800\n";
  }
  LoginProps p;
  // The host's MPEG-4 stands against the login's H.264: the device streams
  // several codecs and has no Machine.cgi list against it.
  Connect(
      {}, {{kConfig, CgiReply(config)}}, [](LoginProps& q) { q.bStreamFormat = 0; }, &p);
  EXPECT_EQ(Asked()[1], std::string(kConfig) + "?action=get&category=*");
  ExpectEntry(p.aHostDev[0], 0x1B, 5, 9600);
  EXPECT_EQ(p.dwHostDevCount, 1u);
  // The count is 16 although only seven channels are described. The undescribed slot 7 is checked
  // below to be all zero, so a reader of the list must expect empty entries within the count.
  EXPECT_EQ(p.dwAttachedDevCount, 16u);
  // A CAMERA entry has no protocol and gets code 0, but its ID and rate are still taken over.
  ExpectEntry(p.aAttachedDev[0], 0x00, 1, 2400);
  for (int i = 0; i < 6; ++i) ExpectEntry(p.aAttachedDev[i + 1], codes[i], 10 + i, 4800);
  ExpectEntry(p.aAttachedDev[7], 0x00, 0, 0);
  const CtrlDeviceList list = KeyTableList();
  // The key table must hold the same entries as the host's record, as both are filled by the one
  // connect.
  ExpectEntry(list.host, 0x1B, 5, 9600);
  for (int i = 0; i < 6; ++i) ExpectEntry(list.attached[i + 1], codes[i], 10 + i, 4800);
  EXPECT_EQ(list.dwHostCount, 1u);
  EXPECT_EQ(list.dwAttachedCount, 16u);
  EXPECT_EQ(p.nDisplayCovert, 0);
  EXPECT_EQ(ParkedRec(1)->bSupervisorCoverUnlock, 1);
  EXPECT_EQ(p.bStreamFormat, 0);
  EXPECT_EQ(m_rig->Path(), "/live/mpeg4");
  // 4CIF in PAL, BEST.
  EXPECT_EQ(p.bResolutionCode, 3);
  EXPECT_EQ(p.wVideoWidth, 704);
  // The default device reports video system 1, so resolution code 3 takes the taller of its two
  // heights, 576 and not 480.
  EXPECT_EQ(p.wVideoHeight, 576);
  EXPECT_EQ(p.bQualityCode, 0);
}

TEST_F(ConnectFactsTest, ConfigCgiIpCameraAndTheDefaults) {
  // Holds the keys of both device kinds at once. A camera must come out with ID 7 at 4800, while a
  // connect that read the DVR keys would show ID 5.
  const std::string camera = CgiReply(
      "Camera.System.ID=7\nCamera.System.Baudrate=4800\n"
      "DVR.Misc.Interface.HostID=5\n");
  struct Row {
    const char* what;
    Facts facts;
    // False registers no answer for Config.cgi, so the request goes out and the default entry has
    // to stand in.
    bool answered;
    BYTE code;
    BYTE id;
    DWORD rate;
    bool configAsked;
  };
  // The default entry has ID 0 and rate 2400, under code 0x1A for a camera and 0x1B for a DVR. The
  // last two rows do register an answer, so their ID 0 shows that the connect chose not to ask.
  const Row rows[] = {
      {"type 22 is an IP camera", {{"Product-ID", "154"}}, true, 0x1A, 7, 4800, true},
      {"type 97 without DVR in its name",
       {{"Product-ID-Minor", "318"}, {"Product-Name", "Dome"}},
       true,
       0x1A,
       7,
       4800,
       true},
      {"no configuration: the default DVR entry", {}, false, 0x1B, 0, 2400, true},
      {"no configuration: the default camera entry",
       {{"Product-ID", "154"}},
       false,
       0x1A,
       0,
       2400,
       true},
      {"above 16 sources: not asked", {{"Video-NbrOfSources", "32"}}, true, 0x1B, 0, 2400, false},
      {"type 54: not asked", {{"Product-ID-Minor", "419"}}, true, 0x1B, 0, 2400, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Answers answers;
    if (r.answered) answers.push_back({kConfig, camera});
    LoginProps p;
    Connect(
        r.facts, answers,
        [](LoginProps& q) {
          // Stale counts from the host. They must come back as one host device and no attached
          // device in every row, whether or not a configuration was read.
          q.dwAttachedDevCount = 9;
          q.dwHostDevCount = 9;
        },
        &p);
    ExpectEntry(p.aHostDev[0], r.code, r.id, r.rate);
    EXPECT_EQ(p.dwHostDevCount, 1u);
    EXPECT_EQ(p.dwAttachedDevCount, 0u);
    const CtrlDeviceList list = KeyTableList();
    ExpectEntry(list.host, r.code, r.id, r.rate);
    EXPECT_EQ(list.dwAttachedCount, 0u);
    bool asked = false;
    for (const std::string& a : Asked()) asked = asked || a.find("Config.cgi") != std::string::npos;
    EXPECT_EQ(asked, r.configAsked);
  }
}

TEST_F(ConnectFactsTest, ProfileChoice) {
  // Profiles 1 and 4 share format and size to test a tie, and profile 4 has no Quality line, which
  // must read as quality code 0.
  const std::string profiles = CgiReply(
      "Capability.Video.Profile.Count=4\n"
      "Capability.Video.Profile1.Format=H264\nCapability.Video.Profile1.Resolution=1280x720\n"
      "Capability.Video.Profile1.Quality=HIGH\n"
      "Capability.Video.Profile2.Format=MJPEG\nCapability.Video.Profile2.Resolution=640x480\n"
      "Capability.Video.Profile2.Quality=BASIC\n"
      "Capability.Video.Profile3.Format=H264\nCapability.Video.Profile3.Resolution=640x480\n"
      "Capability.Video.Profile3.Quality=NORMAL\n"
      "Capability.Video.Profile4.Format=H264\nCapability.Video.Profile4.Resolution=1280x720\n"
      "Capability.Function=Profile\nCapability.Video.TimeStamp=YES\n");
  const std::string oneProfile = CgiReply(
      "Capability.Video.Profile.Count=1\n"
      "Capability.Video.Profile1.Format=H264\nCapability.Video.Profile1.Resolution=1280x720\n"
      "Capability.Function=Profile\n");
  struct Row {
    const char* what;
    const std::string* answer;
    // Holds the profile number plus one: 5 asks for profile 4. 0 is no wish, and 1 counts as none
    // either, since it would mean profile 0.
    BYTE mobilePath;
    // A codec letter and a size name: H for H.264, J for MJPEG, M for MPEG-4. An empty text leaves
    // the choice to the connect.
    const char* resolution;
    BYTE mobileAfter;
    BYTE codec;
    BYTE resolutionCode;
    WORD width;
    WORD height;
    // HIGH is 1, NORMAL 2 and BASIC 3.
    BYTE quality;
  };
  // For H=VGA, profile 1 has the wrong size and profile 2 the wrong codec, so profile 3 fits and
  // the path becomes 4. For H=XGA, 1024 x 768, no profile fits exactly. 1280 x 720 is nearer than
  // 640 x 480 in width and height, and of profiles 1 and 4 the first one wins. A profile number
  // above the count keeps the asked path, but leaves codec, size and quality at 0.
  const Row rows[] = {
      {"exact: the first H.264 VGA", &profiles, 0, "H=VGA", 4, 2, 1, 640, 480, 2},
      {"exact: the MJPEG one", &profiles, 0, "J=VGA", 3, 1, 1, 640, 480, 3},
      {"nearest, the first of two alike", &profiles, 0, "H=XGA", 2, 2, 5, 1280, 720, 1},
      {"no MPEG-4 profile: the first", &profiles, 0, "M=VGA", 2, 2, 5, 1280, 720, 1},
      {"without a wish: the first", &profiles, 0, "", 2, 2, 5, 1280, 720, 1},
      {"asked for profile 4", &profiles, 5, "", 5, 2, 5, 1280, 720, 0},
      {"asked for profile 3 of one", &oneProfile, 4, "", 4, 0, 0, 0, 0, 0},
      {"path 1 is no profile", &profiles, 1, "", 2, 2, 5, 1280, 720, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LoginProps p;
    Connect(
        {{"Product-ID-Minor", "LUV655"}}, {{kCapability, *r.answer}},
        [&](LoginProps& q) {
          q.bMobilePath = r.mobilePath;
          ZulSetRecordText(q.chResolution, r.resolution);
        },
        &p);
    EXPECT_EQ(p.bMobilePath, r.mobileAfter);
    // The stream's path carries the profile number itself, one less than bMobilePath.
    EXPECT_EQ(m_rig->Path(), "/live/video/profile" + std::to_string(r.mobileAfter - 1));
    EXPECT_EQ(p.bStreamFormat, r.codec);
    EXPECT_EQ(p.bResolutionCode, r.resolutionCode);
    EXPECT_EQ(p.wVideoWidth, r.width);
    EXPECT_EQ(p.wVideoHeight, r.height);
    EXPECT_EQ(p.bQualityCode, r.quality);
    // Only the four-profile answer has a TimeStamp line. Comparing the pointers is enough, because
    // each row points to one of the two strings.
    EXPECT_EQ(ParkedRec(1)->bVideoTimeStamp, r.answer == &profiles ? 1 : 0);
  }
  // Without the profile function a profile path falls back to the main stream.
  LoginProps p;
  Connect(
      {{"Product-ID-Minor", "LUV655"}}, {{kCapability, CgiReply("Capability.Function=PTZ\n")}},
      [](LoginProps& q) { q.bMobilePath = 3; }, &p);
  EXPECT_EQ(p.bMobilePath, 0);
  EXPECT_EQ(m_rig->Path(), "/live/h264");
}

TEST_F(ConnectFactsTest, Type98Requests) {
  struct Row {
    const char* what;
    // Whether the device answers the DVR.Display request. The other two answers are registered in
    // every row, so a request missing there is the connect's own decision.
    bool display;
    const char* level;
    std::vector<std::string> asked;
    INT displayCovert;
    BYTE coverUnlock;
  };
  const std::string display = "/cgi-bin/user/Config.cgi?action=get&category=DVR.Display.*";
  const std::string properties = "/cgi-bin/user/Config.cgi?action=get&category=Properties.*";
  const std::string general = "/cgi-bin/user/Config.cgi?action=get&category=General.*";
  // The Properties request follows only after a display answer, and the General request only for a
  // supervisor. Without a display answer the connect thus never learns InitScreenMode=9, and it
  // falls back to asking for all 16 channels.
  const Row rows[] = {
      {"supervisor", true, "SUPERVISOR", {display, properties, general}, 1, 1},
      {"no display answer", false, "SUPERVISOR", {display, general}, 0, 1},
      {"user", true, "USER", {display, properties}, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // This test does not use Connect, whose answers are chosen by path alone. Here one path has to
    // give three different answers, chosen by the category in the query.
    Reinit();
    ScriptedRig rig;
    ASSERT_TRUE(rig.Start());
    rig.device.SetFact("Product-ID", "NVR");
    rig.device.SetFact("User-Level", r.level);
    if (r.display) {
      rig.device.On(kConfig, {{"category", "DVR.Display.*"}},
                    HttpAnswer(200).Body(CgiReply("DVR.Display.DisplayCovert=YES\n")));
    }
    rig.device.On(kConfig, {{"category", "Properties.*"}},
                  HttpAnswer(200).Body(CgiReply("Properties.Options.InitScreenMode=9\n")));
    rig.device.On(kConfig, {{"category", "General.*"}},
                  HttpAnswer(200).Body(CgiReply("General.SupervisorCoverUnlock=ON\n")));
    LoginProps p = Props();
    ASSERT_EQ(LoginAt(rig, &p), 1) << p.bReturnError;
    std::vector<std::string> asked;
    for (const testdev::Request& q : rig.device.Requests()) {
      if (q.path != "/Login.cgi")
        asked.push_back(q.path + "?" + (q.query.empty() ? q.body : q.query));
    }
    EXPECT_EQ(asked, r.asked) << "no Machine.cgi, no category=*";
    EXPECT_EQ(p.nDisplayCovert, r.displayCovert);
    EXPECT_EQ(ParkedRec(1)->bSupervisorCoverUnlock, r.coverUnlock);
    // No full configuration is asked of this type, so the host entry is the default DVR one.
    ExpectEntry(p.aHostDev[0], 0x1B, 0, 2400);
    EXPECT_EQ(p.dwHostDevCount, 1u);
    // The initial screen of nine asks for layout 18 (channels 1 to 9).
    EXPECT_EQ(rig.SetupText(), r.display ? "video_ch: 1 2 3 4 5 6 7 8 9\r\n"
                                         : "video_ch: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\r\n");
    // The layout number comes back negated, and 0 means that no initial layout was learned.
    EXPECT_EQ(p.Zulllprops.nDevcmdSubChannelMode, r.display ? -18 : 0);
  }
}

TEST_F(ConnectFactsTest, GuestOfAStreamingDevice) {
  LoginProps p;
  // bStreamMode 1 asks for sound as well, which a guest does not get. Config.cgi is not asked for
  // a guest either, so the host entry below is the default one.
  Connect(
      {{"User-Level", "GUEST"}}, {}, [](LoginProps& q) { q.bStreamMode = 1; }, &p);
  EXPECT_EQ(m_rig->Path(), "/live/h264") << "video only";
  ExpectEntry(p.aHostDev[0], 0x1B, 0, 2400);
  EXPECT_EQ(p.dwHostDevCount, 1u);
  const std::vector<std::string> asked = Asked();
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(asked.size(), 1u) << "Machine.cgi only";
  EXPECT_EQ(asked[0], std::string(kMachine) + "?action=get_capability");
}

TEST_F(ConnectFactsTest, WriteBackOfEveryField) {
  LoginProps p;
  // No CGI answers are given, so the values checked below come from the login's facts, from the
  // host's own record or from defaults.
  Connect(
      {{"SupportRateControlChange", "YES"},
       {"VlossImageSupport", "YES"},
       {"DownloadMethod", "3"},
       {"Properties-Option", "IVS,Face"}},
      {},
      [](LoginProps& q) {
        q.nExConnectLevel = 2;
        q.dwTalkUnmuted = 1;
        q.dwDecodeFlag = 0x101;
        q.bStreamMode = 1;
      },
      &p);
  const MediaDataRec* rec = ParkedRec(1);
  // Fatal, because the record is dereferenced from here on.
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(p.wWebServer, 18);
  EXPECT_EQ(p.wWebPort, m_rig->device.Port());
  EXPECT_EQ(p.bTransStrmType, 1);
  EXPECT_EQ(p.bStreamMode, 1) << "both tracks were set up";
  EXPECT_EQ(p.bStreamFormat, 2);
  EXPECT_EQ(p.bColorFormat, rec->bColorFormat);
  EXPECT_EQ(p.bUserLevel, 0);
  EXPECT_EQ(p.bVideoSystem, 1);
  EXPECT_EQ(ZulRecordText(p.chProductID), "436");
  EXPECT_EQ(ZulRecordText(p.chProductName), testdev::DefaultDeviceFacts::kProductName);
  EXPECT_EQ(ZulRecordText(p.chProductIDMinor), "874");
  EXPECT_EQ(ZulRecordText(p.chFirmwareVersion), testdev::DefaultDeviceFacts::kFirmware);
  EXPECT_EQ(ZulRecordText(p.chDeviceTitle), testdev::DefaultDeviceFacts::kTitle);
  EXPECT_EQ(ZulRecordText(p.chCapability), "1,0,0,3");
  EXPECT_EQ(ZulRecordText(p.chPropertiesOption), "IVS,Face");
  EXPECT_EQ(ZulRecordText(p.chOEMName), "ZUL");
  EXPECT_EQ(p.bAudioChannel, 1);
  EXPECT_EQ(p.bShortNameFlags, 0x11);
  EXPECT_EQ(p.dwTalkOn, 0u);
  EXPECT_EQ(p.dwTalkUnmuted, 1u);
  EXPECT_EQ(p.nImageSupportCH, 16);
  EXPECT_EQ(p.nAudioSupportCH, 4);
  EXPECT_EQ(p.nAudioLocalSupportCH, 1);
  // The device's fact was "3". The host gets 1, not the number itself.
  EXPECT_EQ(p.bDownloadMethod, 1);
  EXPECT_EQ(p.nExConnectLevel, 2);
  // The host passed 0x101 and gets 1 back, so the upper bit does not survive the round trip.
  EXPECT_EQ(p.dwDecodeFlag, 1u);
  EXPECT_EQ(p.bRecordStreamSupport, 1);
  EXPECT_EQ(p.bVlossImageSupport, 1);
  EXPECT_EQ(p.bSupportRateControlChange, 1);
  // The address arrives as six raw bytes and not as text, hence the memcmp.
  const BYTE mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(memcmp(p.baMACAddress, mac, 6), 0);
  // Level 2 switches both off for ZUL_AVControl to turn on.
  EXPECT_EQ(rec->bVideoOff, 1);
  EXPECT_EQ(rec->bAudioOff, 1);
  EXPECT_EQ(rec->dwSingleRotatePeriod, 3u);
  EXPECT_EQ(rec->dwGroupRotatePeriod, 3u);
  // FrameRateCtrl OFF after the open (the plain path sends it once), audio_ch first.
  EXPECT_EQ(m_rig->Options(),
            (std::vector<std::string>{"audio_ch: 1\r\n", "FrameRateCtrl: OFF\r\n"}));
  // Nothing was sent before PLAY, so this connect asked for no channel selection.
  EXPECT_EQ(m_rig->SetupText(), "");
}

}  // namespace
