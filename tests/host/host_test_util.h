// What the host tests share: the host's programs run as separate processes,
// and PNGs read back with libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zul_com.h"

struct ProcessRun {
  int code = -1;
  std::string out, err;
};

std::string ReadAll(const std::string& path);

// Runs the shell command with its standard output and error in dir/out.txt
// and dir/err.txt, and reads them back.
ProcessRun RunInShell(const std::string& command, const std::string& dir);

struct CDecodedPng {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, top-down
  const uint8_t* At(uint32_t x, uint32_t y) const {
    return rgb.data() + (size_t(y) * width + x) * 3;
  }
};

CDecodedPng ReadPng(const std::string& path);

// A decoded picture record over the bytes, everything else 0.
RawImageRec PictureRecord(std::vector<uint8_t>& bytes, uint8_t colorSpace, uint32_t width,
                          uint32_t height);
