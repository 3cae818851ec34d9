// What the connect takes from the session description and the options it
// sends after the open, at a scripted RTSP peer behind the test device.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "com/login_defaults.h"
#include "live/channel_connect.h"
#include "platform/kernel.h"
#include "tests/com/connect_fixture.h"

namespace {

// Logs in through a scripted device and peer, row by row, and compares what came back in
// LoginProps, what the parked record holds and which SET_PARAMETER bodies reached the peer. The
// small builders join a session header with media sections, so a row spells out just the tracks
// that matter to it. Rows call Reinit and start a rig of their own, so the request log a row reads
// comes from one connect. Facts, the description and peer handlers are set after Start and before
// LoginAt, because the login and the open read them.
std::string Sdp(const std::string& media) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\na=control:*\r\n" + media;
}
// The payload type goes into both the m= line and the rtpmap, which must agree for the codec name
// to apply: Video("JPEG", 26) gives "RTP/AVP 26" and "rtpmap:26 JPEG/90000".
std::string Video(const std::string& name, int pt = 96) {
  return "m=video 0 RTP/AVP " + std::to_string(pt) + "\r\na=rtpmap:" + std::to_string(pt) + " " +
         name + "/90000\r\na=control:trackID=0\r\n";
}
// Payload type 97 and trackID=1 keep clear of the video section's 96 and trackID=0, so Video() +
// Audio() is a valid description of two tracks.
std::string Audio(const std::string& name) {
  return "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 " + name + "/8000\r\na=control:trackID=1\r\n";
}

// The rig is a member because the checks read the peer's log after Connect has returned.
class ConnectSdpTest : public ConnectTest {
 protected:
  void Connect(const std::string& sdp, BYTE plainRtp, BYTE asked, BYTE mode, LoginProps* p) {
    Reinit();
    m_rig.reset(new ScriptedRig());
    ASSERT_TRUE(m_rig->Start());
    // With no format named by the device, the codec asked for by the host is what the description
    // is weighed against.
    m_rig->device.SetFact("Stream-Format", "");
    m_rig->peer.SetSdp(sdp);
    *p = Props();
    p->bPlainRtp = plainRtp;
    p->bStreamFormat = asked;
    p->bStreamMode = mode;
    ASSERT_EQ(LoginAt(*m_rig, p), 1) << p->bReturnError << "\n" << m_trace.Text();
  }
  std::unique_ptr<ScriptedRig> m_rig;
};

// A device of the type that takes FrameRateCtrl options.
bool StartRateControlRig(ScriptedRig& rig, const char* minor) {
  if (!rig.Start()) return false;
  rig.device.SetFact("Product-ID-Minor", minor);
  rig.device.SetFact("SupportRateControlChange", "YES");
  return true;
}

TEST_F(ConnectSdpTest, CodecsAndTracks) {
  struct Row {
    const char* what;
    std::string sdp;
    BYTE plainRtp;
    BYTE asked;
    BYTE mode;
    BYTE codec;
    BYTE modeAfter;
    BYTE audioType;
    std::vector<std::string> options;
  };
  const std::string audio1 = "audio_ch: 1\r\n";
  // Without plain RTP the H265 row turns an asked 2 into 5, while H264 leaves an asked 0 alone.
  // With plain RTP the description decides: H264 gives 2, JPEG 1, another name 0. A mode of 1
  // falls to 0 without an audio track and becomes 2 without a video track, yet audio_ch is still
  // sent in both rows: it follows the mode asked, not the mode left afterwards.
  const Row rows[] = {
      {"H265 whatever was asked", Sdp(Video("H265")), 0, 2, 0, 5, 0, 6, {}},
      {"the codec asked stays", Sdp(Video("H264")), 0, 0, 0, 0, 0, 6, {}},
      {"plain RTP: H264", Sdp(Video("H264")), 1, 0, 0, 2, 0, 6, {}},
      {"plain RTP: JPEG", Sdp(Video("JPEG", 26)), 1, 2, 0, 1, 0, 6, {}},
      {"plain RTP: anything else", Sdp(Video("MP4V-ES")), 1, 2, 0, 0, 0, 6, {}},
      {"no audio track: video only", Sdp(Video("H264")), 0, 2, 1, 2, 0, 6, {audio1}},
      {"audio only", Sdp(Audio("PCMU")), 0, 2, 1, 2, 2, 6, {audio1}},
      {"AMR", Sdp(Video("H264") + Audio("AMR")), 0, 2, 1, 2, 1, 0xFF, {audio1}},
      {"plain RTP sends no audio_ch", Sdp(Video("H264") + Audio("PCMU")), 1, 2, 1, 2, 1, 6, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LoginProps p;
    Connect(r.sdp, r.plainRtp, r.asked, r.mode, &p);
    EXPECT_EQ(p.bStreamFormat, r.codec);
    EXPECT_EQ(p.bStreamMode, r.modeAfter);
    EXPECT_EQ(ParkedRec(1)->bAudioType, r.audioType);
    EXPECT_EQ(ParkedRec(1)->pAmrDecoderState, nullptr);
    EXPECT_EQ(m_rig->Options(), r.options);
  }
}

TEST_F(ConnectSdpTest, FrameRateControlOnAndOff) {
  struct Row {
    const char* what;
    const char* minor;  // 475: type 39, split; 874: type 18, plain
    BYTE control;
    std::vector<std::string> options;
  };
  const std::string on = "FrameRateCtrl: ON\r\n";
  const std::string off = "FrameRateCtrl: OFF\r\n";
  const std::string audio1 = "audio_ch: 1\r\n";
  // The audio_ch option marks the place between the two sends: the layout path sends FrameRateCtrl
  // before and after it, the plain path just after. Comparing whole vectors checks the order as
  // well as the count.
  const Row rows[] = {
      {"layout path, ON twice", "475", 1, {on, audio1, on}},
      {"layout path, OFF twice", "475", 0, {off, audio1, off}},
      {"plain path, once", "874", 1, {audio1, on}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Reinit();
    ScriptedRig rig;
    ASSERT_TRUE(StartRateControlRig(rig, r.minor));
    LoginProps p = Props();
    p.bFrameRateCtrl = r.control;
    p.bStreamMode = 1;
    ASSERT_EQ(LoginAt(rig, &p), 1) << p.bReturnError;
    EXPECT_EQ(rig.Options(), r.options);
  }
}

TEST_F(ConnectSdpTest, RefusedOptionsFailTheConnect) {
  struct Row {
    const char* what;
    const char* minor;
    const char* refused;  // the body the peer answers 451 to
    const char* trace;    // null: none of the step traces
  };
  const Row rows[] = {
      {"FrameRateCtrl right after the open", "475", "FrameRateCtrl", nullptr},
      {"audio_ch", "874", "audio_ch", "openRTSP: return step1."},
      {"FrameRateCtrl after the tracks", "874", "FrameRateCtrl", "openRTSP: return step2."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Reinit();
    ScriptedRig rig;
    ASSERT_TRUE(StartRateControlRig(rig, r.minor));
    RtspScriptedPeer* peer = &rig.peer;
    const std::string refused = r.refused;
    // Only the body that contains the row's text is refused; other options get the peer's default
    // answer, so the connect reaches the step under test.
    rig.peer.On("SET_PARAMETER", [peer, refused](const RtspScriptedPeer::Request& q) {
      if (q.body.find(refused) != std::string::npos)
        return RtspScriptedPeer::Say(RtspScriptedPeer::Reply(451, q.cseq));
      return peer->Default(q);
    });
    LoginProps p = Props();
    p.bStreamMode = 1;
    m_trace.Clear();
    // Counted once the rig runs, so its own handles are in the baseline and a difference can only
    // come from the failed login.
    const DWORD handles = PlatLiveHandleCount();
    EXPECT_EQ(LoginAt(rig, &p), 0);
    EXPECT_EQ(p.bReturnError, kConnectOptionRefused);
    EXPECT_EQ(Parked(1), nullptr);
    EXPECT_EQ(PlatLiveHandleCount(), handles);
    const std::string text = m_trace.Text();
    // Both traces are checked for presence and absence: a refusal at step2 must not also report
    // step1, and a null trace demands neither.
    for (const char* step : {"openRTSP: return step1.", "openRTSP: return step2."}) {
      EXPECT_EQ(text.find(step) != std::string::npos,
                r.trace != nullptr && strcmp(step, r.trace) == 0)
          << step;
    }
    EXPECT_TRUE(rig.peer.WaitFor("TEARDOWN", 1, 3000));
  }
}

TEST_F(ConnectSdpTest, LayoutsWithoutATextSendNoSetup) {
  for (INT n : {-31, -4}) {
    SCOPED_TRACE(n);
    Reinit();
    ScriptedRig rig;
    ASSERT_TRUE(rig.Start());
    rig.device.SetFact("Product-ID-Minor", "475");  // type 39: split
    LoginProps p = Props();
    p.Zulllprops.nDevcmdSubChannelMode = n;
    ASSERT_EQ(LoginAt(rig, &p), 1) << p.bReturnError;
    // Counts setup texts and options alike, so a layout that has no text must leave the peer
    // without a single SET_PARAMETER.
    EXPECT_EQ(rig.Uris("SET_PARAMETER").size(), 0u);
    EXPECT_EQ(ParkedRec(1)->nDevcmdCutMode, 0);
  }
}

TEST_F(ConnectSdpTest, PlainMulticastWithABadGroupOrPortOpensNothing) {
  struct Row {
    const char* group;
    DWORD port;
  };
  // Each row has one bad value beside a good one. Port 70000 is above 65535; cut to 16 bits it
  // would become 4464, a usable port, so the range has to be checked before narrowing.
  for (const Row& r : {Row{"239.1.2.3", 70000}, Row{"not a group", 5004}, Row{"", 5004}}) {
    SCOPED_TRACE(r.group);
    Reinit();
    ScriptedRig rig;
    ASSERT_TRUE(rig.Start());
    LoginProps p = Props();
    p.bMulticast = 2;
    ZulSetRecordText(p.chMulticastGroup, r.group);
    p.dwMulticastPort = r.port;
    const DWORD handles = PlatLiveHandleCount();
    EXPECT_EQ(LoginAt(rig, &p), 0);
    EXPECT_EQ(p.bReturnError, kConnectUnreachable);
    EXPECT_EQ(rig.device.RelayedConnections(), 0) << "no RTSP traffic";
    EXPECT_EQ(rig.peer.Accepted(), 0);
    EXPECT_EQ(Parked(1), nullptr);
    EXPECT_EQ(PlatLiveHandleCount(), handles);
  }
}

}  // namespace
