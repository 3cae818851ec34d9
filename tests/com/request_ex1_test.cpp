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

// Every test starts with an open RTSP session and a component that owns an engine table. The
// session and the component are joined only by the holder that Send passes in, so a test can swap
// in another holder and keep the same component.
class RunningSessionRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    zul = new CZUL();
    // Row() indexes the channel table of this object, so it has to exist before a test touches a
    // row.
    zul->m_pDVRLive = new CDVRLive(zul, 0);
    ASSERT_TRUE(session.Open(peer.Url("/live")));
    MediaDataRec* rec = session.Rec();
    rec->wWebServer = 49;
    rec->nImageSupportCH = 16;
    snprintf(rec->chHost, sizeof rec->chHost, "%s", "127.0.0.1");
    rec->dwWebPort = 80;
  }
  void TearDown() override {
    // The client is closed while the component still exists; session itself is a member and is
    // destroyed only after TearDown has returned.
    session.Rtsp()->closeRTSP();
    zul->Release();
  }

  struct Outcome {
    // No test expects -100, so a result that was never assigned cannot pass for a real one.
    INT result = -100;
    std::string reply;
    DWORD length = 0;
  };
  // Runs one request with a writable, NUL-terminated copy of the text. Only pchParam1 is
  // overwritten; flags a test has put in props stay set for later calls until it resets them. The
  // copy dies on return, so pchParam1 must not be read between calls. A null holder means the
  // fixture's own session.
  Outcome Send(const std::string& text, MediaRecHolder* holder = nullptr, DWORD capacity = 64) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    props.pchParam1 = copy.data();
    // One byte more than the announced capacity is allocated and filled with a marker; if it has
    // changed after the call, the reply ran over its buffer.
    std::vector<BYTE> reply(capacity + 1, 0xA5);
    Outcome out;
    // The length goes in as the capacity and comes back as the number of reply bytes, without the
    // NUL.
    out.length = capacity;
    out.result = zul->ZUL_RequestEX1(holder != nullptr ? holder : session.Holder(), nullptr, &props,
                                     reply.data(), &out.length);
    EXPECT_EQ(reply[capacity], 0xA5) << "written past the capacity";
    // A length beyond the capacity leaves the reply empty instead of reading past the vector.
    if (out.length <= capacity) out.reply.assign(reinterpret_cast<char*>(reply.data()), out.length);
    return out;
  }
  // Channel numbers start at 1 and table rows at 0, so channel 1 is row 0. A record with dwChannel
  // 0 must not be used here.
  DvrChannelRow& Row() { return zul->m_pDVRLive->m_Channel[session.Rec()->dwChannel - 1]; }
  // Collects the bodies in order of arrival since the peer started. Nothing is cleared between
  // requests, so a test compares either the whole list or the growth since an earlier count.
  std::vector<std::string> SetBodies() {
    std::vector<std::string> bodies;
    for (const auto& r : peer.Requests()) {
      if (r.method == "SET_PARAMETER") bodies.push_back(r.body);
    }
    return bodies;
  }

  // Declared before session, so it is destroyed after it and the session never outlives the peer
  // it is connected to.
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
  // The reply "0\nOK\n" is 5 bytes and needs 6 with its NUL, so a capacity of 5 is one short. The
  // result stays 1 because the device did accept the setting; only the text is withheld.
  EXPECT_EQ(small.result, 1);
  EXPECT_EQ(small.length, 0u);

  // The device's refusal is the result; no reply.
  peer.On("SET_PARAMETER", [](const RtspScriptedPeer::Request& r) {
    // The answer repeats the request's cseq, which is how an RTSP client matches a reply to its
    // request. The handler stays in place for the rest of the test.
    return RtspScriptedPeer::Say(RtspScriptedPeer::Reply(451, r.cseq));
  });
  const Outcome refused = Send("OPTION:SET_PARAMETER&FrameRateCtrl=ON");
  EXPECT_NE(refused.result, 1);
  EXPECT_EQ(refused.length, 0u);
}

TEST_F(RunningSessionRequest, CacheTimeSetsTheFrameIntervalAndAnswersZero) {
  // A value that none of the texts carries, so an unchanged interval can be told from one that was
  // written.
  Row().dwFrameInterval = 200;
  // The bad values are no number, zero, a negative number and one above the 32-bit maximum of
  // 4294967295.
  for (const char* bad :
       {"OPTION:SET_PARAMETER&CacheTime=x", "OPTION:SET_PARAMETER&CacheTime=0",
        "OPTION:SET_PARAMETER&CacheTime=-5", "OPTION:SET_PARAMETER&CacheTime=99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Send(bad).result, 0);
    EXPECT_EQ(Row().dwFrameInterval.Load(), 200u);
    // A rejected value must not mark a frame as due either; the flags change only together with
    // the interval.
    for (const auto& due : Row().bDue) EXPECT_EQ(due.Load(), 0);
  }
  const Outcome set = Send("OPTION:SET_PARAMETER&CacheTime=500");
  // The accepted value answers 0 just as the rejected ones do, so the result cannot tell them
  // apart; the interval and the due flags below do.
  EXPECT_EQ(set.result, 0);
  EXPECT_EQ(set.length, 0u);
  EXPECT_EQ(Row().dwFrameInterval.Load(), 500u);
  // Raising each flag together with the new interval is part of the contract: a change from 200 to
  // 500 shows in every entry, not just the first.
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
  // All the state that the switch has to reset is given a non-zero value first; otherwise the
  // checks for 0 after the call would pass without any reset.
  rec->bSingleRotate = 1;
  rec->bGroupRotate = 1;
  rec->nDevcmdCutMode = 5;
  Row().m_nDevcmdCutMode = 28;
  const Outcome ok = Send("http://10.0.0.9:8080/cgi-bin/user/Image.cgi?action=set&channel=7");
  EXPECT_EQ(ok.result, 1);
  EXPECT_EQ(ok.reply, "0\nOK\n");
  // Comparing the whole list also proves that the three rejected forms above sent nothing.
  EXPECT_EQ(SetBodies(), std::vector<std::string>{"video_ch: 7\r\n"});
  EXPECT_EQ(rec->bSingleRotate, 0);
  EXPECT_EQ(rec->bGroupRotate, 0);
  EXPECT_EQ(rec->nDevcmdCutMode, 0);
  EXPECT_EQ(rec->nSingleChannel, 7);
  EXPECT_EQ(Row().m_nDevcmdCutMode.Load(), 0);
  // The address in the URL is taken over into the record although the command itself travelled
  // over the open RTSP session.
  EXPECT_STREQ(rec->chHost, "10.0.0.9");
  EXPECT_EQ(rec->dwWebPort, 8080u);

  // A type that has no such switch: the generic path takes it.
  rec->wWebServer = 18;
  EXPECT_EQ(Send("http://10.0.0.9:8080/cgi-bin/user/Image.cgi?action=set&channel=7").result, 2);
}

TEST_F(RunningSessionRequest, WithoutRtspClientNothingIsSent) {
  // Initialised but never opened, so its holder has a media record and no RTSP client. The
  // fixture's session stays connected beside it.
  ZUL436LiveReader bare;
  ASSERT_EQ(bare.Init(), 1);
  MediaDataRec* rec = bare.GetHolder()->m_pMediaDataRec.get();
  rec->wWebServer = 49;
  rec->dwChannel = 2;
  // One text for each of three routes: the pass-through option, the camera switch and a
  // split-screen key. The type and the write flag are set so that the missing client is what stops
  // them.
  for (const char* text : {"OPTION:SET_PARAMETER&FrameRateCtrl=ON",
                           "http://10.0.0.9:8080/cgi-bin/user/Image.cgi?action=set&channel=7",
                           "http://127.0.0.1:80/cgi-bin/user/Serial.cgi?action=write&device=MASTER"
                           "&data=00 1a"}) {
    SCOPED_TRACE(text);
    props.bWriteFlag = 1;
    const Outcome out = Send(text, bare.GetHolder());
    // The answer is 0 and not 2: the text belongs to the session and failed there. A 2 would tell
    // the caller that it is free to send the request some other way.
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.length, 0u);
  }
  // The peer is still connected to the fixture's session, so an empty list shows that the requests
  // did not slip out through that one.
  EXPECT_TRUE(SetBodies().empty());
}

TEST_F(RunningSessionRequest, DisplaySettingsGoThroughTheCompanionOnce) {
  testdev::TestDevice device;
  ASSERT_TRUE(device.Start());
  // The body starts with 2, the same number ZUL_RequestEX1 uses for a text it leaves alone. The
  // device's number must not be passed on as that result, or the caller would send the setting
  // again.
  device.SetFallback(testdev::HttpAnswer(200).Body("2\nSaved.\n"));
  // The record has to name the same port as the URL, and the test device picks its port at run
  // time.
  session.Rec()->dwWebPort = device.Port();
  const Outcome out = Send("http://127.0.0.1:" + std::to_string(device.Port()) +
                           "/cgi-bin/user/Config.cgi?action=set&DVR.Display.Mode=1");
  EXPECT_EQ(out.result, 1) << "the device's 2 is no \"not handled\"";
  ASSERT_TRUE(device.WaitRequests(1, 2000));
  // The wait above ends as soon as one request is there; the exact count is what rules out a
  // second one.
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
    // The value 2 hands the text back untouched, which the caller can answer with a connection of
    // its own.
    EXPECT_EQ(Send(text).result, 2);
  }
  EXPECT_TRUE(SetBodies().empty());
}

// ---- Split-screen keys

std::string Key(int code) {
  char data[16];
  snprintf(data, sizeof data, "00 %x", code);
  return std::string(
             "http://127.0.0.1:80/cgi-bin/user/Serial.cgi?action=write&device=MASTER&data=") +
         data;
}
// Builds the 36chmode form with a signed decimal value. A positive value names one channel, so 20
// shows channel 20; the negative ones used below name a layout, so -1 asks for the next quad.
std::string Value(int v) {
  return "http://127.0.0.1:80/cgi-bin/user/Serial.cgi?action=write&device=MASTER&command=36chmode"
         "&data=" +
         std::to_string(v);
}

// A session's state before a key; the setters chain.
struct KeyState {
  WORD type = 49;  // a 16-source recorder
  INT count = 16;
  INT cut = 0;
  BYTE source = 0;  // byte 9
  BYTE audio = 0;   // byte 7
  const char* oem = "";
  BYTE callerUrl = 0;
  DWORD rotate = 1;
  WORD lossMask = 0;
  BYTE singleRotate = 0;
  BYTE groupRotate = 0;

  // Each setter assigns and then returns the object through the comma operator, so several can be
  // chained on a temporary inside the table.
  KeyState& Type(WORD v) { return type = v, *this; }
  KeyState& Count(INT v) { return count = v, *this; }
  KeyState& Cut(INT v) { return cut = v, *this; }
  KeyState& Source(BYTE v) { return source = v, *this; }
  KeyState& Audio() { return audio = 1, *this; }
  KeyState& Oem(const char* v) { return oem = v, *this; }
  KeyState& CallerUrl() { return callerUrl = 1, *this; }
  KeyState& Rotate(DWORD v) { return rotate = v, *this; }
  KeyState& Lost(WORD v) { return lossMask = v, *this; }
  KeyState& SingleRotate() { return singleRotate = 1, *this; }
  KeyState& GroupRotate() { return groupRotate = 1, *this; }
};
// One input state, one text and what must hold afterwards. The fields cut, single and byte6 are
// compared only where result is 1, so for the other rows their values carry no meaning.
struct KeyRow {
  const char* what;
  KeyState in;
  std::string text;
  const char* body;  // null: nothing sent
  INT cut;
  INT single;
  BYTE byte6;
  INT result;
};

TEST_F(RunningSessionRequest, SplitScreenKeysGoldenTable) {
  // The cut number is the layout on screen and decides the next step: from 3 the quad key shows
  // 13-16 and stores 5, from 5 it wraps to 1-4 and stores 1. In lossMask bit 0 is channel 1, so
  // 0x0002 means channel 2 is lost: next goes to 3 and previous to 1. The mask has 16 bits, so
  // channel 17 counts as having video even with 0xFFFF.
  const KeyRow rows[] = {
      {"quad 3 to 13-16", KeyState().Cut(3), Key(0x1A), "video_ch: 13 14 15 16\r\n", 5, 0, 0, 1},
      {"quad 5 back to the no-blank text", KeyState().Cut(5), Key(0x1A), "video_ch:1 2 3 4\r\n", 1,
       0, 0, 1},
      {"key 0x40: channel 10", KeyState(), Key(0x40), "video_ch: 10\r\n", 0, 10, 10, 1},
      {"value 20", KeyState().Count(64), Value(20), "video_ch: 20\r\n", 0, 20, 20, 1},
      {"key 0x50 not handled", KeyState(), Key(0x50), nullptr, 0, 0, 0, 2},
      {"KES351 has no source line", KeyState().Oem("KES351").Source(2), Key(0x37),
       "video_ch: 1\r\n", 0, 1, 1, 1},
      {"RECORD line", KeyState().Source(2), Key(0x37), "video_ch: 1\r\nvideo_source: RECORD\r\n", 0,
       1, 1, 1},
      {"type 98 with audio", KeyState().Type(98).Audio(), Key(0x3B),
       "video_ch: 5\r\naudio_ch: 5\r\n", 0, 5, 5, 1},
      {"next skips lost video", KeyState().Count(64).Type(98).Rotate(2).Lost(0x0002), Key(0x16),
       "video_ch: 3\r\n", 0, 3, 3, 1},
      {"previous skips lost video", KeyState().Count(64).Type(98).Rotate(2).Lost(0x0002), Key(0x17),
       "video_ch: 1\r\n", 0, 1, 1, 1},
      {"all 16 lost: nothing", KeyState().Type(98).Lost(0xFFFF), Key(0x16), nullptr, 0, 0, 0, 1},
      {"above 16 has video", KeyState().Count(64).Type(98).Rotate(16).Lost(0xFFFF), Key(0x16),
       "video_ch: 17\r\n", 0, 17, 17, 1},
      {"count 0: nothing", KeyState().Count(0).Type(98).Rotate(2).Lost(0x0002), Key(0x16), nullptr,
       0, 0, 0, 1},
      {"restricted type, caller URL: 0x73 channel 1", KeyState().Type(99).CallerUrl().Cut(1),
       Key(0x73), "video_ch: 1\r\n", 0, 1, 1, 1},
      {"restricted type, caller URL: 0x1A its count's rule", KeyState().Type(99).CallerUrl().Cut(1),
       Key(0x1A), "video_ch: 5 6 7 8\r\n", 2, 0, 0, 1},
      {"quad key ends with MOBILE", KeyState().Cut(1).Source(1), Key(0x1A),
       "video_ch: 5 6 7 8\r\nvideo_source: MOBILE\r\n", 2, 0, 0, 1},
      {"MOBILE alone", KeyState().Type(45).Count(4).Cut(1).Source(1), Key(0x1A),
       "video_source: MOBILE\r\n", 1, 0, 0, 1},
      {"RECORD: nothing", KeyState().Type(45).Count(4).Cut(1).Source(2), Key(0x1A), nullptr, 1, 0,
       0, 1},
      {"0x25 sets the single rotation", KeyState(), Key(0x25), "video_ch: 1\r\n", 0, 1, 1, 1},
      {"0x25 clears it", KeyState().SingleRotate(), Key(0x25), nullptr, 0, 0, 0, 1},
      {"0x7B sets the group rotation", KeyState(), Key(0x7B), "video_ch: 1 2 3 4\r\n", 1, 0, 0, 1},
      {"0x7B clears it", KeyState().GroupRotate(), Key(0x7B), nullptr, 0, 0, 0, 1},
      {"36chmode text of no format", KeyState(),
       "garbage Serial.cgi?action=write&device=MASTER&command=36chmode&data=1", nullptr, 0, 0, 0,
       0},
  };
  // All rows share one session, so everything a key reads or writes is set anew before each
  // request; a field left out here would let one row decide the next one's outcome.
  for (const KeyRow& r : rows) {
    SCOPED_TRACE(r.what);
    MediaDataRec* rec = session.Rec();
    rec->wWebServer = r.in.type;
    rec->nImageSupportCH = r.in.count;
    rec->nDevcmdCutMode = r.in.cut;
    // Cleared so that the single channel of the previous row cannot satisfy this row's check.
    rec->nSingleChannel = 0;
    snprintf(rec->chOEMName, sizeof rec->chOEMName, "%s", r.in.oem);
    rec->bShortNameFlags = 0;
    rec->bCallerUrl = r.in.callerUrl;
    rec->dwRotateChannel = r.in.rotate;
    rec->wVLossMask = r.in.lossMask;
    rec->bSingleRotate = r.in.singleRotate;
    rec->bGroupRotate = r.in.groupRotate;
    Row().m_nDevcmdCutMode = 0;
    // The request writes bChannel back into props, so the whole record is reset and not only the
    // fields the row sets.
    props = RequestProps{};
    props.bWriteFlag = 1;
    props.bVideoSource = r.in.source;
    props.bAudioFlag = r.in.audio;
    const size_t before = SetBodies().size();
    const Outcome out = Send(r.text);
    EXPECT_EQ(out.result, r.result);
    const auto bodies = SetBodies();
    if (r.body == nullptr) {
      EXPECT_EQ(bodies.size(), before);
    } else {
      // Exactly one more request is allowed; a key split over two SET_PARAMETER messages would
      // fail here even if the last body were right.
      ASSERT_EQ(bodies.size(), before + 1);
      EXPECT_EQ(bodies.back(), r.body);
    }
    // Results 0 and 2 promise neither a reply nor a new state, so the remaining checks do not
    // apply to them.
    if (r.result != 1) continue;
    EXPECT_EQ(out.reply, "0\nOK\n");
    EXPECT_EQ(rec->nDevcmdCutMode, r.cut);
    // With nothing sent and no split active, the row makes no statement about the single channel,
    // so it is not compared.
    if (r.body != nullptr || r.cut != 0) {
      EXPECT_EQ(rec->nSingleChannel, r.single);
    }
    EXPECT_EQ(props.bChannel, r.byte6);
    // The channel's row gets a mode that follows from the source count alone, 28 for 16 sources,
    // 38 for 64 and 1 for 4. It is set even when the key sends nothing, as in the row where all 16
    // channels are lost.
    EXPECT_EQ(Row().m_nDevcmdCutMode.Load(), r.in.count == 16   ? 28
                                             : r.in.count == 64 ? 38
                                             : r.in.count == 4  ? 1
                                                                : 0);
  }
  // The rotation keys switch their own flag and clear the other one.
  EXPECT_EQ(session.Rec()->bSingleRotate, 0);
}

// Repeats one request and lets the stored cut number carry the position, so an error in any single
// step shifts all the lists after it.
TEST_F(RunningSessionRequest, QuadValueStepsThroughSixteenQuadsAndBack) {
  MediaDataRec* rec = session.Rec();
  rec->nImageSupportCH = 64;
  props.bWriteFlag = 1;
  std::vector<std::string> expected;
  // Seventeen steps for sixteen quads: step 9 gives 4 * 9 + 1 = 37 and so 37-40, step 15 gives
  // 61-64, and step 16 must be back at 1-4.
  for (int q = 0; q <= 16; ++q) {
    const int first = q < 16 ? 4 * q + 1 : 1;
    expected.push_back("video_ch: " + std::to_string(first) + " " + std::to_string(first + 1) +
                       " " + std::to_string(first + 2) + " " + std::to_string(first + 3) + "\r\n");
    ASSERT_EQ(Send(Value(-1)).result, 1);
  }
  EXPECT_EQ(SetBodies(), expected);
  EXPECT_EQ(rec->nDevcmdCutMode, 1) << "back at 1-4";
}

// "video_ch: a ... b\r\n" as the device receives a list.
std::string ListBody(int first, int last) {
  std::string body = "video_ch:";
  for (int c = first; c <= last; ++c) body += " " + std::to_string(c);
  return body + "\r\n";
}

// The layout steps whose list depends on the device's size: the key path
// takes the size's own list, the 36chmode path the lists a 36- or
// 64-channel recorder shows, and the rows that turn on a count of 37.
TEST_F(RunningSessionRequest, SizeDependentLayoutsSendTheirExactLists) {
  // Within this test the name hides the fixture's Row(), so the channel table cannot be reached by
  // that name here.
  struct Row {
    const char* what;
    std::string text;
    INT sources;
    INT cut;
    std::string body;  // "" for nothing sent
    INT newCut;
    WORD type = 18;  // of no size of its own: the count alone decides
  };
  // The two paths differ at the end of the range. From 23 with 16 sources the key steps back to
  // end at the last source, 16 - 12 + 1 = 5, and sends 5-16; the value takes the next full block,
  // 13-24. Some steps store a different number for a shifted list: the eight key from 35 stores 36
  // for 9-16 but 37 for 2-9.
  const Row rows[] = {
      {"twelve, 16 sources, from 23", Key(0x7D), 16, 23, ListBody(5, 16), 24},
      {"twelve, 12 sources, from 23", Key(0x7D), 12, 23, ListBody(13, 24), 24},
      {"twelve, 16 sources, from 24", Key(0x7D), 16, 24, ListBody(1, 12), 23},
      {"twelve value, 16 sources, from 23", Value(-23), 16, 23, ListBody(13, 24), 24},
      {"twelve value, from 24", Value(-23), 36, 24, ListBody(25, 36), 25},
      {"thirteen, 16 sources, from 26", Key(0x7E), 16, 26, ListBody(4, 16), 27},
      {"thirteen, 36 sources, from 26", Key(0x7E), 36, 26, ListBody(14, 26), 27},
      {"thirteen value, 16 sources, from 26", Value(-26), 16, 26, ListBody(4, 16), 27},
      {"thirteen value, 36 sources, from 26", Value(-26), 36, 26, ListBody(14, 26), 27},
      {"thirteen, 16 sources, from 27", Key(0x7E), 16, 27, ListBody(1, 13), 26},
      {"eight, 9 sources, from 0", Key(0x7F), 9, 0, ListBody(1, 8), 35},
      {"eight, 9 sources, from 35", Key(0x7F), 9, 35, ListBody(2, 9), 37},
      {"eight, 9 sources, from 37", Key(0x7F), 9, 37, ListBody(1, 8), 35},
      {"eight, 16 sources, from 35", Key(0x7F), 16, 35, ListBody(9, 16), 36},
      {"eight, 8 sources, from 35: nothing", Key(0x7F), 8, 35, "", 35},
      {"six, 8 sources, from 11", Key(0x7C), 8, 11, ListBody(3, 8), 12},
      {"six, 8 sources, from 12", Key(0x7C), 8, 12, ListBody(1, 6), 11},
      {"six, 9 sources, from 11", Key(0x7C), 9, 11, ListBody(4, 9), 13},
      {"six, 12 sources, from 11", Key(0x7C), 12, 11, ListBody(7, 12), 12},
      {"six, 16 sources, from 12", Key(0x7C), 16, 12, ListBody(11, 16), 14},
      {"six, 6 sources, from 11: nothing", Key(0x7C), 6, 11, "", 11},
      {"six value, 16 sources, from 12", Value(-11), 16, 12, ListBody(13, 18), 14},
      {"six value, 8 sources, from 11", Value(-11), 8, 11, ListBody(7, 12), 12},
      {"quad, 6 sources, from 1", Key(0x1A), 6, 1, ListBody(3, 6), 2},
      {"quad, 9 sources, from 2", Key(0x1A), 9, 2, ListBody(6, 9), 4},
      {"quad value, 6 sources, from 1", Value(-1), 6, 1, ListBody(5, 8), 2},
      {"nine, 8 sources", Key(0x19), 8, 0, ListBody(1, 8), 18},
      {"nine, 9 sources", Key(0x19), 9, 0, ListBody(1, 9), 18},
      {"nine value, 8 sources", Value(-18), 8, 0, ListBody(1, 9), 18},
      // A type of the eight- or sixteen-channel lists keeps its rule's list.
      {"nine, eight-channel type with 9 sources", Key(0x19), 9, 0, ListBody(1, 8), 18, 48},
      {"nine, sixteen-channel type with 8 sources", Key(0x19), 8, 0, ListBody(1, 9), 18, 49},
      // A count of 37 decides the step after the first 36 channels.
      {"quad value, 36 sources, from 10", Value(-1), 36, 10, ListBody(1, 4), 1},
      {"quad value, 64 sources, from 10", Value(-1), 64, 10, ListBody(37, 40), 39},
      {"eight value, 36 sources, from 47", Value(-35), 36, 47, ListBody(29, 36), 49},
      {"eight value, 64 sources, from 47", Value(-35), 64, 47, ListBody(33, 40), 48},
      {"eight, 36 sources, from 47", Key(0x7F), 36, 47, ListBody(29, 36), 49},
      {"nine value, 36 sources, from 22", Value(-18), 36, 22, ListBody(1, 9), 18},
      {"nine value, 64 sources, from 22", Value(-18), 64, 22, ListBody(37, 45), 53},
      {"sixteen value, 36 sources, from 29", Value(-28), 36, 29, ListBody(21, 36), 30},
      {"sixteen value, 64 sources, from 29", Value(-28), 64, 29, ListBody(33, 48), 57},
  };
  MediaDataRec* rec = session.Rec();
  // Type 18 leaves a serial key alone in OtherTextsAreNotHandledHere, which sets neither this flag
  // nor bWriteFlag. Here both are set and the same type takes the keys.
  rec->bCallerUrl = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    rec->wWebServer = r.type;
    rec->nImageSupportCH = r.sources;
    rec->nDevcmdCutMode = r.cut;
    props = RequestProps{};
    props.bWriteFlag = 1;
    const size_t before = SetBodies().size();
    const Outcome out = Send(r.text);
    // Rows that send nothing also succeed: a layout that already shows all the sources has no next
    // step, and that is not an error.
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.reply, "0\nOK\n");
    const auto bodies = SetBodies();
    if (r.body.empty()) {
      EXPECT_EQ(bodies.size(), before);
    } else {
      ASSERT_EQ(bodies.size(), before + 1);
      EXPECT_EQ(bodies.back(), r.body);
    }
    // Where nothing is sent the number must stay as it was, for example 35 for the eight key with
    // 8 sources.
    EXPECT_EQ(rec->nDevcmdCutMode, r.newCut);
  }
}

TEST_F(RunningSessionRequest, RefusedKeyRestoresTheCutMode) {
  MediaDataRec* rec = session.Rec();
  // From 1 this key normally moves on to 5-8 and stores 2, so a 1 at the end shows that the step
  // was taken back. Otherwise the next key would skip a quad that was never shown.
  rec->nDevcmdCutMode = 1;
  props.bWriteFlag = 1;
  peer.On("SET_PARAMETER", [](const RtspScriptedPeer::Request& r) {
    return RtspScriptedPeer::Say(RtspScriptedPeer::Reply(451, r.cseq));
  });
  const Outcome out = Send(Key(0x1A));
  EXPECT_NE(out.result, 1);
  EXPECT_EQ(out.length, 0u);
  EXPECT_EQ(rec->nDevcmdCutMode, 1);
}

}  // namespace
