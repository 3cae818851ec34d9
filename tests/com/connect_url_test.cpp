// The stream the connect asks for, one row per URL rule and suffix: a login
// at the test device, whose RTSP relay passes the open to a scripted peer.
// Each row checks the URL path, the setup text and the options byte for
// byte as they arrived, and the layout code ZUL_Run puts into the engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "com/login_defaults.h"
#include "live/channel_connect.h"
#include "tests/com/connect_fixture.h"
#include "tests/peers/rtsp_peer.h"

namespace {

using Facts = std::vector<std::pair<std::string, std::string>>;
using testdev::HttpAnswer;

// Runs a table of logins, each against a fresh scripted rig, and compares the RTSP requests that
// arrived with the row's expected text. RunRow applies the row's facts, CGI answers and property
// changes, logs in, checks the relayed and received requests, and only then calls ZUL_Run to see
// the layout code reach the engine. What a few rows need beyond that is copied to m_lastRec, which
// the table loop checks by row name. The helpers here build CGI replies, channel lists and the
// texts that several rows share.
std::string CgiReply(const std::string& lines) { return "0\nOK\n" + lines; }

// The two profiles differ in format, resolution and quality, and the function list names Profile,
// so these rows take the profile path rather than the codec path.
const std::string kProfiles = CgiReply(
    "Capability.Video.Profile.Count=2\n"
    "Capability.Video.Profile1.Format=H264\n"
    "Capability.Video.Profile1.Resolution=1280x720\n"
    "Capability.Video.Profile1.Quality=HIGH\n"
    "Capability.Video.Profile2.Format=MJPEG\n"
    "Capability.Video.Profile2.Resolution=640x480\n"
    "Capability.Video.Profile2.Quality=NORMAL\n"
    "Capability.Function=PTZ,Profile\n"
    "Capability.Audio.FormatList=G711,AMR\n");
// AMR without any profile: the audio format can then show up in a codec template, as in
// /live/h264_AMR.
const std::string kAmrNoProfiles = CgiReply("Capability.Audio.FormatList=G711,AMR\n");

// Numbers parted by single spaces with none in front: Channels(1, 4) gives "1 2 3 4". A first
// above last gives an empty text.
std::string Channels(int first, int last) {
  std::string s;
  for (int c = first; c <= last; ++c) s += (c == first ? "" : " ") + std::to_string(c);
  return s;
}

// Rows are brace-initialised in this order, so a new field belongs at the end with a default, like
// v6, or every row has to change.
struct UrlRow {
  const char* what;
  Facts facts;                                               // login reply lines
  std::vector<std::pair<std::string, std::string>> answers;  // CGI path, body
  std::function<void(LoginProps&)> props;                    // {port} in chRtspURL: the device's
  const char* path;                                          // the URL after host and port
  std::string setup;                 // the setup SET_PARAMETER body, "" none
  std::vector<std::string> options;  // SET_PARAMETER bodies after PLAY
  INT engineLayout;                  // what ZUL_Run applies
  bool v6 = false;
};

// For rows that log in with the fixture's default properties.
const auto kNone = [](LoginProps&) {};
const std::string kAudio1 = "audio_ch: 1\r\n";

class ConnectUrlTest : public ConnectTest {
 protected:
  // The order matters: facts and answers must be in place before the login asks for them, and the
  // row's property changes come after the defaults so that they win.
  void RunRow(const UrlRow& row) {
    SCOPED_TRACE(row.what);
    Reinit();
    ScriptedRig rig;
    ASSERT_TRUE(rig.Start());
    testdev::TestDevice& device = rig.device;
    for (const auto& f : row.facts) device.SetFact(f.first, f.second);
    for (const auto& a : row.answers) device.On(a.first, HttpAnswer(200).Body(a.second));
    LoginProps p = Props();
    // UDP keeps these rows off the HTTP tunnel, so the URL is checked on an ordinary RTSP open.
    p.bTransStrmType = 1;
    const uint16_t port = row.v6 ? device.Port6() : device.Port();
    p.wWebPort = port;
    if (row.v6) {
      ZulSetRecordText(p.chHost, "::1");
      // Must follow Reinit, as it is a setting of the engine that the login reads.
      Engine()->m_Ipv6IfIndex = 1;  // loopback
    }
    row.props(p);
    std::string caller = ZulRecordText(p.chRtspURL);
    // The table is built before any rig has a port, so rows write a placeholder; 6 is the length
    // of "{port}". Rows without a caller URL find no mark and stay as they are.
    const size_t mark = caller.find("{port}");
    if (mark != std::string::npos) {
      caller.replace(mark, 6, std::to_string(port));
      ZulSetRecordText(p.chRtspURL, caller.c_str());
    }

    // Worked out before Login because the login writes the device type it found into wWebServer;
    // afterwards a -1 could no longer be relied on. Either condition means the device is not asked
    // over CGI.
    const bool noLogin = p.wWebServer == -1 || !caller.empty();
    ASSERT_EQ(Login(1, &p), 1) << p.bReturnError << "\n" << m_trace.Text();
    if (noLogin) {
      EXPECT_TRUE(device.Requests().empty()) << "no login, no CGI request";
    }
    const std::string prefix =
        std::string("rtsp://") + (row.v6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port);
    std::vector<testdev::RelayedRequest> relayed = device.Relayed();
    ASSERT_FALSE(relayed.empty());
    // OPTIONS opens the conversation and already carries the full URL, so the path is checked both
    // at the relay and, by DESCRIBE, at the peer.
    EXPECT_EQ(relayed[0].method, "OPTIONS");
    EXPECT_EQ(relayed[0].uri, prefix + row.path);
    // Comparing with a vector of one also rules out a second attempt at another URL.
    EXPECT_EQ(rig.Uris("DESCRIBE"), std::vector<std::string>{prefix + row.path});
    EXPECT_EQ(rig.Uris("PLAY").size(), 1u);
    // The total catches a request that the split into setup and options might hide. For class 4
    // with video and audio it is one option plus one setup, 2 in all.
    EXPECT_EQ(rig.Uris("SET_PARAMETER").size(), row.options.size() + (row.setup.empty() ? 0 : 1));
    EXPECT_EQ(rig.SetupText(), row.setup);
    EXPECT_EQ(rig.Options(), row.options);
    MediaDataRec* rec = ParkedRec(1);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(m_obj->ZUL_Run(1), 1);
    // Channels count from 1, engine rows from 0, so channel 1 is row 0.
    EXPECT_EQ(Engine()->m_Channel[0].m_nDevcmdCutMode, row.engineLayout);
    // The properties and the rig end with this function, so the values the table loop looks at are
    // copied out.
    m_lastRec = LastSeen{rec->bPlayback, ZulRecordText(p.chResolution), p.bMobilePath};
  }

  struct LastSeen {
    BYTE bPlayback;
    std::string chResolution;
    BYTE bMobilePath;
  } m_lastRec{};
};

// A new URL rule needs a row here; the extra checks after RunRow go by the row's text, so renaming
// a row can silently drop its check.
TEST_F(ConnectUrlTest, GoldenUrlTable) {
  // Shared by the rows that set up all sixteen channels; the body is "video_ch: 1 2 ... 16" with
  // its line end.
  const std::string setup16 = "video_ch: " + Channels(1, 16) + "\r\n";
  const std::vector<UrlRow> rows = {
      // Device type -1: no login; the device's default list is channel 1.
      {"type -1",
       {},
       {},
       [](LoginProps& p) { p.wWebServer = -1; },
       "/live/h264_ulaw",
       "video_ch: 1\r\n",
       {},
       0},
      // Class 4 (type 39, a sixteen-channel type): the template by stream mode.
      {"class 4, video and audio",
       {{"Product-ID-Minor", "475"}},
       {},
       [](LoginProps& p) { p.bStreamMode = 1; },
       "/live/mpeg4_g723/ch1",
       setup16,
       {kAudio1},
       0},
      {"class 4, video",
       {{"Product-ID-Minor", "475"}},
       {},
       kNone,
       "/live/mpeg4/ch1",
       setup16,
       {},
       0},
      {"class 4, audio",
       {{"Product-ID-Minor", "475"}},
       {},
       [](LoginProps& p) { p.bStreamMode = 2; },
       "/live/g723/ch1",
       setup16,
       {},
       0},
      // Class 4 of a four-channel type takes the codec path.
      {"type 61 with four sources",
       {{"Product-ID-Minor", "511"}, {"Video-NbrOfSources", "4"}},
       {},
       kNone,
       "/live/h264",
       "video_ch: 1 2 3 4\r\n",
       {},
       1},
      // Type 98: channel and audio channel in the path.
      {"type 98, no channel asked",
       {{"Product-ID", "NVR"}},
       {},
       [](LoginProps& p) { p.bStreamMode = 1; },
       "/live/video_audio/ch1_ch1",
       setup16,
       {},
       28},
      {"type 98, audio channel 3",
       {{"Product-ID", "NVR"}},
       {},
       [](LoginProps& p) {
         // Video with audio puts two numbers into the path. Asking only for audio channel 3
         // changes the second one: ch1_ch3.
         p.bStreamMode = 1;
         p.bAudioChannel = 3;
       },
       "/live/video_audio/ch1_ch3",
       setup16,
       {},
       28},
      {"type 98, channel 5",
       {{"Product-ID", "NVR"}},
       {},
       [](LoginProps& p) {
         // A single channel asked for fills both places, ch5_ch5, as no audio channel is given,
         // and the setup text shrinks from sixteen channels to that one.
         p.bStreamMode = 1;
         p.Zulllprops.nDevcmdSubChannelMode = 5;
       },
       "/live/video_audio/ch5_ch5",
       "video_ch: 5\r\n",
       {},
       28},
      {"type 98, record stream",
       {{"Product-ID", "NVR"}},
       {},
       [](LoginProps& p) {
         // The value 2 adds /record before the channels; the mobile row below uses 1, which
         // instead puts /mobile at the end.
         p.bStreamMode = 1;
         p.bMobilePath = 2;
       },
       "/live/video_audio/record/ch1_ch1",
       setup16,
       {},
       28},
      {"type 98, mobile video",
       {{"Product-ID", "NVR"}},
       {},
       [](LoginProps& p) { p.bMobilePath = 1; },
       "/live/video/ch1/mobile",
       setup16,
       {},
       28},
      {"type 98, initial screen of four",
       {{"Product-ID", "NVR"}},
       {{"/cgi-bin/user/Config.cgi", CgiReply("DVR.Display.DisplayCovert=NO\n"
                                              "Properties.Options.InitScreenMode=4\n")}},
       kNone,
       "/live/video/ch1",
       "video_ch: 1 2 3 4\r\n",
       {},
       28},
      // The profile path (type 83 answers Capability.cgi).
      {"profile 2",
       {{"Product-ID-Minor", "LUV655"}},
       {{"/cgi-bin/nobody/Capability.cgi", kProfiles}},
       [](LoginProps& p) { p.bMobilePath = 3; },
       "/live/video/profile2",
       "",
       {},
       0},
      {"profile 2 with AMR audio",
       {{"Product-ID-Minor", "LUV655"}},
       {{"/cgi-bin/nobody/Capability.cgi", kProfiles}},
       [](LoginProps& p) {
         // The profile number is one less than bMobilePath: 3 gives profile2. Asking for audio as
         // well changes video to video_audio and, with AMR in the format list, adds /amr.
         p.bMobilePath = 3;
         p.bStreamMode = 1;
       },
       "/live/video_audio/profile2/amr",
       "",
       {kAudio1},
       0},
      {"profile path over ::1",
       {{"Product-ID-Minor", "LUV655"}},
       {{"/cgi-bin/nobody/Capability.cgi", kProfiles}},
       kNone,
       "/live/video/profile1",
       "",
       {},
       0,
       true},
      // A hybrid recorder asked for a sub-channel stream.
      {"hybrid",
       {{"Product-ID-Minor", "318"}, {"Product-Name", "HYBRID DVR"}},
       {},
       [](LoginProps& p) {
         // The path has the same form as for type 98, but here the audio_ch option is sent after
         // PLAY, which the type 98 rows do not expect.
         p.bStreamMode = 1;
         p.bSubChannelRequest = 1;
       },
       "/live/video_audio/ch1_ch1",
       setup16,
       {kAudio1},
       28},
      // By codec (the default device: type 18, not split).
      {"h264", {}, {}, kNone, "/live/h264", "", {}, 0},
      // Every template brackets an IPv6 host.
      {"h264 over ::1", {}, {}, kNone, "/live/h264", "", {}, 0, true},
      {"h.264", {}, {}, [](LoginProps& p) { p.nComposeFrame = 1; }, "/live/h.264", "", {}, 0},
      {"mpeg4", {{"Stream-Format", "MPEG4"}}, {}, kNone, "/live/mpeg4", "", {}, 0},
      {"m.peg4",
       {{"Stream-Format", "MPEG4"}},
       {},
       [](LoginProps& p) { p.nComposeFrame = 1; },
       "/live/m.peg4",
       "",
       {},
       0},
      {"mjpeg with u-law",
       {{"Stream-Format", "MJPG"}},
       {},
       [](LoginProps& p) { p.bStreamMode = 1; },
       "/live/mjpeg_ulaw",
       "",
       {kAudio1},
       0},
      // An unknown model of a recorder ("NVR" in its name) is split capable.
      {"h264 with AMR",
       {{"Product-ID-Minor", "999"}},
       {{"/cgi-bin/nobody/Capability.cgi", kAmrNoProfiles}},
       [](LoginProps& p) { p.bStreamMode = 1; },
       "/live/h264_AMR",
       setup16,
       {kAudio1},
       28},
      {"audio only", {}, {}, [](LoginProps& p) { p.bStreamMode = 2; }, "/live/ulaw", "", {}, 0},
      {"type 54", {{"Product-ID-Minor", "419"}}, {}, kNone, "/live/h264/ch1", "", {}, 0},
      {"split channel 3",
       {{"Product-ID-Minor", "514"}, {"Video-NbrOfSources", "8"}},
       {},
       [](LoginProps& p) {
         // With the sub-channel request set, channel 3 goes into both the path and the setup text,
         // while the engine's layout code stays 0.
         p.bSubChannelRequest = 1;
         p.Zulllprops.nDevcmdSubChannelMode = 3;
       },
       "/live/h264/ch3",
       "video_ch: 3\r\n",
       {},
       0},
      {"resolution word",
       {},
       {},
       [](LoginProps& p) { ZulSetRecordText(p.chResolution, "M=QVGA,H=720P"); },
       "/live/h264/720P",
       "",
       {},
       0},
      // The host's own URL.
      {"caller URL",
       {},
       {},
       [](LoginProps& p) { ZulSetRecordText(p.chRtspURL, "rtsp://127.0.0.1:{port}/live/h264"); },
       "/live/h264",
       "",
       {},
       0},
      {"caller URL, playback on the layout path",
       {},
       {},
       [](LoginProps& p) {
         // Same URL as the next row; the sub-channel request alone moves it to the layout path,
         // where the playback flag is expected to be set.
         ZulSetRecordText(p.chRtspURL, "rtsp://127.0.0.1:{port}/playback/h264");
         p.bSubChannelRequest = 1;
       },
       "/playback/h264",
       "",
       {},
       0},
      {"caller URL, playback on the plain path",
       {},
       {},
       [](LoginProps& p) {
         // Without the sub-channel request the flag stays 0 although the path again starts with
         // /playback.
         ZulSetRecordText(p.chRtspURL, "rtsp://127.0.0.1:{port}/playback/h264");
       },
       "/playback/h264",
       "",
       {},
       0},
  };
  for (const UrlRow& row : rows) {
    RunRow(row);
    const std::string what = row.what;
    // Checked for every row, so a playback flag that leaks into an ordinary URL fails too.
    if (what == "caller URL, playback on the layout path") {
      EXPECT_EQ(m_lastRec.bPlayback, 1) << what;
    } else {
      EXPECT_EQ(m_lastRec.bPlayback, 0) << what;
    }
    // The text "M=QVGA,H=720P" is cut at the comma: the H part supplied the /720P of the path, and
    // the M part is what remains in the field.
    if (what == "resolution word") {
      EXPECT_EQ(m_lastRec.chResolution, "M=QVGA") << "split in place";
    }
    // The prefix test covers the three class 4 rows; the other names must match in full, so "h264
    // over ::1" is not included.
    if (what.compare(0, 5, "class") == 0 || what == "h264" || what == "type -1") {
      EXPECT_EQ(m_lastRec.bMobilePath, 0) << what;
    }
    if (what == "profile 2") {
      EXPECT_EQ(m_lastRec.bMobilePath, 3) << what;
    }
    // This row left bMobilePath at its default and got profile1; the login writes back the
    // matching value, 2, by the same offset of one.
    if (what == "profile path over ::1") {
      EXPECT_EQ(m_lastRec.bMobilePath, 2) << what;
    }
  }
}

}  // namespace
