#include "host/contact_sheet.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

// The component's image buffer: no picture it hands over is larger.
constexpr size_t kMaxPictureBytes = 31104000;
constexpr uint32_t kMaxSide = 8192;
constexpr uint32_t kMaxTileWidth = 640;
constexpr uint32_t kMaxTileHeight = 480;
constexpr uint8_t kBackground = 40;

// 3 x 5 digits, one row a byte, bit 2 the left column.
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// BT.601 in 16.16 fixed point.
void YuvToRgb(int y, int u, int v, bool fullRange, uint8_t* rgb) {
  u -= 128;
  v -= 128;
  int r, g, b;
  if (fullRange) {
    const int c = y << 16;
    r = c + 91881 * v;
    g = c - 22554 * u - 46802 * v;
    b = c + 116130 * u;
  } else {
    const int c = 76309 * (y - 16);
    r = c + 104597 * v;
    g = c - 25675 * u - 53279 * v;
    b = c + 132201 * u;
  }
  const int half = 1 << 15;
  rgb[0] = Clamp((r + half) >> 16);
  rgb[1] = Clamp((g + half) >> 16);
  rgb[2] = Clamp((b + half) >> 16);
}

struct Canvas {
  uint32_t width, height;
  std::vector<uint8_t>* rgb;
  void Fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t value) {
    for (uint32_t r = y; r < y + h && r < height; ++r) {
      const uint32_t right = std::min(x + w, width);
      if (x < right)
        memset(rgb->data() + (static_cast<size_t>(r) * width + x) * 3, value, (right - x) * 3);
    }
  }
};

void DrawLabel(Canvas& canvas, uint32_t x, uint32_t y, int channel) {
  const std::string digits = std::to_string(channel < 0 ? 0 : channel);
  const uint32_t s = kLabelScale;
  const uint32_t boxW = static_cast<uint32_t>(digits.size()) * 4 * s + s;
  const uint32_t boxH = 7 * s;
  canvas.Fill(x, y, boxW, boxH, 0);
  for (size_t i = 0; i < digits.size(); ++i) {
    const uint8_t* glyph = kDigits[digits[i] - '0'];
    const uint32_t gx = x + s + static_cast<uint32_t>(i) * 4 * s;
    for (uint32_t row = 0; row < 5; ++row) {
      for (uint32_t col = 0; col < 3; ++col) {
        if (glyph[row] & (4u >> col)) canvas.Fill(gx + col * s, y + s + row * s, s, s, 255);
      }
    }
  }
}

// Nearest-neighbour copy of an RGB picture into the tile, centred and
// shrunk (never enlarged) to fit, keeping its aspect.
void DrawPicture(Canvas& canvas, uint32_t x, uint32_t y, uint32_t tileW, uint32_t tileH,
                 const std::vector<uint8_t>& rgb, uint32_t pw, uint32_t ph) {
  const double scale =
      std::min(1.0, std::min(static_cast<double>(tileW) / pw, static_cast<double>(tileH) / ph));
  const uint32_t w = std::max<uint32_t>(1, static_cast<uint32_t>(pw * scale));
  const uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(ph * scale));
  const uint32_t ox = x + (tileW - w) / 2, oy = y + (tileH - h) / 2;
  for (uint32_t dy = 0; dy < h; ++dy) {
    const uint32_t sy = static_cast<uint32_t>(static_cast<uint64_t>(dy) * ph / h);
    uint8_t* dst = canvas.rgb->data() + (static_cast<size_t>(oy + dy) * canvas.width + ox) * 3;
    const uint8_t* row = rgb.data() + static_cast<size_t>(sy) * pw * 3;
    for (uint32_t dx = 0; dx < w; ++dx) {
      const uint32_t sx = static_cast<uint32_t>(static_cast<uint64_t>(dx) * pw / w);
      memcpy(dst + dx * 3, row + sx * 3, 3);
    }
  }
}

struct PngSink {
  char message[200];
};

void PngError(png_structp png, png_const_charp text) {
  PngSink* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  snprintf(sink->message, sizeof sink->message, "%s", text);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Plain data only between setjmp and a longjmp out of libpng.
bool WritePng(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height, PngSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, PngError, PngWarning);
  if (png == nullptr) {
    snprintf(sink->message, sizeof sink->message, "no memory for libpng");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t r = 0; r < height; ++r) {
    png_write_row(png, rgb + static_cast<size_t>(r) * width * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

size_t HostPictureBytes(uint8_t colorSpace, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return 0;
  const size_t pixels = static_cast<size_t>(width) * height;
  size_t bytes = 0;
  switch (colorSpace) {
    case kHostBgr:
      bytes = pixels * 3;
      break;
    case kHostBgra:
      bytes = pixels * 4;
      break;
    case kHostI420:
      bytes = pixels + 2 * static_cast<size_t>(width / 2) * (height / 2);
      break;
    default:
      return 0;
  }
  return bytes <= kMaxPictureBytes ? bytes : 0;
}

bool HostCopyPicture(const RawImageRec& rec, CRawPicture* out) {
  if (rec.bCompressed != 0 || rec.pImage == nullptr) return false;
  const size_t bytes = HostPictureBytes(rec.bColorSpace, rec.dwWidth, rec.dwHeight);
  if (bytes == 0) return false;
  out->bytes.resize(bytes);
  memcpy(out->bytes.data(), rec.pImage, bytes);
  out->width = rec.dwWidth;
  out->height = rec.dwHeight;
  out->colorSpace = rec.bColorSpace;
  return true;
}

bool HostPictureToRgb(const CRawPicture& pic, bool fullRange, std::vector<uint8_t>* rgb) {
  const size_t bytes = HostPictureBytes(pic.colorSpace, pic.width, pic.height);
  if (bytes == 0 || pic.bytes.size() < bytes) return false;
  const uint32_t w = pic.width, h = pic.height;
  rgb->resize(static_cast<size_t>(w) * h * 3);
  uint8_t* dst = rgb->data();
  const uint8_t* src = pic.bytes.data();
  if (pic.colorSpace == kHostBgr || pic.colorSpace == kHostBgra) {
    const size_t step = pic.colorSpace == kHostBgr ? 3 : 4;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i, src += step, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
    return true;
  }
  // I420: odd sizes have no chroma for the last column and row; they take
  // their neighbour's. A picture one pixel wide or high has none at all.
  const uint32_t cw = w / 2, ch = h / 2;
  const uint8_t* uPlane = src + static_cast<size_t>(w) * h;
  const uint8_t* vPlane = uPlane + static_cast<size_t>(cw) * ch;
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t cy = ch == 0 ? 0 : std::min(y / 2, ch - 1);
    for (uint32_t x = 0; x < w; ++x, dst += 3) {
      int u = 128, v = 128;
      if (cw != 0 && ch != 0) {
        const size_t c = static_cast<size_t>(cy) * cw + std::min(x / 2, cw - 1);
        u = uPlane[c];
        v = vPlane[c];
      }
      YuvToRgb(src[static_cast<size_t>(y) * w + x], u, v, fullRange, dst);
    }
  }
  return true;
}

CSheetSize HostRenderSheet(const std::vector<CSheetTile>& tiles, std::vector<uint8_t>* rgb) {
  CSheetSize size;
  uint32_t maxW = 0, maxH = 0;
  for (const CSheetTile& t : tiles) {
    if (t.picture == nullptr) continue;
    maxW = std::max(maxW, t.picture->width);
    maxH = std::max(maxH, t.picture->height);
  }
  if (maxW == 0 || maxH == 0) {
    maxW = 320;
    maxH = 240;
  }
  size.tileWidth = std::min(maxW, kMaxTileWidth);
  size.tileHeight = std::min(maxH, kMaxTileHeight);
  const uint32_t n = std::max<uint32_t>(1, static_cast<uint32_t>(tiles.size()));
  size.columns = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  size.rows = (n + size.columns - 1) / size.columns;
  size.width = size.columns * size.tileWidth + (size.columns + 1) * kSheetGap;
  size.height = size.rows * size.tileHeight + (size.rows + 1) * kSheetGap;
  rgb->assign(static_cast<size_t>(size.width) * size.height * 3, kBackground);

  Canvas canvas{size.width, size.height, rgb};
  std::vector<uint8_t> picture;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const uint32_t col = static_cast<uint32_t>(i) % size.columns;
    const uint32_t row = static_cast<uint32_t>(i) / size.columns;
    const uint32_t x = kSheetGap + col * (size.tileWidth + kSheetGap);
    const uint32_t y = kSheetGap + row * (size.tileHeight + kSheetGap);
    canvas.Fill(x, y, size.tileWidth, size.tileHeight, 0);
    const CSheetTile& t = tiles[i];
    if (t.picture != nullptr && HostPictureToRgb(*t.picture, t.fullRange, &picture)) {
      DrawPicture(canvas, x, y, size.tileWidth, size.tileHeight, picture, t.picture->width,
                  t.picture->height);
    }
    DrawLabel(canvas, x + kLabelMargin, y + kLabelMargin, t.channel);
  }
  return size;
}

bool HostWriteSheet(const std::string& path, const std::vector<CSheetTile>& tiles, CSheetSize* size,
                    std::string* error) {
  std::vector<uint8_t> rgb;
  const CSheetSize s = HostRenderSheet(tiles, &rgb);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = strerror(errno);
    return false;
  }
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    *error = strerror(errno);
    close(fd);
    return false;
  }
  PngSink sink{};
  const bool written = WritePng(f, rgb.data(), s.width, s.height, &sink);
  const bool closed = fclose(f) == 0;
  if (!written || !closed) {
    *error = written ? "cannot write the file" : sink.message;
    return false;
  }
  if (size != nullptr) *size = s;
  return true;
}
