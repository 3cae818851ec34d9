// The sample host's contact sheet: the latest decoded picture of every
// channel side by side in one PNG, each tile labelled with its channel
// number. Pictures are copied out of the component's picture records as
// they stand (the record is valid only during the callback) and converted
// to RGB only when a sheet is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zul_com.h"

// Colour spaces of a decoded picture record.
enum : uint8_t { kHostBgr = 0, kHostBgra = 1, kHostI420 = 4 };

struct CRawPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t colorSpace = 0;
  std::vector<uint8_t> bytes;
};

// Bytes a picture of this colour space and size occupies (rows and planes
// without padding); 0 for a colour space the host does not know or a size
// out of bounds.
size_t HostPictureBytes(uint8_t colorSpace, uint32_t width, uint32_t height);

// Copies the decoded picture of a record into *out, reusing its buffer.
// False (and *out unchanged) for a record without a decoded picture: a
// compressed frame, a null pointer, an unknown colour space or a size
// beyond the component's image buffer.
bool HostCopyPicture(const RawImageRec& rec, CRawPicture* out);

// RGB rows (3 bytes a pixel, top-down). I420 is BT.601, full range when
// fullRange (JPEG), else limited.
bool HostPictureToRgb(const CRawPicture& pic, bool fullRange, std::vector<uint8_t>* rgb);

struct CSheetTile {
  int channel = 0;
  const CRawPicture* picture = nullptr;  // null: an empty tile
  bool fullRange = false;
};

struct CSheetSize {
  uint32_t width = 0, height = 0;
  uint32_t tileWidth = 0, tileHeight = 0;
  uint32_t columns = 0, rows = 0;
};

// Lays the tiles out in a near-square grid (tiles as large as the largest
// picture, at most 640 x 480; larger pictures shrink, keeping their
// aspect) and renders it as RGB rows.
CSheetSize HostRenderSheet(const std::vector<CSheetTile>& tiles, std::vector<uint8_t>* rgb);

// Writes the sheet to `path` with libpng (the file is created or
// replaced, never followed through a symbolic link). False with *error
// set on failure.
bool HostWriteSheet(const std::string& path, const std::vector<CSheetTile>& tiles, CSheetSize* size,
                    std::string* error);

// Geometry of the gap and the label, shared with the tests.
constexpr uint32_t kSheetGap = 4;
constexpr uint32_t kLabelScale = 4;   // font pixels per glyph dot
constexpr uint32_t kLabelMargin = 4;  // from the tile's corner to the label box
