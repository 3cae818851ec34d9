// Sub-channel rotation: at the host's periods the session asks the device,
// by SET_PARAMETER on its RTSP connection, for the next single channel or
// the next group of channels.
#include <cstdio>
#include <cstring>

#include "device/zul436_live_reader.h"
#include "live/stream/sub_channel_layout.h"
#include "siblings/rtsp.h"
#include "support/trace.h"

namespace {

constexpr size_t kRequestSize = 512;

// One transition of a layout cycle: a session at code is moved to next. The last row of a table
// leads back to its first code, so k16 runs 1, 2, 3, 5 and then 1 again. Code 0 is in no table, so
// a session whose nDevcmdCutMode is 0 takes no group step.
struct Step {
  INT code;
  INT next;
};

// Group transitions (code -> next code) per layout; the lists come from the
// layout table.
const Step k16[] = {{1, 2}, {2, 3}, {3, 5}, {5, 1}};
const Step k8[] = {{1, 2}, {2, 1}};
const Step k9[] = {{1, 2}, {2, 4}, {4, 1}};
const Step k12[] = {{1, 2}, {2, 3}, {3, 1}};
// This cycle starts at 11, so a 24-input session at code 1 finds no step and stays where it is.
const Step k24[] = {{11, 12}, {12, 14}, {14, 15}, {15, 11}};
const Step k6[] = {{1, 2}, {2, 1}};
const Step k36[] = {{1, 2}, {2, 3}, {3, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 1}};
const Step k64[] = {{1, 2},   {2, 3},   {3, 5},   {5, 6},   {6, 7},   {7, 8},   {8, 9},   {9, 10},
                    {10, 39}, {39, 40}, {40, 41}, {41, 42}, {42, 43}, {43, 44}, {44, 45}, {45, 1}};

struct GroupRow {
  const Step* steps;
  size_t count;
  INT sources;  // the layout's size, for the device-size lists
};

bool IsType(WORD type, std::initializer_list<WORD> types) {
  for (WORD t : types) {
    if (t == type) return true;
  }
  return false;
}

template <size_t N>
GroupRow Row(const Step (&steps)[N], INT sources) {
  return {steps, N, sources};
}

// The tests run from top to bottom and the first hit wins: type 39 with nImageSupportCH 8 still
// gets k16. On false the row is left as it was.
bool GroupLayout(const MediaDataRec* rec, GroupRow* row) {
  const WORD t = rec->wWebServer;
  const INT s = rec->nImageSupportCH;
  if (IsType(t, {39, 47, 52}) || s == 16) return *row = Row(k16, 16), true;
  if (IsType(t, {40, 46, 53}) || s == 8) return *row = Row(k8, 8), true;
  if (s == 9) return *row = Row(k9, 9), true;
  if (s == 12) return *row = Row(k12, 12), true;
  if (s == 24) return *row = Row(k24, 24), true;
  if (s == 6) return *row = Row(k6, 6), true;
  if (s == 36) return *row = Row(k36, 36), true;
  if (s == 64) return *row = Row(k64, 64), true;
  return false;
}

// The single step's last channel; 0: none, the channel stays.
INT SingleLimit(const MediaDataRec* rec) {
  const WORD t = rec->wWebServer;
  const INT s = rec->nImageSupportCH;
  if (IsType(t, {39, 47, 52}) || s == 16) return 16;
  if (s == 12) return 12;
  if (s == 9) return 9;
  if (IsType(t, {40, 46, 53}) || s == 8) return 8;
  if (s == 6) return 6;
  // Reached after the counts above, so type 61 with 9 inputs rotates through 9 channels, not 4.
  if (IsType(t, {61, 45, 70, 78, 88, 93, 96}) || s == 4) return 4;
  if (s == 36) return 36;
  if (s == 64) return 64;
  return 0;
}

// These OEM devices take no video source line.
bool TakesSource(const MediaDataRec* rec) {
  // The name may fill its field without a NUL, so it is copied into a room one byte longer before
  // strcmp reads it.
  char name[sizeof rec->chOEMName + 1];
  memcpy(name, rec->chOEMName, sizeof rec->chOEMName);
  name[sizeof rec->chOEMName] = '\0';
  return strcmp(name, "KES355") != 0 && strcmp(name, "KES351") != 0;
}

// Appends when the whole text and its NUL fit; otherwise out stays as it was and the caller drops
// the request. With a capacity of 512 the joined text may have at most 511 characters.
bool Append(char* out, size_t capacity, const char* text) {
  const size_t n = strlen(out);
  const size_t k = strlen(text);
  if (n + k >= capacity) return false;
  memcpy(out + n, text, k + 1);
  return true;
}

// Tells whether the period has run out and restarts the watch if it has. The first call just
// starts the watch and returns false. A long gap gives one step, not several, and a period of 0 is
// due at every call after the first.
bool Due(Stopwatch* watch, DWORD periodSec) {
  if (!watch->Started()) {
    watch->ElapsedMs(1);
    return false;
  }
  // Widened before the multiplication: in 32 bits a period above 4294967 s would wrap.
  if (watch->ElapsedMs(0) < static_cast<ULONGLONG>(periodSec) * 1000) return false;
  watch->ElapsedMs(1);
  return true;
}

}  // namespace

// Returns 0 without a session and 1 when no step is due. Otherwise it returns the outcome of the
// due step, the group's replacing the single one's when both are due. The watches restart before
// anything is sent, so a step that fails or cannot be built waits a full period.
INT ZUL436LiveReader::SequenceProcess(MediaRecHolder* holder) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr) return 0;
  CRtsp* rtsp = holder->m_pRtsp.get();
  char host[sizeof rec->chHost + 1];
  snprintf(host, sizeof host, "%.*s", static_cast<int>(sizeof rec->chHost), rec->chHost);
  const INT port = static_cast<INT>(rec->dwWebPort);
  char text[kRequestSize];
  INT result = 1;

  // Starts both stopwatches on the first call.
  const bool singleDue =
      rec->bSingleRotate == 1 && Due(&rec->swSingleRotate, rec->dwSingleRotatePeriod);
  // The flag is tested first, so the watch is not touched while the rotation is off.
  const bool groupDue =
      rec->bGroupRotate == 1 && Due(&rec->swGroupRotate, rec->dwGroupRotatePeriod);

  if (singleDue) {
    result = 0;
    if (rec->nDevcmdCutMode == 0 && rtsp != nullptr) {
      const INT limit = SingleLimit(rec);
      INT channel = static_cast<INT>(rec->dwRotateChannel);
      // With a limit of 4, channel 3 goes to 4 and channel 4 back to 1. Without a limit the same
      // channel is requested again.
      if (limit > 0) channel = channel + 1 > limit ? 1 : channel + 1;
      bool built = FormatSingleRequestText(host, port, channel, text, sizeof text);
      if (built && TakesSource(rec) && rec->bVideoSource == 1)
        built = Append(text, sizeof text, "\r\nvideo_source: MOBILE");
      if (built && TakesSource(rec) && rec->bVideoSource == 2)
        built = Append(text, sizeof text, "\r\nvideo_source: RECORD");
      if (built) {
        const INT before = rec->nDevcmdCutMode;
        rec->dwRotateChannel = static_cast<DWORD>(channel);
        result = rtsp->setparamRTSP(text);
        TracePrintf("#%d SequenceProcess: CH%d, setparamRTSP=%s. \n", __LINE__, channel,
                    result == 1 ? "OK" : "FAIL");
        if (result != 1) rec->nDevcmdCutMode = before;
      }
    }
  }

  if (groupDue) {
    result = 0;
    GroupRow row{};
    const INT code = rec->nDevcmdCutMode;
    const Step* step = nullptr;
    if (GroupLayout(rec, &row)) {
      for (size_t i = 0; i < row.count; ++i) {
        if (row.steps[i].code == code) step = &row.steps[i];
      }
    }
    LayoutList list{};
    if (step != nullptr && rtsp != nullptr && LayoutDeviceList(step->next, row.sources, &list)) {
      bool built = FormatLayoutRequestText(host, port, list, false, text, sizeof text);
      if (built && rec->bVideoSource == 1 && TakesSource(rec))
        built = Append(text, sizeof text, "\r\nvideo_source: MOBILE");
      if (built) {
        // The new code is in place during the call and is put back on failure, so the next due
        // step tries the same transition again.
        rec->nDevcmdCutMode = step->next;
        result = rtsp->setparamRTSP(text);
        if (result != 1) rec->nDevcmdCutMode = code;
      }
    }
  }
  return result;
}
