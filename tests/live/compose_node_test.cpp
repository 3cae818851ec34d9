// Compose and audio nodes of a real engine: take, queue, pull and release
// with the overload accounting, the payloads' way back to their pool, and
// the compose slots' decoding buffers. Counts are read by 0 ms polls.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "live/dvr_live.h"
#include "support/mem_pool.h"
#include "tests/live/engine_test_util.h"

namespace {

// The semaphore's count, taken by 0 ms polls and given back.
LONG SemaphoreCount(HANDLE sem) {
  // Each successful wait takes one count, so the number is exact only while no other thread waits
  // on or releases this semaphore.
  LONG n = 0;
  while (WaitForSingleObject(sem, 0) == WAIT_OBJECT_0) ++n;
  // A release by 0 is an invalid call, hence the guard.
  if (n > 0) ReleaseSemaphore(sem, n, nullptr);
  return n;
}

// Serves only as a callback address that can be recognised later; it does nothing when called.
void HostPicture(int32_t, const void*, uintptr_t) {}

class Nodes : public ::testing::Test {
 protected:
  // The seams outlive a single test. They are reset on both sides so that a shortened wait or a
  // forced failure neither enters from an earlier test nor stays behind.
  void SetUp() override { DvrResetApiSeams(); }
  void TearDown() override { DvrResetApiSeams(); }

  // A node of t for channel ch, queued.
  static CompseStreamInfo* Queue(CDVRLive* e, DWORD t, DWORD ch, BYTE paced, INT sub) {
    CompseStreamInfo* n = NewNode(e, t, ch, sub);
    if (n == nullptr) return nullptr;
    // Must be set before the put, which decides by it whether the node counts towards the
    // channel's overload.
    n->bPaced = paced;
    e->PutComposeBuf(t, n);
    return n;
  }
};

// Nodes are handed out in array order as first needed, a node given back
// before any never used, and the pool runs dry only at its count.
TEST(NodePool, TakesTheLastGivenBackThenTheNextNeverUsed) {
  DvrNodePool pool;
  ASSERT_TRUE(pool.MakeNodes(3));
  CompseStreamInfo* a = pool.TakeFree();
  CompseStreamInfo* b = pool.TakeFree();
  EXPECT_EQ(a, &pool.nodes[0]);
  EXPECT_EQ(b, &pool.nodes[1]);
  pool.free.Push(a);
  EXPECT_EQ(pool.TakeFree(), a) << "given back first";
  // The third node is reached only now that the free list is empty again.
  EXPECT_EQ(pool.TakeFree(), &pool.nodes[2]);
  EXPECT_EQ(pool.TakeFree(), nullptr);
  pool.free.Push(b);
  EXPECT_EQ(pool.TakeFree(), b);
  EXPECT_EQ(b->dwChannel, 0u) << "never-used memory is a cleared node";
}

TEST_F(Nodes, ATakeClearsAllButTheCallbacksAndLinks) {
  EnginePtr e = NewEngine(0);
  DvrComposeSlot& slot = e->m_Compose[0];
  CompseStreamInfo* n = e->GetComposeBuf(0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n, &slot.nodes[0]) << "the free list starts in array order";
  EXPECT_EQ(slot.nFree, 499);
  EXPECT_EQ(SemaphoreCount(slot.hFreeSem), 499);
  n->dwChannel = 7;
  n->bPaced = 1;
  memset(n->chHost, 'h', sizeof n->chHost);
  memset(n->chIPConflict, 'c', sizeof n->chIPConflict);
  n->dwDueTick = 99;
  // The callback and its user value are the part that has to survive release and the next take;
  // the fields set above must come back as 0.
  n->Live_GetRawImage = HostPicture;
  n->dwUser = 5;
  e->ReleaseComposeBuf(0, n);
  EXPECT_EQ(slot.nFree, 500);

  CompseStreamInfo* again = e->GetComposeBuf(0);
  ASSERT_EQ(again, n) << "the node released last";
  CompseStreamInfo expected;
  // Clears the padding as well, so the comparison below can cover every byte of the node.
  memset(&expected, 0, sizeof expected);
  expected.Live_GetRawImage = HostPicture;
  expected.dwUser = 5;
  // The links belong to the lists and not to the cleared contents, so they are taken over from the
  // node itself.
  expected.pNext = again->pNext;
  expected.pNextSub = again->pNextSub;
  EXPECT_EQ(memcmp(again, &expected, sizeof expected), 0);
  EXPECT_EQ(again->pNextSub, nullptr) << "cleared by the release";
  e->ReleaseComposeBuf(0, again);
}

TEST_F(Nodes, TheFilledQueueIsFirstInFirstOutAndAnEmptyPullIsNull) {
  EnginePtr e = NewEngine(0);
  DvrComposeSlot& slot = e->m_Compose[2];
  EXPECT_EQ(e->PullComposeBuf(2), nullptr);
  EXPECT_EQ(SemaphoreCount(slot.hFilledSem), 0);
  EXPECT_EQ(slot.nFree, 500) << "an empty pull changes nothing";
  std::vector<CompseStreamInfo*> queued;
  // Each put releases the filled semaphore once, so three nodes leave a count of 3.
  for (DWORD ch : {3u, 7u, 11u}) queued.push_back(Queue(e.get(), 2, ch, 0, 0));
  EXPECT_EQ(SemaphoreCount(slot.hFilledSem), 3);
  for (CompseStreamInfo* n : queued) {
    EXPECT_EQ(e->PullComposeBuf(2), n);
    e->ReleaseComposeBuf(2, n);
  }
  EXPECT_EQ(e->PullComposeBuf(2), nullptr);
  // Both ends must be reset when the queue empties; a tail still pointing at the last node would
  // lead to one already given back.
  EXPECT_EQ(slot.filled.pHead, nullptr);
  EXPECT_EQ(slot.filled.pTail, nullptr);
  EXPECT_EQ(slot.nFree, 500);
}

// The receive thread, all 500 nodes of a thread out, waits for the compose
// thread to give one back, and a stop ends the wait with no node.
TEST_F(Nodes, WithAllNodesOutATakeWaitsForAReleaseAndAStopEndsIt) {
  DvrApiSeams().timings.dwNodeWaitMs = INFINITE;  // only a release or the stop ends it
  EnginePtr e = NewEngine(0);
  DvrComposeSlot& slot = e->m_Compose[1];
  std::vector<CompseStreamInfo*> out;
  for (DWORD i = 0; i < kComposeNodeCount; ++i) {
    out.push_back(e->GetComposeBuf(1));
    ASSERT_NE(out.back(), nullptr) << i;
  }
  EXPECT_EQ(slot.nFree, 0);
  EXPECT_EQ(SemaphoreCount(slot.hFreeSem), 0);

  // The flag is set only after the take has returned, so a false value means that the caller has
  // no result yet.
  auto take = [&](std::atomic<bool>* done) {
    CompseStreamInfo* n = e->GetComposeBuf(1);
    *done = true;
    return n;
  };
  std::atomic<bool> done{false};
  CompseStreamInfo* got = nullptr;
  std::thread taker([&] { got = take(&done); });
  // Holds whether or not the new thread has begun its wait, since the pool is empty.
  EXPECT_FALSE(done.load());
  // With all other nodes out, the waiting take can receive only this one, which is what the
  // comparison after the join relies on.
  e->ReleaseComposeBuf(1, out[17]);
  const bool ended = WaitUntil([&] { return done.load(); });
  if (!ended) SetEvent(e->StopEvent);  // a failing test still joins
  // The join comes before the fatal assertion, because leaving the test with a joinable
  // std::thread would end the process.
  taker.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(got, out[17]);

  std::atomic<bool> stoppedDone{false};
  // Starts as a real node so that the null checked below must have been written by the take.
  CompseStreamInfo* none = out[0];
  std::thread stopped([&] { none = take(&stoppedDone); });
  SetEvent(e->StopEvent);
  stopped.join();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(slot.nFree, 0) << "the stop took nothing";
  out[17] = got;
  // Releases still work after the stop, and the counts return to the full 500.
  for (CompseStreamInfo* n : out) e->ReleaseComposeBuf(1, n);
  EXPECT_EQ(slot.nFree, 500);
  EXPECT_EQ(SemaphoreCount(slot.hFreeSem), 500);
}

TEST_F(Nodes, TheNodeWaitEndsAtItsBound) {
  // With a bound of 0 the 501st take returns at once instead of waiting for a release.
  DvrApiSeams().timings.dwNodeWaitMs = 0;
  EnginePtr e = NewEngine(1);
  std::vector<CompseStreamInfo*> out;
  for (DWORD i = 0; i < kComposeNodeCount; ++i) out.push_back(e->GetComposeBuf(0));
  EXPECT_EQ(e->GetComposeBuf(0), nullptr);
  for (CompseStreamInfo* n : out) e->ReleaseComposeBuf(0, n);
  EXPECT_EQ(e->GetComposeBuf(1), nullptr) << "one compose thread: no pool 1";
}

TEST_F(Nodes, OverloadIsSetAbove60QueuedAndClearedBelow31) {
  struct Case {
    const char* name;
    BYTE paced;
    INT sub;
    INT layout;
    bool counts;
  };
  // Each later case differs from the first in a single field, so each shows on its own that the
  // put leaves the channel uncounted.
  for (const Case& c :
       {Case{"paced main picture", 1, 0, 0, true}, Case{"a layout channel", 1, 0, 11, false},
        Case{"sub-channel 3", 1, 3, 0, false}, Case{"not paced", 0, 0, 0, false}}) {
    SCOPED_TRACE(c.name);
    EnginePtr e = NewEngine(0);
    // Rows count from 0 and channels from 1. With four compose threads, channel 5 wraps round to
    // thread 0, the same as channel 1.
    DvrChannelRow& row = e->m_Channel[4];  // channel 5, thread 0
    row.m_nDevcmdCutMode = c.layout;
    std::vector<CompseStreamInfo*> queued;
    for (int i = 1; i <= 61; ++i) {
      queued.push_back(Queue(e.get(), 0, 5, c.paced, c.sub));
      ASSERT_NE(queued.back(), nullptr);
      // The 60th node leaves the flag off and the 61st sets it.
      EXPECT_EQ(row.bOverload, c.counts && i == 61 ? 1 : 0) << i;
    }
    EXPECT_EQ(row.nQueued[0], c.counts ? 61 : 0);
    EXPECT_EQ(e->m_Channel[0].nQueued[0], 0) << "another channel of the thread";
    // left is the count after the pull. The flag holds from 60 down to 31 and falls at 30, so a
    // queue hovering around one limit does not switch it back and forth.
    for (int left = 60; left >= 0; --left) {
      CompseStreamInfo* n = e->PullComposeBuf(0);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(row.nQueued[0], c.counts ? left : 0);
      EXPECT_EQ(row.bOverload, c.counts && left >= 31 ? 1 : 0) << left;
      e->ReleaseComposeBuf(0, n);
    }
  }
}

// A layout request between put and pull: the pull undoes what the put
// counted, so the channel is read again; a count a reset zeroed stays 0.
TEST_F(Nodes, APullUndoesWhatThePutCounted) {
  EnginePtr e = NewEngine(0);
  DvrChannelRow& row = e->m_Channel[0];
  for (int i = 0; i < 61; ++i) ASSERT_NE(Queue(e.get(), 0, 1, 1, 0), nullptr);
  ASSERT_EQ(row.bOverload, 1);
  // A put made now would not be counted. A pull that judged by the current layout would therefore
  // leave the count at 61 and the flag set.
  row.m_nDevcmdCutMode = 11;
  for (int i = 0; i < 61; ++i) e->ReleaseComposeBuf(0, e->PullComposeBuf(0));
  EXPECT_EQ(row.nQueued[0], 0);
  EXPECT_EQ(row.bOverload, 0);

  row.m_nDevcmdCutMode = 0;
  ASSERT_NE(Queue(e.get(), 0, 1, 1, 0), nullptr);
  // Stands for a reset that happens while a counted node is still queued.
  row.nQueued[0] = 0;
  e->ReleaseComposeBuf(0, e->PullComposeBuf(0));
  EXPECT_EQ(row.nQueued[0], 0) << "never below 0";
}

TEST_F(Nodes, RemovingAChannelsAudioFreesItsNodesAndKeepsTheOthersInOrder) {
  EnginePtr e = NewEngine(0);
  DvrAudioPool& pool = e->m_AudioPool;
  CompseStreamInfo* first = e->GetAudioComposeBuf();
  ASSERT_NE(first, nullptr);
  BYTE* data = e->AudioNodeData(first);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(e->AudioNodeData(first), data) << "made once";
  // Given back and then taken first by the loop below, which lets the test check that its buffer
  // is still attached.
  e->ReleaseAudioComposeBuf(first);
  std::vector<CompseStreamInfo*> queued;
  // The two nodes of channel 2 lie next to each other in the middle, so removing them has to join
  // the first node to the last.
  for (DWORD ch : {1u, 2u, 2u, 3u}) {
    CompseStreamInfo* n = e->GetAudioComposeBuf();
    ASSERT_NE(n, nullptr);
    n->dwChannel = ch;
    e->PutAudioComposeBuf(n);
    queued.push_back(n);
  }
  EXPECT_EQ(queued[0], first);
  EXPECT_EQ(first->pbAudioData, data) << "an audio node keeps its buffer";
  EXPECT_EQ(pool.nFree, 6);
  EXPECT_EQ(pool.nUsed, 4);
  EXPECT_EQ(SemaphoreCount(pool.hFreeSem), 6);

  EXPECT_EQ(e->RemoveAudioComposeBufOfCh(2), 2);
  EXPECT_EQ(pool.nFree, 8);
  EXPECT_EQ(pool.nUsed, 2);
  EXPECT_EQ(SemaphoreCount(pool.hFreeSem), 8) << "released once per node";
  // The filled count must drop with the list, or a later pull would pass the semaphore and find no
  // node.
  EXPECT_EQ(SemaphoreCount(pool.hFilledSem), 2);
  EXPECT_EQ(e->PullAudioComposeBuf(), queued[0]);
  EXPECT_EQ(e->PullAudioComposeBuf(), queued[3]);
  EXPECT_EQ(e->PullAudioComposeBuf(), nullptr);
  EXPECT_EQ(e->RemoveAudioComposeBufOfCh(2), 0);
  e->ReleaseAudioComposeBuf(queued[0]);
  e->ReleaseAudioComposeBuf(queued[3]);
  EXPECT_EQ(pool.nFree, 10);
  EXPECT_EQ(pool.nUsed, 0);
}

// A decode worker releases the node of any compose thread through its
// nThreadNo; the payload goes back to that thread's pool.
TEST_F(Nodes, PayloadsGoBackToThePoolOfTheNodesThread) {
  EnginePtr e = NewEngine(0);
  CMemPool* pool = e->ComposePool(2);
  ASSERT_NE(pool, nullptr);
  CompseStreamInfo* video = e->GetComposeBuf(2);
  video->nThreadNo = 2;
  // Tells the release which payload to give back: 1 for pbImageData, 0 for pbAudioData as in the
  // second half.
  video->bMediaType = 1;
  BYTE* big = pool->GetMemory(800 * 1024, 0);  // the class's one block
  video->pbImageData = big;

  // Named with the wrong thread on purpose. The refusal has to leave the payload and both pools'
  // counts alone, so that the correct release can still follow.
  e->ReleaseComposeBuf(1, video);
  EXPECT_EQ(video->pbImageData, big) << "a node of another pool is refused";
  EXPECT_EQ(e->m_Compose[1].nFree, 500);
  EXPECT_EQ(e->m_Compose[2].nFree, 499);

  e->ReleaseComposeBuf(video->nThreadNo, video);
  EXPECT_EQ(video->pbImageData, nullptr);
  EXPECT_EQ(e->m_Compose[2].nFree, 500);
  // The size class has a single block, so receiving the same address proves that the release
  // returned it.
  BYTE* again = pool->GetMemory(800 * 1024, 0);
  EXPECT_EQ(again, big) << "the block came back";
  pool->ReleaseMemory(again);

  CompseStreamInfo* audio = e->GetComposeBuf(2);
  audio->nThreadNo = 2;
  audio->bMediaType = 0;
  BYTE* samples = pool->GetMemory(5000, 0);
  audio->pbAudioData = samples;
  e->ReleaseComposeBuf(2, audio);
  EXPECT_EQ(audio->pbAudioData, nullptr);
  again = pool->GetMemory(5000, 0);
  EXPECT_EQ(again, samples);
  pool->ReleaseMemory(again);
}

class Buffers : public Nodes {};

TEST_F(Buffers, EachBelongsToTheServingComposeThreadsSlot) {
  using Getter = BYTE* (CDVRLive::*)(DWORD);
  struct Kind {
    const char* name;
    Getter get;
    size_t bytes;
  };
  // The sizes are the least number of bytes each buffer must hold; the checks below accept a
  // larger block.
  const Kind kinds[] = {{"picture", &CDVRLive::GetImageBuffer, 82944000},
                        {"resize output", &CDVRLive::GetImageWorkBuffer, 82944000},
                        {"audio", &CDVRLive::GetAudioBuffer, 8192}};
  // Four compose threads here and one in the next engine. Channels go round the slots, so 1 and 5
  // share one, 4 and 8 another.
  EnginePtr four = NewEngine(0);
  EnginePtr one = NewEngine(1);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    CDVRLive* e = four.get();
    BYTE* b1 = (e->*k.get)(1);
    BYTE* b4 = (e->*k.get)(4);
    ASSERT_NE(b1, nullptr);
    ASSERT_NE(b4, nullptr);
    EXPECT_EQ((e->*k.get)(8), b4) << "channels 4 and 8 share a slot";
    EXPECT_EQ((e->*k.get)(5), b1);
    EXPECT_NE(b1, b4);
    EXPECT_NE((e->*k.get)(2), b1);
    // Channels run from 1 to 32; the values just outside give null and not a neighbour's buffer.
    EXPECT_EQ((e->*k.get)(0), nullptr);
    EXPECT_EQ((e->*k.get)(33), nullptr);
    EXPECT_GE(malloc_usable_size(b1), k.bytes);
    b1[k.bytes - 1] = 1;  // the sanitizer would see a shorter block
    for (DWORD ch = 2; ch <= kDvrChannelCount; ++ch) {
      EXPECT_EQ((one.get()->*k.get)(ch), (one.get()->*k.get)(1)) << ch;
    }
  }
  // The writes above went to the other engine, so this buffer is still as it was allocated.
  BYTE* picture = one->GetImageBuffer(3);
  for (size_t at : {size_t{0}, size_t{4096}, size_t{33177599}, size_t{82943999}}) {
    EXPECT_EQ(picture[at], 0) << "zeroed at " << at;
  }
}

TEST_F(Buffers, AFailedAllocationIsTriedAgainAtTheNextRequest) {
  std::atomic<bool> failing{true};
  // The seam reads the flag by reference, so clearing it later lets allocations succeed without
  // installing another seam.
  DvrApiSeams().fail = [&failing](DvrPart p) { return p == DvrPart::kBuffer && failing; };
  EnginePtr e = NewEngine(0);
  // Buffers are made at the first request, so the engine itself comes up although every buffer
  // allocation fails.
  ASSERT_TRUE(e->Made());
  EXPECT_EQ(e->GetImageBuffer(1), nullptr);
  EXPECT_EQ(e->GetImageWorkBuffer(1), nullptr);
  EXPECT_EQ(e->GetAudioBuffer(1), nullptr);
  CompseStreamInfo* audio = e->GetAudioComposeBuf();
  // The node is still good without its buffer: it stays out, and the same node gets one on the
  // second attempt.
  EXPECT_EQ(e->AudioNodeData(audio), nullptr);
  failing = false;
  EXPECT_NE(e->GetImageBuffer(1), nullptr);
  EXPECT_NE(e->GetImageWorkBuffer(1), nullptr);
  EXPECT_NE(e->GetAudioBuffer(1), nullptr);
  EXPECT_NE(e->AudioNodeData(audio), nullptr);
  e->ReleaseAudioComposeBuf(audio);
}

}  // namespace
