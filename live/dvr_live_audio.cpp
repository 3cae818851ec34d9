// Decoded audio to the host: the node's samples as 16-bit PCM in the audio
// compose thread's buffer, described by a RawAudioRec, handed to
// Live_GetRawAudio.
#include <opencore-amrnb/interf_dec.h>

#include <cstring>

#include "live/dvr_live.h"
#include "live/stream/audio_codec.h"
#include "support/trace.h"

namespace {

constexpr BYTE kAudioAdpcm = 3;
constexpr BYTE kAudioUlaw = 6;
constexpr BYTE kAudioPcm = 7;
constexpr BYTE kAudioAmr = 0xFF;

// A 64-byte header before the ADPCM codes: the predictor (i16le) at 60, the
// step index at 62.
constexpr DWORD kAdpcmHeader = 64;
constexpr DWORD kAdpcmPredictorAt = 60;
constexpr DWORD kAdpcmIndexAt = 62;
constexpr DWORD kSamplesMax = kDvrAudioBufferSize / 2;
constexpr DWORD kAmrSamples = 160;  // one 20 ms frame at 8000 Hz
// The RTP payload's mode request, one ToC, and the largest speech frame.
constexpr DWORD kAmrMaxNode = 1 + 1 + 31;

// Speech bytes after the ToC by frame type: modes 4.75 to 12.2 kbit/s, then
// SID; 15 is NO_DATA. The others (9..14) are no AMR-NB frame we decode.
constexpr int kAmrFrameBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};

enum class Refusal {
  kNone,
  kTooLong,
  kNoOutput,
  kNoInput,
  kNoSamples,
  kStepIndex,
  kAmrFrame,
  kNoSession,
  kNoDecoder
};

struct RefusalText {
  Refusal refusal;
  const char* text;
};

constexpr RefusalText kRefusalTexts[] = {
    {Refusal::kNoInput, "no data"},
    {Refusal::kNoSamples, "no IMA ADPCM samples after the header"},
    {Refusal::kStepIndex, "IMA ADPCM step index out of range"},
    {Refusal::kAmrFrame, "not one AMR frame of its ToC"},
    {Refusal::kNoSession, "AMR without a running session"},
    {Refusal::kNoDecoder, "AMR decoder state not made"},
};

struct AudioJob {
  CDVRLive* engine;
  const CompseStreamInfo* node;
  BYTE* out;    // kDvrAudioBufferSize bytes
  DWORD bytes;  // written
};

void PutSamples(const int16_t* samples, DWORD count, BYTE* out) {
  for (DWORD i = 0; i < count; ++i) {
    const uint16_t v = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<BYTE>(v & 0xFF);
    out[2 * i + 1] = static_cast<BYTE>(v >> 8);
  }
}

Refusal DecodeUlaw(AudioJob& job) {
  const DWORD n = job.node->dwAudioStrmLen;
  // Two bytes out for each byte in.
  if (n > kSamplesMax) return Refusal::kTooLong;
  int16_t samples[kSamplesMax];
  for (DWORD i = 0; i < n; ++i) {
    samples[i] = static_cast<int16_t>(UlawDecodeSample(job.node->pbAudioData[i]));
  }
  PutSamples(samples, n, job.out);
  job.bytes = 2 * n;
  return Refusal::kNone;
}

Refusal DecodeAdpcm(AudioJob& job) {
  const DWORD n = job.node->dwAudioStrmLen;
  const BYTE* in = job.node->pbAudioData;
  if (n <= kAdpcmHeader) return Refusal::kNoSamples;
  // Four bytes out for each code byte.
  if (n - kAdpcmHeader > kSamplesMax / 2) return Refusal::kTooLong;
  const int32_t predictor =
      static_cast<int16_t>(in[kAdpcmPredictorAt] | (in[kAdpcmPredictorAt + 1] << 8));
  const int32_t index = in[kAdpcmIndexAt];
  // The state starts from the header for every frame.
  int16_t samples[kSamplesMax];
  const DWORD codes = n - kAdpcmHeader;
  if (ImaAdpcmDecode(static_cast<int32_t>(codes), in + kAdpcmHeader, samples, index, predictor) !=
      0) {
    return Refusal::kStepIndex;
  }
  PutSamples(samples, 2 * codes, job.out);
  job.bytes = 4 * codes;
  return Refusal::kNone;
}

Refusal CopyPcm(AudioJob& job) {
  const DWORD n = job.node->dwAudioStrmLen;
  if (n > kDvrAudioBufferSize) return Refusal::kTooLong;
  if (n != 0) memcpy(job.out, job.node->pbAudioData, n);
  job.bytes = n;
  return Refusal::kNone;
}

Refusal DecodeAmr(AudioJob& job) {
  const DWORD n = job.node->dwAudioStrmLen;
  const BYTE* in = job.node->pbAudioData;
  if (n < 2 || n > kAmrMaxNode) return Refusal::kAmrFrame;
  // in[0] is the mode request; the ToC after it says what the decoder reads.
  // One frame makes a record: a ToC whose F bit says more follow is none.
  const int frameBytes = kAmrFrameBytes[(in[1] >> 3) & 0x0F];
  if ((in[1] & 0x80) != 0 || frameBytes < 0 || n - 2 < static_cast<DWORD>(frameBytes)) {
    return Refusal::kAmrFrame;
  }
  DvrLiveCopy live;
  if (!job.engine->GetLiveCopy(job.node->dwChannel, &live) || live.dwSessionSerial == 0) {
    return Refusal::kNoSession;
  }
  void* state = job.engine->m_AmrDecoders.For(job.node->dwChannel, live.dwSessionSerial);
  if (state == nullptr) return Refusal::kNoDecoder;
  int16_t samples[kAmrSamples];
  Decoder_Interface_Decode(state, in + 1, samples, 0);
  PutSamples(samples, kAmrSamples, job.out);
  job.bytes = 2 * kAmrSamples;
  return Refusal::kNone;
}

struct AudioTypeRow {
  BYTE type;
  DWORD samplesPerSec;
  Refusal (*decode)(AudioJob& job);
  const char* traceName;  // the record its traces name
};

constexpr AudioTypeRow kAudioTypes[] = {
    {kAudioAdpcm, 8000, DecodeAdpcm, "pCompseStreamInfo"},
    {kAudioUlaw, 8000, DecodeUlaw, "pCompseStreamInfo"},
    {kAudioPcm, 16000, CopyPcm, "pMediaDataRec"},
    {kAudioAmr, 8000, DecodeAmr, "pCompseStreamInfo"},
};

}  // namespace

void* CAmrDecoders::For(DWORD channel, DWORD serial) {
  if (channel < 1 || channel > kDvrChannelCount) return nullptr;
  void*& state = m_pState[channel - 1];
  DWORD& made = m_dwSerial[channel - 1];
  // A new session of the channel starts from a new state.
  if (state != nullptr && made != serial) {
    Decoder_Interface_exit(state);
    state = nullptr;
  }
  if (state == nullptr) {
    state = Decoder_Interface_init();
    made = serial;
  }
  return state;
}

void CAmrDecoders::Clear() {
  for (void*& state : m_pState) {
    if (state != nullptr) Decoder_Interface_exit(state);
    state = nullptr;
  }
  for (DWORD& serial : m_dwSerial) serial = 0;
}

INT CDVRLive::ZUL_GetRawAudio(CompseStreamInfo* node, const DvrDecodeContext& ctx) {
  if (!SeeDelivery(DvrDelivery::kRawAudio, node, ctx)) return 0;
  const int ch = static_cast<int>(node->dwChannel);
  RawAudioRec r{};
  r.bSubChannel = static_cast<BYTE>(node->nDevcmdSubChannel);
  r.dwAudioTimeStamp = node->dwAudioCurrStamp;

  const AudioTypeRow* row = nullptr;
  for (const AudioTypeRow& t : kAudioTypes) {
    if (t.type == node->bAudioType) row = &t;
  }
  if (row != nullptr) {
    AudioJob job{this, node, ctx.pbAudio, 0};
    Refusal refusal = Refusal::kNone;
    if (ctx.pbAudio == nullptr) {
      refusal = Refusal::kNoOutput;
    } else if (node->pbAudioData == nullptr && node->dwAudioStrmLen != 0) {
      refusal = Refusal::kNoInput;
    } else {
      refusal = row->decode(job);
    }
    const int length = static_cast<int>(node->dwAudioStrmLen);
    switch (refusal) {
      case Refusal::kNone:
        break;
      case Refusal::kTooLong:
        TracePrintf("???#%d ZUL(LOG%d-0x%x) CH%d: %s->dwAudioStrmLen(%d) > RAW_AUDIO_MAX_SIZE. \n",
                    __LINE__, LogNo(), Low32(this), ch, row->traceName, length);
        return 0;
      case Refusal::kNoOutput:
        TracePrintf("???#%d ZUL(LOG%d-0x%x) CH%d: %s->pbAudioData is NULL. \n", __LINE__, LogNo(),
                    Low32(this), ch, row->traceName);
        return 0;
      default:
        for (const RefusalText& t : kRefusalTexts) {
          if (t.refusal != refusal) continue;
          TracePrintf("???#%d ZUL(LOG%d-0x%x) CH%d: audio frame of %d bytes refused: %s. \n",
                      __LINE__, LogNo(), Low32(this), ch, length, t.text);
        }
        return 0;
    }
    r.pbAudioData = job.bytes != 0 ? ctx.pbAudio : nullptr;
    r.dwAudioLen = job.bytes;
    r.wFormatTag = 1;  // PCM
    r.nChannels = 1;
    r.nSamplesPerSec = row->samplesPerSec;
    r.nAvgBytesPerSec = 2 * row->samplesPerSec;
    r.nBlockAlign = 2;
    r.wBitsPerSample = 16;
  }
  if (node->Live_GetRawAudio != nullptr) node->Live_GetRawAudio(ch, &r, node->dwUser);
  return 1;
}
