// The engine's waits and the points where the engine's tests reach into it.
// Production uses the defaults; each engine copies the record in force when
// it is made. Not part of the public interface.
#pragma once

#include <functional>

#include "platform/win_types.h"

class CDVRLive;

struct DvrLiveTimings {
  DWORD dwThreadEndMs = 15000;     // StopThreads: how long each thread is given to end
  DWORD dwListLockMs = 50000;      // Run's and the receive thread's list-lock wait
  DWORD dwChannelResetMs = 30000;  // a compose thread's channel reset
  DWORD dwNodeWaitMs = 30000;      // the receive thread's wait for a free compose node
  DWORD dwWorkerPollMs = 20;       // a dispatcher's look for an idle decode worker
};

enum class DvrThread { kReceive, kCompose, kAudioCompose, kWorker };

// The delivery operations that hand a node to the host.
enum class DvrDelivery { kBitsImage, kBitsAudio, kRawImage, kRawAudio };

struct CompseStreamInfo;

// One delivery as an engine thread makes it.
struct DvrDeliveryCall {
  DvrDelivery kind;
  DvrThread thread;  // the calling thread
  int index;         // compose thread or worker number, else 0
  CompseStreamInfo* node;
};

// The parts of an engine a test can make fail.
enum class DvrPart { kEvent, kSemaphore, kPool, kBuffer };

struct DvrLiveSeams {
  DvrLiveTimings timings;
  // Runs on an engine thread as it starts and wherever it would call the
  // host (index: compose thread or worker number, else 0). A test holds the
  // thread here as a stuck callback would; false at the start ends the
  // thread as a failed wait does, elsewhere it skips that call.
  std::function<bool(CDVRLive* engine, DvrThread thread, int index)> hold;
  // Sees every delivery (after the hold point, with no engine lock held);
  // a test holds the thread here as a stuck picture callback would.
  std::function<void(CDVRLive* engine, const DvrDeliveryCall& call)> deliver;
  // True makes that creation fail: an event, a semaphore, a compose thread's
  // memory pool, a picture or audio buffer.
  std::function<bool(DvrPart part)> fail;
};

// The record in force. Change it only while no engine is being made.
DvrLiveSeams& DvrApiSeams();
// Back to the defaults.
void DvrResetApiSeams();
