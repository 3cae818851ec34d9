// Reads a PNG back with libpng, for the host tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
