/*
 * Checks who owns and who releases the things that hang on a MediaRecHolder: sockets, events, heap
 * blocks, decoder state and the RTSP client. Each test fills a record made by Allocate, then
 * resets it, destroys its holder or hands it to another holder with CopyFrom. The result is
 * observed from outside, through the far end of a socket pair, waits on event handles, a count of
 * trace lines and LeakSanitizer. In a transfer the order is CopyFrom, then Reset on the source,
 * then its destruction, so that the source has forgotten the handles the target now holds.
 */
#include "device/media_rec_holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <opencore-amrnb/interf_dec.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "device/live_reader_list.h"
#include "platform/kernel.h"
#include "tests/support/trace_capture.h"

// A trivially copyable type also has a trivial destructor, so destroying the record releases
// nothing. Its handles and pointers are plain values, and the holder has to close or free each
// one.
static_assert(std::is_trivially_copyable_v<MediaDataRec>);

namespace {

// One end of a socketpair goes into a record; the test keeps the other end
// and tells from it whether the record's end is still open.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    m_mine = fds[0];
    m_peer = fds[1];
  }
  ~SocketPair() {
    // After a handover the descriptor belongs to the record. Closing it here as well could hit an
    // unrelated descriptor that has since been given the same number.
    if (m_mine >= 0 && !m_handedOver) close(m_mine);
    if (m_peer >= 0) close(m_peer);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  // The record takes the descriptor; whoever closes it is under test.
  SOCKET HandOver() {
    m_handedOver = true;
    return static_cast<SOCKET>(m_mine);
  }
  // Takes the descriptor back when the test expects it to stay open.
  void TakeBack() { m_handedOver = false; }

  // Neither end ever sends, so a non-blocking read on the peer has two outcomes: EAGAIN while the
  // record's end is open, and 0 for end of stream once it is closed. A byte sent through the pair
  // would make this report a closed end.
  bool RecordEndOpen() const {
    char c;
    const ssize_t n = recv(m_peer, &c, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int m_mine = -1;
  int m_peer = -1;
  bool m_handedOver = false;
};

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The first wait uses up the signal and the second must time out, which holds only for a live
// auto-reset event. The event is left non-signalled, so the check can be repeated.
bool EventWorks(HANDLE h) {
  return SetEvent(h) == TRUE && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 &&
         WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
}

bool EventClosed(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }

// Counting this line in the trace tells how many RTSP clients were closed, so it must match the
// traced text exactly, with its trailing blank and line end.
const char kCloseRtspLine[] = "ZUL: closeRTSP(). \n";

}  // namespace

TEST(MediaRecHolder, AllocateMakesAZeroedRecordOnce) {
  MediaRecHolder holder;
  // This helper exists from construction on, before Allocate has made a record.
  EXPECT_NE(holder.m_pJpegRTP, nullptr);
  EXPECT_EQ(holder.m_pJpegRTP->m_bLargeSize, 0);
  ASSERT_EQ(holder.Allocate(), 1);
  MediaDataRec* rec = holder.m_pMediaDataRec.get();
  ASSERT_NE(rec, nullptr);
  // The frame rate factor is the exception in the zeroed record: it starts at 1.
  EXPECT_FLOAT_EQ(rec->ftImgTC_FrameRate, 1.0f);
  EXPECT_EQ(rec->hRequestSocket, 0u);
  EXPECT_EQ(rec->dwFrameRate, 0u);
  EXPECT_FALSE(rec->swPace.Started());
  // Auto-reset and created non-signalled.
  EXPECT_EQ(WaitForSingleObject(rec->hRemoveEvent, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(EventWorks(rec->hRemoveEvent));
  ASSERT_NE(rec->pIPConflictList, nullptr);
  EXPECT_EQ(rec->pIPConflictList->m_bKind, 0);

  // The mark and the saved handle would both be lost if the second Allocate cleared the record or
  // made a new event.
  rec->wWebServer = 61;
  HANDLE removeEvent = rec->hRemoveEvent;
  ASSERT_EQ(holder.Allocate(), 1);
  EXPECT_EQ(holder.m_pMediaDataRec.get(), rec);
  EXPECT_EQ(rec->wWebServer, 61);
  EXPECT_EQ(rec->hRemoveEvent, removeEvent);
  EXPECT_FLOAT_EQ(rec->ftImgTC_FrameRate, 1.0f);
}

// Allocate has to come first: without a record both buffer calls return 0. Repeated calls succeed
// and keep what exists, which the marks and saved pointers below prove.
TEST(MediaRecHolder, BuffersAndClientOnDemand) {
  MediaRecHolder holder;
  // The buffers hang on the session record.
  EXPECT_EQ(holder.AllocVideoDataRec(), 0);
  EXPECT_EQ(holder.AllocAudioDataRec(), 0);
  ASSERT_EQ(holder.Allocate(), 1);
  MediaDataRec* rec = holder.m_pMediaDataRec.get();

  ASSERT_EQ(holder.AllocVideoDataRec(), 1);
  VideoDataRec* video = holder.m_pVideoDataRec.get();
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->nHeldLen, 0);
  EXPECT_EQ(video->baFrame[kVideoFrameSize - 1], 0);
  // The ready event comes with the video buffer but is stored in the session record, as the audio
  // buffer's pointer is.
  HANDLE ready = rec->hVideoReadyEvent;
  EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(EventWorks(ready));
  video->nHeldLen = 9;
  ASSERT_EQ(holder.AllocVideoDataRec(), 1);
  EXPECT_EQ(holder.m_pVideoDataRec.get(), video);
  EXPECT_EQ(video->nHeldLen, 9);
  EXPECT_EQ(rec->hVideoReadyEvent, ready);

  ASSERT_EQ(holder.AllocAudioDataRec(), 1);
  AudioDataRec* audio = holder.m_pAudioDataRec.get();
  ASSERT_NE(audio, nullptr);
  BYTE* buffer = rec->pbAudioBuffer;
  ASSERT_NE(buffer, nullptr);
  buffer[kAudioBufferSize - 1] = 0x55;  // the whole buffer is writable
  ASSERT_EQ(holder.AllocAudioDataRec(), 1);
  EXPECT_EQ(holder.m_pAudioDataRec.get(), audio);
  EXPECT_EQ(rec->pbAudioBuffer, buffer);

  ASSERT_EQ(holder.CreateRtsp(), 1);
  CRtsp* rtsp = holder.m_pRtsp.get();
  ASSERT_EQ(holder.CreateRtsp(), 1);
  EXPECT_EQ(holder.m_pRtsp.get(), rtsp);
}

// Reset clears the records in place and closes nothing. It suits a holder whose handles have
// passed to another; used on a sole owner it would leak them all.
TEST(MediaRecHolder, ResetForgetsWithoutClosing) {
  SocketPair request;
  MediaRecHolder holder;
  ASSERT_EQ(holder.Allocate(), 1);
  ASSERT_EQ(holder.AllocVideoDataRec(), 1);
  MediaDataRec* rec = holder.m_pMediaDataRec.get();
  rec->hRequestSocket = request.HandOver();
  // The handles and the list are saved first, because after Reset the record no longer knows them
  // and they could not be released.
  HANDLE removeEvent = rec->hRemoveEvent;
  HANDLE readyEvent = rec->hVideoReadyEvent;
  CLiveReaderList* list = rec->pIPConflictList;
  holder.m_pVideoDataRec->nHeldLen = 5;
  ASSERT_EQ(holder.Reset(), 1);
  EXPECT_EQ(rec->hRequestSocket, 0u);
  EXPECT_EQ(rec->hRemoveEvent, nullptr);
  // Reset leaves 0 here, not the 1 that Allocate sets.
  EXPECT_FLOAT_EQ(rec->ftImgTC_FrameRate, 0.0f);
  EXPECT_EQ(holder.m_pVideoDataRec->nHeldLen, 0);
  EXPECT_TRUE(request.RecordEndOpen());
  EXPECT_TRUE(EventWorks(removeEvent));
  // What Reset forgot is the test's to release here.
  request.TakeBack();
  CloseHandle(removeEvent);
  CloseHandle(readyEvent);
  delete list;
}

// The request and audio-out sockets are closed in every row. The two media sockets are left open
// only for transport 1 without multicast 2, where they belong to the RTSP client. Multicast 2
// makes no difference to the other transports.
TEST(MediaRecHolder, DestructorClosesWhatTheSessionOpened) {
  struct Case {
    const char* name;
    BYTE transportProtocol;
    BYTE multicast;
    bool mediaClosed;  // hVideoSocket and hAudioSocket
  } cases[] = {
      {"RTSP client", 1, 0, false},
      {"RTSP client, multicast 1", 1, 1, false},
      {"plain UDP multicast", 1, 2, true},
      {"HTTP stream", 0, 0, true},
      {"HTTP stream, multicast 2", 0, 2, true},
      {"other transport", 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pairs are declared outside the inner block so that their peers outlive the holder and
    // can be asked after its destructor has run.
    SocketPair request, video, audio, audioOut;
    {
      MediaRecHolder holder;
      ASSERT_EQ(holder.Allocate(), 1);
      MediaDataRec* rec = holder.m_pMediaDataRec.get();
      rec->bTransportProtocol = c.transportProtocol;
      rec->bMulticast = c.multicast;
      rec->hRequestSocket = request.HandOver();
      rec->hVideoSocket = video.HandOver();
      rec->hAudioSocket = audio.HandOver();
      rec->hAudioOutSocket = audioOut.HandOver();
    }
    EXPECT_FALSE(request.RecordEndOpen());
    EXPECT_FALSE(audioOut.RecordEndOpen());
    EXPECT_EQ(video.RecordEndOpen(), !c.mediaClosed);
    EXPECT_EQ(audio.RecordEndOpen(), !c.mediaClosed);
    // Left open for the RTSP client: the test closes them.
    if (!c.mediaClosed) {
      video.TakeBack();
      audio.TakeBack();
    }
  }
}

TEST(MediaRecHolder, DestructorReleasesHeapBlocksAndDecoderState) {
  // LeakSanitizer fails the test when anything here is not freed.
  MediaRecHolder holder;
  ASSERT_EQ(holder.Allocate(), 1);
  ASSERT_EQ(holder.AllocVideoDataRec(), 1);
  ASSERT_EQ(holder.AllocAudioDataRec(), 1);
  MediaDataRec* rec = holder.m_pMediaDataRec.get();
  rec->pBrokenHddList = strdup("HDD1,HDD3");
  // Blocks from strdup, malloc and calloc have to be freed with free, and the decoder state with
  // the AMR library's own exit call.
  rec->pbFirstSps = static_cast<BYTE*>(malloc(24));
  rec->dwFirstSpsLen = 24;
  rec->pUpgradeParams = static_cast<UpgradeParamsRec*>(calloc(1, sizeof(UpgradeParamsRec)));
  rec->pAmrDecoderState = Decoder_Interface_init();
  ASSERT_NE(rec->pAmrDecoderState, nullptr);
  auto* notice = new IPConflictRec{};
  // The notice is linked by hand, with slot, head and total agreeing, so the list has one entry to
  // release when it is destroyed.
  rec->pIPConflictList->m_pSlot[0] = notice;
  rec->pIPConflictList->m_pHead = notice;
  rec->pIPConflictList->m_dwTotal = 1;
}

TEST(MediaRecHolder, TransferKeepsEverythingOpenInTheTarget) {
  TraceCapture trace;
  SocketPair request, video, audio, audioOut;
  auto source = std::make_unique<MediaRecHolderCat0>();
  ASSERT_EQ(source->Allocate(), 1);
  ASSERT_EQ(source->AllocVideoDataRec(), 1);
  ASSERT_EQ(source->AllocAudioDataRec(), 1);
  ASSERT_EQ(source->CreateRtsp(), 1);
  MediaDataRec* src = source->m_pMediaDataRec.get();
  src->bTransportProtocol = 0;  // an HTTP-stream session: all four are its own
  src->hRequestSocket = request.HandOver();
  src->hVideoSocket = video.HandOver();
  src->hAudioSocket = audio.HandOver();
  src->hAudioOutSocket = audioOut.HandOver();
  src->pBrokenHddList = strdup("HDD2");
  src->pAmrDecoderState = Decoder_Interface_init();
  // This pointer leads into the record itself, so the target needs it moved to its own buffer at
  // the same offset, 100. The image pointer on the next line leads into the video record, which
  // changes hands as a whole, so its address stays valid.
  src->pbRecvPos = src->baRecvBuffer + 100;
  src->pbImageData = source->m_pVideoDataRec->baFrame;
  source->m_pVideoDataRec->nHeldLen = 321;
  snprintf(src->chProductName, sizeof src->chProductName, "%s", "NVR-16");
  HANDLE removeEvent = src->hRemoveEvent;
  HANDLE readyEvent = src->hVideoReadyEvent;
  CLiveReaderList* list = src->pIPConflictList;
  VideoDataRec* videoRec = source->m_pVideoDataRec.get();
  CRtsp* rtsp = source->m_pRtsp.get();

  auto target = std::make_unique<MediaRecHolderCat0>();
  ASSERT_EQ(target->Allocate(), 1);
  // The target's own event is saved because CopyFrom has to close it before the source's handle
  // takes its place; otherwise nothing would refer to it any more.
  HANDLE targetOwnRemove = target->m_pMediaDataRec->hRemoveEvent;
  ASSERT_EQ(target->CopyFrom(source.get()), 1);
  // Reset comes between the copy and the destruction: a source that still listed the sockets and
  // events would close them under the target.
  ASSERT_EQ(source->Reset(), 1);
  source.reset();

  MediaDataRec* rec = target->m_pMediaDataRec.get();
  EXPECT_TRUE(EventClosed(targetOwnRemove));
  EXPECT_STREQ(rec->chProductName, "NVR-16");
  EXPECT_TRUE(request.RecordEndOpen());
  EXPECT_TRUE(video.RecordEndOpen());
  EXPECT_TRUE(audio.RecordEndOpen());
  EXPECT_TRUE(audioOut.RecordEndOpen());
  EXPECT_EQ(rec->hRemoveEvent, removeEvent);
  EXPECT_TRUE(EventWorks(removeEvent));
  EXPECT_EQ(rec->hVideoReadyEvent, readyEvent);
  EXPECT_TRUE(EventWorks(readyEvent));
  EXPECT_EQ(rec->pIPConflictList, list);
  // The call runs on the list itself, so it also shows that the source's destruction did not
  // delete it.
  EXPECT_EQ(list->RemoveAllRecords(), 1);
  EXPECT_EQ(target->m_pVideoDataRec.get(), videoRec);
  EXPECT_EQ(target->m_pVideoDataRec->nHeldLen, 321);
  EXPECT_EQ(rec->pbImageData, videoRec->baFrame);
  EXPECT_EQ(rec->pbRecvPos, rec->baRecvBuffer + 100);
  EXPECT_EQ(target->m_pRtsp.get(), rtsp);
  // The client was moved, not closed and made anew, so no close has been traced yet.
  EXPECT_EQ(CountOf(trace.Text(), kCloseRtspLine), 0);

  // The target is now the only owner, and everything taken over from the source must end with it.
  target.reset();
  EXPECT_FALSE(request.RecordEndOpen());
  EXPECT_FALSE(video.RecordEndOpen());
  EXPECT_FALSE(audio.RecordEndOpen());
  EXPECT_FALSE(audioOut.RecordEndOpen());
  EXPECT_TRUE(EventClosed(removeEvent));
  EXPECT_TRUE(EventClosed(readyEvent));
  // One client, one close over both destructions.
  EXPECT_EQ(CountOf(trace.Text(), kCloseRtspLine), 1);
}

// Here the target owns more than the source. What it had is released first, and a part missing in
// the source is missing in the target afterwards, not kept.
TEST(MediaRecHolder, TransferReleasesTheTargetsOwnBlocks) {
  TraceCapture trace;
  MediaRecHolder source;
  ASSERT_EQ(source.Allocate(), 1);
  ASSERT_EQ(source.CreateRtsp(), 1);
  auto target = std::make_unique<MediaRecHolder>();
  ASSERT_EQ(target->Allocate(), 1);
  ASSERT_EQ(target->AllocVideoDataRec(), 1);
  ASSERT_EQ(target->AllocAudioDataRec(), 1);
  ASSERT_EQ(target->CreateRtsp(), 1);
  HANDLE ownReady = target->m_pMediaDataRec->hVideoReadyEvent;
  CRtsp* sourceRtsp = source.m_pRtsp.get();

  ASSERT_EQ(target->CopyFrom(&source), 1);
  // The target's own client ends here; its ready event and audio buffer
  // (LeakSanitizer watches that one) are released before the copy.
  EXPECT_EQ(CountOf(trace.Text(), kCloseRtspLine), 1);
  EXPECT_TRUE(EventClosed(ownReady));
  EXPECT_EQ(target->m_pRtsp.get(), sourceRtsp);
  EXPECT_EQ(source.m_pRtsp, nullptr);
  EXPECT_EQ(target->m_pVideoDataRec, nullptr);  // the source had none
  EXPECT_EQ(target->m_pMediaDataRec->hVideoReadyEvent, nullptr);
  ASSERT_EQ(source.Reset(), 1);
  target.reset();
  // The second line comes from the target closing the client it took over. The source adds none,
  // as its pointer was already null.
  EXPECT_EQ(CountOf(trace.Text(), kCloseRtspLine), 2);
}

TEST(MediaRecHolder, CopyFromAnEmptySourceKeepsTheTarget) {
  MediaRecHolder source;  // never allocated
  MediaRecHolder target;
  // Neither holder has a record yet, but the call succeeds and leaves the target with one whose
  // event works.
  ASSERT_EQ(target.CopyFrom(&source), 1);
  ASSERT_NE(target.m_pMediaDataRec, nullptr);
  EXPECT_TRUE(EventWorks(target.m_pMediaDataRec->hRemoveEvent));
  // Copying a holder onto itself must change nothing; releasing its own handles first would leave
  // the event closed.
  EXPECT_EQ(target.CopyFrom(&target), 1);
  EXPECT_TRUE(EventWorks(target.m_pMediaDataRec->hRemoveEvent));
}

TEST(MediaRecHolder, FamilyHoldersKeepTheirOwnRecord) {
  std::unique_ptr<MediaRecHolder> holders[] = {
      std::make_unique<MediaRecHolderCat0>(), std::make_unique<MediaRecHolderCat1>(),
      std::make_unique<MediaRecHolderCat2>(), std::make_unique<MediaRecHolderCat3>()};
  for (auto& h : holders) {
    ASSERT_EQ(h->Allocate(), 1);
    MediaDataRec* rec = h->m_pMediaDataRec.get();
    ASSERT_NE(rec, nullptr);
    HANDLE removeEvent = rec->hRemoveEvent;
    CLiveReaderList* list = rec->pIPConflictList;
    ASSERT_EQ(h->Reset(), 1);
    ASSERT_EQ(h->Allocate(), 1);  // a reset record is kept, not made anew
    EXPECT_EQ(h->m_pMediaDataRec.get(), rec);
    // Allocate returns 1 for a reset record but does not make its events again, so such a holder
    // has no remove event to wait on.
    EXPECT_EQ(rec->hRemoveEvent, nullptr);
    // Reset forgot them; released here.
    CloseHandle(removeEvent);
    delete list;
  }
  // The array holds base pointers, so each cast relies on the order in which the holders were
  // listed above.
  EXPECT_NE(static_cast<MediaRecHolderCat0*>(holders[0].get())->m_pFamilyRec, nullptr);
  EXPECT_NE(static_cast<MediaRecHolderCat1*>(holders[1].get())->m_pFamilyRec, nullptr);
  EXPECT_NE(static_cast<MediaRecHolderCat2*>(holders[2].get())->m_pFamilyRec, nullptr);
  EXPECT_NE(static_cast<MediaRecHolderCat3*>(holders[3].get())->m_pFamilyRec, nullptr);
}
