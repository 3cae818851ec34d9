// Fixture reading, reference comparison and output capture for the picture
// decoder tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

namespace dectest {

inline std::string FixturePath(const std::string& name) {
  return std::string(ZUL_SOURCE_DIR) + "/tests/siblings/fixtures/" + name;
}

inline std::vector<uint8_t> ReadFixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Md5Hex(const uint8_t* data, size_t size) {
  uint8_t digest[16];
  av_md5_sum(digest, data, size);
  char text[33];
  for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// The per-picture hashes of an `ffmpeg -f framemd5` file, in display order.
inline std::vector<std::string> ReadFrameMd5(const std::string& name) {
  std::ifstream in(FixturePath(name));
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::vector<std::string> hashes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    std::string hash = line.substr(comma + 1);
    hash.erase(std::remove(hash.begin(), hash.end(), ' '), hash.end());
    hashes.push_back(hash);
  }
  return hashes;
}

// Splits an Annex-B stream into access units with libavcodec's parser,
// flushed at the end.
inline std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream,
                                                          AVCodecID id) {
  std::vector<std::vector<uint8_t>> units;
  AVCodecParserContext* parser = av_parser_init(id);
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (parser == nullptr || ctx == nullptr) {
    ADD_FAILURE() << "no parser";
    return units;
  }
  const uint8_t* p = stream.data();
  int left = static_cast<int>(stream.size());
  for (;;) {
    uint8_t* out = nullptr;
    int outSize = 0;
    const int used = av_parser_parse2(parser, ctx, &out, &outSize, left > 0 ? p : nullptr, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (outSize > 0) units.emplace_back(out, out + outSize);
    if (left == 0) {
      if (outSize == 0) break;
      continue;
    }
    p += used;
    left -= used;
  }
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return units;
}

// Largest absolute difference of two sample runs.
inline int MaxDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

// Our I420 (chroma rounded down) against a reference whose chroma planes are
// rounded up, as ffmpeg writes odd sizes: Y whole, chroma on our grid.
inline int MaxDiffI420(const uint8_t* ours, const uint8_t* ref, size_t w, size_t h) {
  int worst = MaxDiff(ours, ref, w * h);
  const size_t cw = w / 2, ch = h / 2;
  const size_t rw = (w + 1) / 2, rh = (h + 1) / 2;
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* o = ours + w * h + plane * cw * ch;
    const uint8_t* r = ref + w * h + plane * rw * rh;
    for (size_t y = 0; y < ch; ++y) worst = std::max(worst, MaxDiff(o + y * cw, r + y * rw, cw));
  }
  return worst;
}

// Our BGR24 or BGRA picture against a BGR24 reference; alpha must be 0xFF.
inline int MaxDiffPacked(const uint8_t* ours, int bpp, const uint8_t* bgr, size_t pixels) {
  int worst = 0;
  for (size_t i = 0; i < pixels; ++i) {
    worst = std::max(worst, MaxDiff(ours + i * bpp, bgr + i * 3, 3));
    if (bpp == 4 && ours[i * 4 + 3] != 0xFF) worst = 256;
  }
  return worst;
}

// A caller buffer of exactly `capacity` bytes followed by a canary.
class CanaryBuffer {
 public:
  static constexpr uint8_t kFill = 0xA5;
  static constexpr size_t kCanary = 64;
  explicit CanaryBuffer(size_t capacity)
      : m_capacity(capacity), m_bytes(capacity + kCanary, kFill) {}
  uint8_t* data() { return m_bytes.data(); }
  uint32_t capacity() const { return static_cast<uint32_t>(m_capacity); }
  bool CanaryIntact() const {
    return std::all_of(m_bytes.begin() + static_cast<ptrdiff_t>(m_capacity), m_bytes.end(),
                       [](uint8_t b) { return b == kFill; });
  }
  bool Untouched() const {
    return std::all_of(m_bytes.begin(), m_bytes.end(), [](uint8_t b) { return b == kFill; });
  }
  void Reset() { std::fill(m_bytes.begin(), m_bytes.end(), kFill); }

 private:
  size_t m_capacity;
  std::vector<uint8_t> m_bytes;
};

// Sends the process's standard output and error to a file while it lives.
// Make no gtest assertion meanwhile: gtest prints its failures there too.
class StdCapture {
 public:
  StdCapture() {
    fflush(stdout);
    fflush(stderr);
    m_file = tmpfile();
    m_savedOut = dup(1);
    m_savedErr = dup(2);
    dup2(fileno(m_file), 1);
    dup2(fileno(m_file), 2);
  }
  ~StdCapture() { Stop(); }
  // Restores the streams and returns what was written to them.
  std::string Stop() {
    if (m_file == nullptr) return m_text;
    fflush(stdout);
    fflush(stderr);
    dup2(m_savedOut, 1);
    dup2(m_savedErr, 2);
    close(m_savedOut);
    close(m_savedErr);
    fseek(m_file, 0, SEEK_SET);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, m_file)) > 0) m_text.append(buf, n);
    fclose(m_file);
    m_file = nullptr;
    return m_text;
  }

 private:
  FILE* m_file = nullptr;
  int m_savedOut = -1;
  int m_savedErr = -1;
  std::string m_text;
};

}  // namespace dectest
