// Sub-channel rotation on the platform's time hook: the SET_PARAMETER bodies
// the scripted RTSP peer receives, step by step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/device/rtsp_session.h"
#include "tests/peers/rtsp_peer.h"

namespace {

// One H264 video track and no audio, so a session opened on it has a single stream to set up.
const char kSdpVideo[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=capture\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook is set before the session exists, so that Open already runs on hooked time and the
    // stopwatches move only when a test advances it.
    PlatTimeHookSet(5000000, 0);
    peer.SetSdp(kSdpVideo);
    rtsp_session::Setup setup;
    setup.streamMode = 0;
    session.reset(new rtsp_session::Session(setup));
    // A fatal failure here makes gtest skip the test body, so the tests can use the record without
    // checking that the session opened. TearDown still runs.
    ASSERT_TRUE(session->Open(peer.Url("/live")));
    MediaDataRec* rec = session->Rec();
    snprintf(rec->chHost, sizeof rec->chHost, "10.0.0.9");
    rec->dwWebPort = 80;
  }
  void TearDown() override {
    // The session goes first, while the time hook and the peer it talks to are still in place.
    session.reset();
    PlatTimeHookClear();
  }
  // Advances the hooked time, then runs the sequence once and gives back its result. A result of 1
  // does not mean that a request went out: the sequence also returns 1 when it starts a stopwatch
  // or a step is not due.
  INT Step(DWORD seconds) {
    PlatTimeHookAdvance(seconds * 1000ull);
    return session->Reader().SequenceProcess(session->Holder());
  }
  // The bodies of the SET_PARAMETER requests the peer received.
  std::vector<std::string> Bodies() {
    // The list holds the bodies since the peer started, oldest first. Callers that need one step's
    // body therefore keep a count of those already seen and wait for the peer before reading.
    std::vector<std::string> out;
    for (const RtspScriptedPeer::Request& r : peer.Requests()) {
      if (r.method == "SET_PARAMETER") out.push_back(r.body);
    }
    return out;
  }
  RtspScriptedPeer peer;
  std::unique_ptr<rtsp_session::Session> session;
};

TEST_F(Rotation, GroupStepsFollowTheirLayout) {
  struct Case {
    INT sources;
    INT start;
    std::vector<std::pair<std::string, INT>> steps;  // list sent, code after
  };
  // Codes 1, 2, 3 and 5 stand for channels 1-4, 5-8, 9-12 and 13-16. With 9 sources the second
  // step slides back to 6-9 under its own code 4, so the list stays four long and overlaps the one
  // before. Codes 11, 12, 14 and 15 step through 24 sources in sixes. Code 10 is the last group
  // for 36 sources and wraps to 1, but for 64 sources it goes on to 37-40.
  const std::vector<Case> cases = {
      {16, 1, {{"5 6 7 8", 2}, {"9 10 11 12", 3}, {"13 14 15 16", 5}, {"1 2 3 4", 1}}},
      {8, 1, {{"5 6 7 8", 2}, {"1 2 3 4", 1}}},
      {9, 1, {{"5 6 7 8", 2}, {"6 7 8 9", 4}, {"1 2 3 4", 1}}},
      {12, 1, {{"5 6 7 8", 2}, {"9 10 11 12", 3}, {"1 2 3 4", 1}}},
      {24,
       11,
       {{"7 8 9 10 11 12", 12},
        {"13 14 15 16 17 18", 14},
        {"19 20 21 22 23 24", 15},
        {"1 2 3 4 5 6", 11}}},
      {6, 1, {{"3 4 5 6", 2}, {"1 2 3 4", 1}}},
      {36, 10, {{"1 2 3 4", 1}}},
      {64, 10, {{"37 38 39 40", 39}, {"41 42 43 44", 40}}},
      {64, 45, {{"1 2 3 4", 1}}},
  };
  MediaDataRec* rec = session->Rec();
  rec->bGroupRotate = 1;
  rec->dwGroupRotatePeriod = 3;
  // Later counts are relative to this one, so requests sent before the loop do not matter.
  size_t seen = Bodies().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sources);
    rec->nImageSupportCH = c.sources;
    rec->nDevcmdCutMode = c.start;
    // A fresh stopwatch per row. Without it the time left over from the row before could make the
    // first call due at once.
    rec->swGroupRotate = Stopwatch{};
    EXPECT_EQ(session->Reader().SequenceProcess(session->Holder()), 1);  // starts the stopwatch
    EXPECT_EQ(Step(2), 1);                                               // not due yet
    for (const auto& step : c.steps) {
      EXPECT_EQ(Step(3), 1);
      EXPECT_EQ(rec->nDevcmdCutMode, step.second);
      ASSERT_TRUE(peer.WaitFor("SET_PARAMETER", static_cast<int>(seen + 1), 3000));
      const std::vector<std::string> bodies = Bodies();
      // An exact count, so it also proves that the starting call and the early Step(2) of this row
      // sent nothing.
      ASSERT_EQ(bodies.size(), seen + 1);
      EXPECT_NE(bodies.back().find("video_ch: " + step.first), std::string::npos) << bodies.back();
      ++seen;
    }
  }
  // A code outside its layout's transitions sends nothing.
  rec->nImageSupportCH = 16;
  // Code 4 is a valid step for 9 sources but not for 16, whose codes are 1, 2, 3 and 5. The
  // stopwatch is still running from the last row, so the step is due and the 0 comes from the
  // code, not from the period.
  rec->nDevcmdCutMode = 4;
  EXPECT_EQ(Step(3), 0);
  EXPECT_EQ(rec->nDevcmdCutMode, 4);
}

TEST_F(Rotation, SingleStepsWrapAtTheLimitAndNeedNoCutMode) {
  MediaDataRec* rec = session->Rec();
  rec->bSingleRotate = 1;
  rec->dwSingleRotatePeriod = 2;
  rec->nImageSupportCH = 4;
  // One below the limit of 4 sources: the first step gives channel 4, the second wraps to 1.
  rec->dwRotateChannel = 3;
  rec->bVideoSource = 2;
  EXPECT_EQ(session->Reader().SequenceProcess(session->Holder()), 1);
  // Two seconds against a period of 2: a step is due when the elapsed time equals the period.
  EXPECT_EQ(Step(2), 1);
  EXPECT_EQ(rec->dwRotateChannel, 4u);
  EXPECT_EQ(Step(2), 1);
  EXPECT_EQ(rec->dwRotateChannel, 1u);
  ASSERT_TRUE(peer.WaitFor("SET_PARAMETER", 2, 3000));
  std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("video_ch: 4"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("video_source: RECORD"), std::string::npos);
  EXPECT_NE(bodies[1].find("video_ch: 1"), std::string::npos);
  // The OEM names send no source line.
  snprintf(rec->chOEMName, sizeof rec->chOEMName, "KES355");
  EXPECT_EQ(Step(2), 1);
  ASSERT_TRUE(peer.WaitFor("SET_PARAMETER", 3, 3000));
  bodies = Bodies();
  EXPECT_EQ(bodies[2].find("video_source"), std::string::npos) << bodies[2];
  // A layout without a limit sends the channel again.
  rec->nImageSupportCH = 2;
  EXPECT_EQ(Step(2), 1);
  EXPECT_EQ(rec->dwRotateChannel, 2u);
  // With a cut mode set nothing goes out.
  rec->nDevcmdCutMode = 1;
  EXPECT_EQ(Step(2), 0);
  EXPECT_EQ(rec->dwRotateChannel, 2u);
}

}  // namespace

namespace {

// Before the first notify of the connection the client waits for the reply,
// so a refusal is seen: the group step comes again with the same list, the
// single step moves on.
TEST_F(Rotation, ARefusedStepRestoresTheCutMode) {
  peer.On("SET_PARAMETER", [](const RtspScriptedPeer::Request& r) {
    RtspScriptedPeer::Action a;
    // The reply carries the request's own CSeq, which is how an RTSP client matches a reply to its
    // request.
    a.chunks.push_back(RtspScriptedPeer::Reply(451, r.cseq, "", ""));
    return a;
  });
  MediaDataRec* rec = session->Rec();
  rec->nImageSupportCH = 16;
  rec->bGroupRotate = 1;
  rec->dwGroupRotatePeriod = 1;
  // From code 2 the next list is 9-12 and the next code 3. The refusal puts the code back to 2, so
  // the second step builds the same list.
  rec->nDevcmdCutMode = 2;
  EXPECT_EQ(session->Reader().SequenceProcess(session->Holder()), 1);
  EXPECT_NE(Step(1), 1);
  EXPECT_EQ(rec->nDevcmdCutMode, 2);
  EXPECT_NE(Step(1), 1);
  EXPECT_EQ(rec->nDevcmdCutMode, 2);
  // No wait is needed here: each step has already had its reply, so the peer has recorded the
  // request.
  std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("video_ch: 9 10 11 12"), std::string::npos) << bodies[0];
  EXPECT_EQ(bodies[1], bodies[0]);

  rec->bGroupRotate = 0;
  // The cut mode has to be 0 as well, since a single step sends nothing while one is set.
  rec->nDevcmdCutMode = 0;
  rec->bSingleRotate = 1;
  rec->dwSingleRotatePeriod = 1;
  rec->dwRotateChannel = 1;
  EXPECT_EQ(session->Reader().SequenceProcess(session->Holder()), 1);
  EXPECT_NE(Step(1), 1);
  EXPECT_NE(Step(1), 1);
  // Two refused steps still took the channel from 1 to 3, unlike the group code, which was
  // restored.
  EXPECT_EQ(rec->dwRotateChannel, 3u);
  EXPECT_EQ(rec->nDevcmdCutMode, 0);
  bodies = Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(bodies[2].find("video_ch: 2"), std::string::npos);
  EXPECT_NE(bodies[3].find("video_ch: 3"), std::string::npos);
}

}  // namespace

namespace {

// The single step's limit by the first rule that matches, device type before
// source count within a rule, the rules in their order.
TEST_F(Rotation, SingleStepLimitsByTheirRules) {
  struct Case {
    WORD type;
    INT sources;
    DWORD limit;
  };
  // Type 52 with 64 sources gives 16, so the type wins over the count there. Type 40 gives 8 with
  // 1 source but 12 with 12 sources, so the rule for 12 sources is tried before the one that gives
  // type 40 its 8.
  const std::vector<Case> cases = {
      {39, 1, 16}, {47, 1, 16}, {52, 64, 16}, {0, 16, 16}, {40, 12, 12}, {0, 12, 12},
      {0, 9, 9},   {40, 1, 8},  {46, 4, 8},   {53, 1, 8},  {0, 8, 8},    {0, 6, 6},
      {61, 36, 4}, {45, 1, 4},  {70, 1, 4},   {78, 1, 4},  {88, 1, 4},   {93, 1, 4},
      {96, 64, 4}, {0, 4, 4},   {0, 36, 36},  {0, 64, 64},
  };
  MediaDataRec* rec = session->Rec();
  rec->bSingleRotate = 1;
  rec->dwSingleRotatePeriod = 1;
  size_t seen = Bodies().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.sources));
    rec->wWebServer = c.type;
    rec->nImageSupportCH = c.sources;
    // Starting one below the limit needs just two steps to show both the limit and the wrap: for
    // 16 the channel goes 15, 16, 1.
    rec->dwRotateChannel = c.limit - 1;
    rec->swSingleRotate = Stopwatch{};
    EXPECT_EQ(session->Reader().SequenceProcess(session->Holder()), 1);
    for (DWORD next : {c.limit, DWORD{1}}) {
      EXPECT_EQ(Step(1), 1);
      EXPECT_EQ(rec->dwRotateChannel, next);
      ASSERT_TRUE(peer.WaitFor("SET_PARAMETER", static_cast<int>(seen + 1), 3000));
      const std::vector<std::string> bodies = Bodies();
      ASSERT_EQ(bodies.size(), seen + 1);
      // The line end belongs to the match: without it "video_ch: 1" would also be found in
      // "video_ch: 16".
      EXPECT_NE(bodies.back().find("video_ch: " + std::to_string(next) + "\r\n"), std::string::npos)
          << bodies.back();
      ++seen;
    }
  }
}

}  // namespace
