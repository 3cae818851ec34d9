// Decoded audio as the host receives it: each audio type into 16-bit PCM in
// an exactly sized 8192-byte buffer (ASan sits behind it), the input that
// would not fit or holds no samples refused, and AMR-NB with a decoder
// state per channel and session, checked against opencore-amr's own decode
// of frames its encoder made.
#include <gtest/gtest.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "live/dvr_live.h"
#include "live/stream/audio_codec.h"
#include "tests/live/engine_test_util.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Fixture(const char* name) {
  std::ifstream in(std::string(ZUL_SOURCE_DIR) + "/tests/live/fixtures/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes Le(const std::vector<int16_t>& samples) {
  Bytes out;
  for (int16_t s : samples) {
    out.push_back(static_cast<BYTE>(static_cast<uint16_t>(s) & 0xFF));
    out.push_back(static_cast<BYTE>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + 3);
  return b;
}

// The fixture block behind a 64-byte header carrying its predictor and
// step index at 60 and 62.
Bytes AdpcmNode(size_t codes, int stepIndex = -1) {
  const Bytes raw = Fixture("ima_adpcm_block.bin");
  Bytes node(64, 0);
  if (raw.size() != 4 + 256) return node;
  node[60] = raw[0];
  node[61] = raw[1];
  node[62] = stepIndex < 0 ? raw[2] : static_cast<BYTE>(stepIndex);
  for (size_t i = 0; i < codes; ++i) node.push_back(raw[4 + i % 256]);
  return node;
}

Bytes UlawReference(const Bytes& codes) {
  std::vector<int16_t> s;
  for (BYTE c : codes) s.push_back(static_cast<int16_t>(UlawDecodeSample(c)));
  return Le(s);
}

// 12.2 kbit/s frames of a 440 Hz tone from opencore-amr's encoder, in
// storage form: the ToC byte and 31 speech bytes.
std::vector<Bytes> AmrFrames(int count) {
  std::vector<Bytes> frames;
  void* enc = Encoder_Interface_init(0);
  if (enc == nullptr) return frames;
  for (int f = 0; f < count; ++f) {
    short speech[160];
    for (int i = 0; i < 160; ++i) {
      speech[i] = static_cast<short>(8000.0 * std::sin(2 * M_PI * 440.0 * (f * 160 + i) / 8000.0));
    }
    unsigned char out[64];
    const int n = Encoder_Interface_Encode(enc, MR122, speech, out, 0);
    frames.emplace_back(out, out + n);
  }
  Encoder_Interface_exit(enc);
  return frames;
}

// The RTP payload: the mode request (15: none), then the frame.
Bytes AmrNode(const Bytes& frame) {
  Bytes node{0xF0};
  node.insert(node.end(), frame.begin(), frame.end());
  return node;
}

// opencore-amr's decode of the frames with one fresh state.
std::vector<Bytes> AmrReference(const std::vector<Bytes>& frames) {
  std::vector<Bytes> pcm;
  void* dec = Decoder_Interface_init();
  for (const Bytes& f : frames) {
    std::vector<int16_t> out(160);
    Decoder_Interface_Decode(dec, f.data(), out.data(), 0);
    pcm.push_back(Le(out));
  }
  Decoder_Interface_exit(dec);
  return pcm;
}

struct Got {
  int32_t channel;
  RawAudioRec rec;
  Bytes pcm;
};

void Collect(int32_t ch, const void* rec, uintptr_t user) {
  const auto& r = *static_cast<const RawAudioRec*>(rec);
  Bytes pcm;
  if (r.pbAudioData != nullptr) pcm.assign(r.pbAudioData, r.pbAudioData + r.dwAudioLen);
  reinterpret_cast<std::vector<Got>*>(user)->push_back({ch, r, pcm});
}

class RawAudio : public EngineTestBase {
 protected:
  RawAudio() : m_engine(NewEngine(0)), m_node(new CompseStreamInfo()), m_out(kDvrAudioBufferSize) {}

  // The channel's running session, as Render leaves its live copy; 0: none.
  void Session(DWORD channel, DWORD serial) {
    auto copy = std::make_unique<DvrLiveCopy>();
    copy->dwSessionSerial = serial;
    m_engine->PutLiveCopy(channel, *copy);
  }

  // One node of the type with the input as its own buffer (exactly sized).
  INT Decode(BYTE type, const Bytes& input, DWORD channel = 1, BYTE sub = 0) {
    m_input = std::make_unique<BYTE[]>(input.size() + 1);
    std::copy(input.begin(), input.end(), m_input.get());
    *m_node = CompseStreamInfo();
    m_node->dwChannel = channel;
    m_node->nDevcmdSubChannel = sub;
    m_node->bMediaType = 0;
    m_node->bAudioType = type;
    m_node->pbAudioData = input.empty() ? nullptr : m_input.get();
    m_node->dwAudioStrmLen = static_cast<DWORD>(input.size());
    m_node->dwAudioCurrStamp = 777000 + channel;
    m_node->Live_GetRawAudio = Collect;
    m_node->dwUser = reinterpret_cast<uintptr_t>(&m_got);
    const DvrDecodeContext ctx{DvrThread::kAudioCompose, 0, nullptr, nullptr, m_out.data()};
    return m_engine->ZUL_GetRawAudio(m_node.get(), ctx);
  }

  EnginePtr m_engine;
  std::unique_ptr<CompseStreamInfo> m_node;
  std::unique_ptr<BYTE[]> m_input;
  std::vector<BYTE> m_out;
  std::vector<Got> m_got;
};

TEST_F(RawAudio, EachTypeDecodedOrRefused) {
  const std::vector<Bytes> amr = AmrFrames(1);
  ASSERT_EQ(amr.size(), 1u);
  ASSERT_EQ(amr[0].size(), 32u) << "ToC and 31 bytes";
  const Bytes adpcmReference = Fixture("ima_adpcm_block_ffmpeg.s16");
  ASSERT_EQ(adpcmReference.size(), 1024u);
  const Bytes ulaw = Counting(4096);
  const Bytes pcm = Counting(8192);
  Bytes amrShort = AmrNode(amr[0]);
  amrShort.resize(22);  // the ToC says 31 bytes, 20 follow
  Bytes amrType9 = AmrNode(amr[0]);
  amrType9[1] = (9 << 3) | 4;
  // Two 4.75 kbit/s frames: two ToCs, the first with its F bit.
  Bytes amrTwo{0xF0, 0x80 | (0 << 3) | 4, (0 << 3) | 4};
  amrTwo.resize(3 + 2 * 12, 0x5A);
  const Bytes amrNoData{0xF0, (15 << 3) | 4};
  const Bytes amrSid{0xF0, (8 << 3) | 4, 1, 2, 3, 4, 5};

  struct Case {
    const char* name;
    BYTE type;
    Bytes input;
    DWORD serial;  // of the channel's running session; 0 none
    INT result;
    DWORD bytes;
    DWORD rate;
    const Bytes* pcm;  // the samples expected, when checked
  };
  const Case cases[] = {
      {"u-law 4096 bytes", 6, ulaw, 0, 1, 8192, 8000, nullptr},
      {"u-law 4097 bytes: would overrun the buffer", 6, Counting(4097), 0, 0, 0, 0, nullptr},
      {"ADPCM header and 256 codes", 3, AdpcmNode(256), 0, 1, 1024, 8000, &adpcmReference},
      {"ADPCM header and 2048 codes", 3, AdpcmNode(2048), 0, 1, 8192, 8000, nullptr},
      {"ADPCM of 2113 bytes: would overrun", 3, AdpcmNode(2049), 0, 0, 0, 0, nullptr},
      {"ADPCM of 64 bytes: no samples", 3, AdpcmNode(0), 0, 0, 0, 0, nullptr},
      {"ADPCM shorter than its header", 3, Bytes(10, 0), 0, 0, 0, 0, nullptr},
      {"ADPCM step index 89", 3, AdpcmNode(256, 89), 0, 0, 0, 0, nullptr},
      {"PCM 8192 bytes", 7, pcm, 0, 1, 8192, 16000, &pcm},
      {"PCM 8193 bytes", 7, Counting(8193), 0, 0, 0, 0, nullptr},
      {"AMR 12.2 frame", 0xFF, AmrNode(amr[0]), 5, 1, 320, 8000, nullptr},
      {"AMR NO_DATA", 0xFF, amrNoData, 5, 1, 320, 8000, nullptr},
      {"AMR SID", 0xFF, amrSid, 5, 1, 320, 8000, nullptr},
      {"AMR of 0 bytes", 0xFF, Bytes{}, 5, 0, 0, 0, nullptr},
      {"AMR of 1 byte", 0xFF, Bytes{0xF0}, 5, 0, 0, 0, nullptr},
      {"AMR of 34 bytes", 0xFF, Counting(34), 5, 0, 0, 0, nullptr},
      {"AMR whose ToC is longer than the data", 0xFF, amrShort, 5, 0, 0, 0, nullptr},
      {"AMR frame type 9", 0xFF, amrType9, 5, 0, 0, 0, nullptr},
      {"AMR of two frames", 0xFF, amrTwo, 5, 0, 0, 0, nullptr},
      {"AMR without a running session", 0xFF, AmrNode(amr[0]), 0, 0, 0, 0, nullptr},
      {"type 5: an empty record", 5, Counting(100), 0, 1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session(1, c.serial);
    m_got.clear();
    m_trace.Clear();
    ASSERT_EQ(Decode(c.type, c.input, 1, 3), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(m_got.empty()) << "no callback";
      EXPECT_NE(m_trace.Text().find("???#"), std::string::npos) << "traced";
      continue;
    }
    ASSERT_EQ(m_got.size(), 1u);
    const RawAudioRec& r = m_got[0].rec;
    EXPECT_EQ(m_got[0].channel, 1);
    EXPECT_EQ(r.dwAudioLen, c.bytes);
    EXPECT_EQ(r.pbAudioData, c.bytes != 0 ? m_out.data() : nullptr);
    EXPECT_EQ(r.bSubChannel, 3);
    EXPECT_EQ(r.dwAudioTimeStamp, 777001u);
    if (c.rate != 0) {
      EXPECT_EQ(r.wFormatTag, 1);
      EXPECT_EQ(r.nChannels, 1);
      EXPECT_EQ(r.nBlockAlign, 2);
      EXPECT_EQ(r.wBitsPerSample, 16);
    } else {
      EXPECT_EQ(r.wFormatTag + r.nChannels + r.nBlockAlign + r.wBitsPerSample, 0) << "zero format";
    }
    EXPECT_EQ(r.nSamplesPerSec, c.rate);
    EXPECT_EQ(r.nAvgBytesPerSec, 2 * c.rate);
    EXPECT_EQ(r.cbSize, 0);
    if (c.pcm != nullptr) {
      EXPECT_TRUE(m_got[0].pcm == *c.pcm);
    }
    if (c.type == 6) {
      EXPECT_TRUE(m_got[0].pcm == UlawReference(c.input));
    }
  }
}

// Each channel decodes with its own state from its first AMR frame on, and a
// new session of the channel starts a new one.
TEST_F(RawAudio, AmrStatePerChannelAndSession) {
  const std::vector<Bytes> a = AmrFrames(12);
  ASSERT_EQ(a.size(), 12u);
  // Channel 2 gets the frames in another order, so the states differ.
  std::vector<Bytes> b(a.rbegin(), a.rend());
  const std::vector<Bytes> refA = AmrReference(a);
  const std::vector<Bytes> refB = AmrReference(b);
  Session(1, 7);
  Session(2, 8);
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    m_got.clear();
    ASSERT_EQ(Decode(0xFF, AmrNode(a[i]), 1), 1);
    ASSERT_EQ(Decode(0xFF, AmrNode(b[i]), 2), 1);
    ASSERT_EQ(m_got.size(), 2u);
    EXPECT_TRUE(m_got[0].pcm == refA[i]) << "channel 1";
    EXPECT_TRUE(m_got[1].pcm == refB[i]) << "channel 2";
  }
  // The channel's next session: frame 6 decodes as the first of a stream.
  const std::vector<Bytes> fresh = AmrReference({a[6], a[7]});
  const std::vector<Bytes> continued = AmrReference({a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
  ASSERT_FALSE(fresh[0] == continued[6]) << "the state shows in the samples";
  Session(1, 9);
  m_got.clear();
  ASSERT_EQ(Decode(0xFF, AmrNode(a[6]), 1), 1);
  ASSERT_EQ(Decode(0xFF, AmrNode(a[7]), 1), 1);
  ASSERT_EQ(m_got.size(), 2u);
  EXPECT_TRUE(m_got[0].pcm == fresh[0]);
  EXPECT_TRUE(m_got[1].pcm == fresh[1]);
}

TEST_F(RawAudio, NoBufferOrNoDataIsRefused) {
  const DvrDecodeContext noBuffer{DvrThread::kAudioCompose, 0, nullptr, nullptr, nullptr};
  ASSERT_EQ(Decode(6, Counting(10)), 1);
  m_got.clear();
  EXPECT_EQ(m_engine->ZUL_GetRawAudio(m_node.get(), noBuffer), 0);
  m_node->pbAudioData = nullptr;
  const DvrDecodeContext ctx{DvrThread::kAudioCompose, 0, nullptr, nullptr, m_out.data()};
  EXPECT_EQ(m_engine->ZUL_GetRawAudio(m_node.get(), ctx), 0) << "a length without data";
  EXPECT_TRUE(m_got.empty());
  EXPECT_NE(m_trace.Text().find("pbAudioData is NULL"), std::string::npos);
}

}  // namespace
