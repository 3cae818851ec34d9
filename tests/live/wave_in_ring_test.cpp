// The capture object's u-law ring without a device: the producer's and the
// consumer's steps, and a bounded two-thread run (meant for TSan as well).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "live/stream/audio_codec.h"
#include "live/wave_in_capture.h"

namespace {

// Samples whose u-law codes spell `tag` (codes below 0x7F round-trip).
std::vector<SHORT> Tagged(int tag, size_t count) {
  std::vector<SHORT> s(count);
  for (size_t i = 0; i < count; ++i) {
    int code = i % 3 == 0 ? tag % 100 : (i % 3 == 1 ? (tag / 100) % 100 : (tag / 10000) % 100);
    s[i] = static_cast<SHORT>(UlawDecodeSample(static_cast<uint8_t>(code)));
  }
  return s;
}

std::vector<BYTE> Encoded(const std::vector<SHORT>& samples) {
  std::vector<BYTE> out(samples.size());
  int32_t n = 0;
  UlawEncode(samples.data(), static_cast<int32_t>(samples.size()), out.data(), &n);
  return out;
}

TEST(WaveInRing, ConsumerTakesOneChunkPerCallAndLengthZeroWhenEmpty) {
  CWaveInCapture capture;
  std::vector<BYTE> frame(kWaveInBufferBytes, 0xEE);
  DWORD len = 77;
  EXPECT_EQ(0, capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(std::vector<BYTE>(kWaveInBufferBytes, 0xEE), frame);

  std::vector<SHORT> a = Tagged(11, 1000), b = Tagged(22, 600);
  ASSERT_TRUE(capture.PutRecording(a.data(), static_cast<DWORD>(a.size())));
  ASSERT_TRUE(capture.PutRecording(b.data(), static_cast<DWORD>(b.size())));

  EXPECT_EQ(1, capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len));
  ASSERT_EQ(1000u, len);
  EXPECT_EQ(Encoded(a), std::vector<BYTE>(frame.begin(), frame.begin() + len));
  EXPECT_EQ(1, capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len));
  ASSERT_EQ(600u, len);
  EXPECT_EQ(Encoded(b), std::vector<BYTE>(frame.begin(), frame.begin() + len));
  EXPECT_EQ(0, capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len));
  EXPECT_EQ(0u, len);

  // A smaller frame buffer gets only what fits, and the slot is still used up.
  ASSERT_TRUE(capture.PutRecording(a.data(), static_cast<DWORD>(a.size())));
  std::vector<BYTE> small(101, 0xEE);
  EXPECT_EQ(1, capture.TakeChunk(small.data(), 100, &len));
  EXPECT_EQ(100u, len);
  EXPECT_EQ(Encoded(a)[99], small[99]);
  EXPECT_EQ(0xEE, small[100]);
  EXPECT_EQ(0, capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len));

  // The ring's own frame buffer is the receive thread's target.
  AudioOutDataRec* ring = capture.Ring();
  ASSERT_NE(nullptr, ring);
  ASSERT_TRUE(capture.PutRecording(b.data(), static_cast<DWORD>(b.size())));
  EXPECT_EQ(1, capture.TakeChunk(ring->baStrmFrameBuff, sizeof(ring->baStrmFrameBuff),
                                 &ring->dwStrmFrameLen));
  EXPECT_EQ(600u, ring->dwStrmFrameLen);
}

TEST(WaveInRing, FiveSlotsThenRecordingsAreDroppedUntilOneIsReleased) {
  CWaveInCapture capture;
  for (int i = 0; i < 5; ++i) {
    std::vector<SHORT> s = Tagged(i, 1000);
    EXPECT_TRUE(capture.PutRecording(s.data(), 1000)) << i;
  }
  std::vector<SHORT> dropped = Tagged(5, 1000);
  EXPECT_FALSE(capture.PutRecording(dropped.data(), 1000));
  EXPECT_EQ(0, capture.AcquireFreeSlot());

  std::vector<BYTE> frame(kWaveInBufferBytes);
  DWORD len = 0;
  ASSERT_EQ(1, capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len));
  EXPECT_EQ(Encoded(Tagged(0, 1000)), std::vector<BYTE>(frame.begin(), frame.begin() + len));
  std::vector<SHORT> later = Tagged(6, 1000);
  EXPECT_TRUE(capture.PutRecording(later.data(), 1000));

  // The ring wraps: 1..4, then 6; the dropped 5 never appears.
  for (int expected : {1, 2, 3, 4, 6}) {
    ASSERT_EQ(1, capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len)) << expected;
    EXPECT_EQ(Encoded(Tagged(expected, 1000)),
              std::vector<BYTE>(frame.begin(), frame.begin() + len));
  }
  EXPECT_EQ(0, capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len));
  // Six chunks through five slots: both sides are at slot 1.
  EXPECT_EQ(1u, capture.Ring()->dwWriteIndex);
  EXPECT_EQ(1u, capture.Ring()->dwReadIndex);
}

TEST(WaveInRing, ProducerAndConsumerThreadsNeverShareASlot) {
  // Each chunk carries its sequence number in every sample; a slot handed to
  // both sides at once, or twice to one, shows as a torn or repeated chunk.
  CWaveInCapture capture;
  constexpr int kChunks = 3000;
  constexpr size_t kSamples = 240;
  std::atomic<bool> failed{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // guard

  std::thread producer([&] {
    for (int seq = 0; seq < kChunks && !failed; ++seq) {
      std::vector<SHORT> s = Tagged(seq, kSamples);
      while (!capture.PutRecording(s.data(), kSamples)) {
        if (std::chrono::steady_clock::now() > deadline) {
          failed = true;
          return;
        }
      }
    }
  });
  std::vector<BYTE> frame(kWaveInBufferBytes);
  int next = 0;
  while (next < kChunks && !failed) {
    DWORD len = 0;
    if (capture.TakeChunk(frame.data(), kWaveInBufferBytes, &len) == 0) {
      if (std::chrono::steady_clock::now() > deadline) failed = true;
      std::this_thread::yield();
      continue;
    }
    std::vector<BYTE> want = Encoded(Tagged(next, kSamples));
    if (len != kSamples || !std::equal(want.begin(), want.end(), frame.begin())) {
      ADD_FAILURE() << "chunk " << next << " arrived wrong";
      failed = true;
      break;
    }
    ++next;
  }
  producer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(kChunks, next);
}

}  // namespace
