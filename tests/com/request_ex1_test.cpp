// CZUL::ZUL_RequestEX1 on a running streaming session: a ZUL436LiveReader
// whose RTSP client is opened against the scripted RTSP peer, its engine
// values in a real CDVRLive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com/zul.h"
#include "live/dvr_live.h"
#include "siblings/rtsp.h"
#include "tests/device/rtsp_session.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/peers/test_device.h"

namespace {

class RunningSessionRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    zul = new CZUL();
    zul->m_pDVRLive = new CDVRLive(zul, 0);
    ASSERT_TRUE(session.Open(peer.Url("/live")));
    MediaDataRec* rec = session.Rec();
    rec->wWebServer = 49;
    rec->nImageSupportCH = 16;
    snprintf(rec->chHost, sizeof rec->chHost, "%s", "127.0.0.1");
    rec->dwWebPort = 80;
  }
  void TearDown() override {
    session.Rtsp()->closeRTSP();
    zul->Release();
  }

  struct Outcome {
    INT result = -100;
    std::string reply;
    DWORD length = 0;
  };
  Outcome Send(const std::string& text, MediaRecHolder* holder = nullptr, DWORD capacity = 64) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    props.pchParam1 = copy.data();
    std::vector<BYTE> reply(capacity + 1, 0xA5);
    Outcome out;
    out.length = capacity;
    out.result = zul->ZUL_RequestEX1(holder != nullptr ? holder : session.Holder(), nullptr, &props,
                                     reply.data(), &out.length);
    EXPECT_EQ(reply[capacity], 0xA5) << "written past the capacity";
    if (out.length <= capacity) out.reply.assign(reinterpret_cast<char*>(reply.data()), out.length);
    return out;
  }
  DvrChannelRow& Row() { return zul->m_pDVRLive->m_Channel[session.Rec()->dwChannel - 1]; }
  std::vector<std::string> SetBodies() {
    std::vector<std::string> bodies;
    for (const auto& r : peer.Requests()) {
      if (r.method == "SET_PARAMETER") bodies.push_back(r.body);
    }
    return bodies;
  }

  RtspScriptedPeer peer;
  rtsp_session::Session session{rtsp_session::Setup{}};
  CZUL* zul = nullptr;
  RequestProps props{};
};

TEST_F(RunningSessionRequest, PassThroughSendsTheWholeText) {
  const Outcome ok = Send("OPTION:SET_PARAMETER&FrameRateCtrl=ON");
  EXPECT_EQ(ok.result, 1);
  EXPECT_EQ(ok.reply, "0\nOK\n");
  EXPECT_EQ(SetBodies(), std::vector<std::string>{"FrameRateCtrl: ON\r\n"});

  // A buffer without room for the reply and its NUL gets nothing.
  const Outcome small = Send("OPTION:SET_PARAMETER&FrameRateCtrl=OFF", nullptr, 5);
  EXPECT_EQ(small.result, 1);
  EXPECT_EQ(small.length, 0u);

  // The device's refusal is the result; no reply.
  peer.On("SET_PARAMETER", [](const RtspScriptedPeer::Request& r) {
    return RtspScriptedPeer::Say(RtspScriptedPeer::Reply(451, r.cseq));
  });
  const Outcome refused = Send("OPTION:SET_PARAMETER&FrameRateCtrl=ON");
  EXPECT_NE(refused.result, 1);
  EXPECT_EQ(refused.length, 0u);
}

TEST_F(RunningSessionRequest, CacheTimeSetsTheFrameIntervalAndAnswersZero) {
  Row().dwFrameInterval = 200;
  for (const char* bad :
       {"OPTION:SET_PARAMETER&CacheTime=x", "OPTION:SET_PARAMETER&CacheTime=0",
        "OPTION:SET_PARAMETER&CacheTime=-5", "OPTION:SET_PARAMETER&CacheTime=99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Send(bad).result, 0);
    EXPECT_EQ(Row().dwFrameInterval.Load(), 200u);
    for (const auto& due : Row().bDue) EXPECT_EQ(due.Load(), 0);
  }
  const Outcome set = Send("OPTION:SET_PARAMETER&CacheTime=500");
  EXPECT_EQ(set.result, 0);
  EXPECT_EQ(set.length, 0u);
  EXPECT_EQ(Row().dwFrameInterval.Load(), 500u);
  for (const auto& due : Row().bDue) EXPECT_EQ(due.Load(), 1);
  EXPECT_TRUE(SetBodies().empty()) << "nothing goes to the device";
}

TEST_F(RunningSessionRequest, ImageChannelSwitchesToOneCamera) {
  MediaDataRec* rec = session.Rec();
  for (const char* bad : {"channel=0", "channel=65", "channel=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(
        Send(std::string("http://10.0.0.9:8080/cgi-bin/user/Image.cgi?action=set&") + bad).result,
        2);
    EXPECT_STREQ(rec->chHost, "127.0.0.1") << "a form that does not apply changes nothing";
    EXPECT_EQ(rec->dwWebPort, 80u);
  }
  rec->bSingleRotate = 1;
  rec->bGroupRotate = 1;
  rec->nDevcmdCutMode = 5;
  Row().m_nDevcmdCutMode = 28;
  const Outcome ok = Send("http://10.0.0.9:8080/cgi-bin/user/Image.cgi?action=set&channel=7");
  EXPECT_EQ(ok.result, 1);
  EXPECT_EQ(ok.reply, "0\nOK\n");
  EXPECT_EQ(SetBodies(), std::vector<std::string>{"video_ch: 7\r\n"});
  EXPECT_EQ(rec->bSingleRotate, 0);
  EXPECT_EQ(rec->bGroupRotate, 0);
  EXPECT_EQ(rec->nDevcmdCutMode, 0);
  EXPECT_EQ(rec->nSingleChannel, 7);
  EXPECT_EQ(Row().m_nDevcmdCutMode.Load(), 0);
  EXPECT_STREQ(rec->chHost, "10.0.0.9");
  EXPECT_EQ(rec->dwWebPort, 8080u);

  // A type that has no such switch: the generic path takes it.
  rec->wWebServer = 18;
  EXPECT_EQ(Send("http://10.0.0.9:8080/cgi-bin/user/Image.cgi?action=set&channel=7").result, 2);
}

TEST_F(RunningSessionRequest, WithoutRtspClientNothingIsSent) {
  ZUL436LiveReader bare;
  ASSERT_EQ(bare.Init(), 1);
  MediaDataRec* rec = bare.GetHolder()->m_pMediaDataRec.get();
  rec->wWebServer = 49;
  rec->dwChannel = 2;
  for (const char* text : {"OPTION:SET_PARAMETER&FrameRateCtrl=ON",
                           "http://10.0.0.9:8080/cgi-bin/user/Image.cgi?action=set&channel=7"}) {
    SCOPED_TRACE(text);
    const Outcome out = Send(text, bare.GetHolder());
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.length, 0u);
  }
  EXPECT_TRUE(SetBodies().empty());
}

TEST_F(RunningSessionRequest, DisplaySettingsGoThroughTheCompanionOnce) {
  testdev::TestDevice device;
  ASSERT_TRUE(device.Start());
  device.SetFallback(testdev::HttpAnswer(200).Body("2\nSaved.\n"));
  session.Rec()->dwWebPort = device.Port();
  const Outcome out = Send("http://127.0.0.1:" + std::to_string(device.Port()) +
                           "/cgi-bin/user/Config.cgi?action=set&DVR.Display.Mode=1");
  EXPECT_EQ(out.result, 1) << "the device's 2 is no \"not handled\"";
  ASSERT_TRUE(device.WaitRequests(1, 2000));
  EXPECT_EQ(device.Requests().size(), 1u);
}

TEST_F(RunningSessionRequest, OtherTextsAreNotHandledHere) {
  MediaDataRec* rec = session.Rec();
  rec->wWebServer = 18;  // takes no keys
  for (const char* text : {"http://127.0.0.1:80/cgi-bin/user/Serial.cgi?action=write&device=MASTER"
                           "&data=00 1a",
                           "http://127.0.0.1:80/cgi-bin/supervisor/Preset.cgi?action=goto&id=1",
                           "http://127.0.0.1:80/cgi-bin/user/Config.cgi?action=set&General.x=1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Send(text).result, 2);
  }
  EXPECT_TRUE(SetBodies().empty());
}

}  // namespace
