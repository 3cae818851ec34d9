// What the sample host keeps of a channel from its callbacks: the frames it
// counts, the pictures it copies (at most every 200 ms, from any number of
// the engine's threads) and the events it remembers.
#include "host/channel_monitor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tests/host/host_test_util.h"

namespace {

BitsInfoRec Bits(uint8_t codec, uint32_t kind, uint32_t length) {
  BitsInfoRec r;
  memset(&r, 0, sizeof r);
  r.bCodec = codec;
  r.dwFrameKind = kind;
  r.dwDataLen = length;
  return r;
}

TEST(ChannelMonitor, CompressedFramesAreCountedAndAudioTold) {
  struct Row {
    const char* what;
    uint8_t codec;
    uint32_t kind;
    bool video, key;
  };
  const Row rows[] = {
      {"H.264 key frame", 8, 0x1001, true, true},  {"H.264 other", 8, 0x1002, true, false},
      {"H.265 key frame", 12, 0x1001, true, true}, {"MJPEG", 2, 0, true, false},
      {"MPEG-4", 1, 0x1002, true, false},          {"u-law", 6, 0x8001, false, false},
      {"IMA ADPCM", 3, 0x8000, false, false},      {"AMR-NB", 0xFF, 0, false, false},
      {"16-bit PCM", 7, 0, false, false},
  };
  CChannelMonitor m(false);
  uint64_t frames = 0, keys = 0, bytes = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const BitsInfoRec rec = Bits(r.codec, r.kind, 100 + r.codec);
    EXPECT_EQ(HostIsAudioBits(rec), !r.video);
    m.OnBits(rec);
    frames += r.video;
    keys += r.key;
    bytes += rec.dwDataLen;
  }
  const CChannelCounts c = m.Counts();
  EXPECT_EQ(c.frames, frames);
  EXPECT_EQ(c.keyFrames, keys);
  EXPECT_EQ(c.bytes, bytes) << "audio counts in the bit rate";
}

TEST(ChannelMonitor, CompressedPictureRecordsCountForCallerUrlChannelsOnly) {
  std::vector<uint8_t> data(500);
  RawImageRec rec = PictureRecord(data, kHostBgr, 320, 240);
  rec.bCompressed = 1;
  rec.dwStreamLen = 500;
  rec.dwFrameKind = 0x1001;
  CChannelMonitor url(true), device(false);
  url.OnImage(rec, 0);
  device.OnImage(rec, 0);
  EXPECT_EQ(url.Counts().frames, 1u);
  EXPECT_EQ(url.Counts().keyFrames, 1u);
  EXPECT_EQ(url.Counts().bytes, 500u);
  EXPECT_EQ(url.Counts().pictures, 0u);
  EXPECT_EQ(device.Counts().frames, 0u) << "its compressed frames are counted as such";
  CRawPicture pic;
  EXPECT_FALSE(url.LatestPicture(&pic)) << "no tile for an undecoded frame";
}

TEST(ChannelMonitor, PicturesAreCopiedAtMostEvery200Ms) {
  CChannelMonitor m(false);
  CRawPicture pic;
  EXPECT_FALSE(m.LatestPicture(&pic));
  std::vector<uint8_t> data(4 * 2 * 3);
  struct Step {
    int64_t ms;
    uint8_t fill;
    uint8_t kept;  // the latest picture's bytes afterwards
  };
  const Step steps[] = {{1000, 1, 1}, {1100, 2, 1}, {1199, 3, 1}, {1200, 4, 4}, {1500, 5, 5}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ms);
    std::fill(data.begin(), data.end(), s.fill);
    m.OnImage(PictureRecord(data, kHostBgr, 4, 2), s.ms);
    ASSERT_TRUE(m.LatestPicture(&pic));
    EXPECT_EQ(pic.bytes, std::vector<uint8_t>(data.size(), s.kept));
  }
  EXPECT_EQ(m.Counts().pictures, 5u) << "every picture counts";
  EXPECT_EQ(m.Counts().width, 4u);
  // A picture the host cannot read is counted and keeps the last copy.
  std::vector<uint8_t> other(16, 9);
  RawImageRec bad = PictureRecord(other, kHostBgr, 4, 2);
  bad.bColorSpace = 2;
  m.OnImage(bad, 5000);
  ASSERT_TRUE(m.LatestPicture(&pic));
  EXPECT_EQ(pic.bytes[0], 5);
  // The network test's report (no picture) is not one.
  RawImageRec report = PictureRecord(other, kHostBgr, 0, 0);
  report.pImage = nullptr;
  m.OnImage(report, 9000);
  EXPECT_EQ(m.Counts().pictures, 6u);
}

TEST(ChannelMonitor, PicturesFromManyThreadsStayWhole) {
  CChannelMonitor m(false);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      std::vector<uint8_t> data(64 * 48 * 3, static_cast<uint8_t>(t + 1));
      for (int i = 0; i < kEach; ++i) m.OnImage(PictureRecord(data, kHostBgr, 64, 48), i * 250);
    });
  }
  CRawPicture pic;
  for (int i = 0; i < 200; ++i) {
    if (!m.LatestPicture(&pic)) continue;
    ASSERT_EQ(pic.bytes.size(), 64u * 48 * 3);
    for (uint8_t b : pic.bytes) ASSERT_EQ(b, pic.bytes[0]) << "one picture, not a mix";
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(m.Counts().pictures, uint64_t(kThreads * kEach));
}

TEST(ChannelMonitor, TheLastEventIsKept) {
  CChannelMonitor m(false);
  EXPECT_FALSE(m.Counts().hasEvent);
  m.OnEvent(ZUL_CALL_TIMEOUT5S, 3);
  m.OnEvent(ZUL_CALL_DISCONNECT, 7);
  const CChannelCounts c = m.Counts();
  EXPECT_TRUE(c.hasEvent);
  EXPECT_EQ(c.lastEvent, ZUL_CALL_DISCONNECT);
  EXPECT_EQ(c.eventSecond, 7);
}

}  // namespace
