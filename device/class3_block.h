// The 96-byte command block of class-3 devices and the constants of their
// protocol. The test device builds and checks blocks with the same names, so
// the layout lives in one place.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kClass3BlockSize = 96;

// Every block begins with this tag and its NUL; the devices ignore a block
// without it.
constexpr size_t kClass3TagSize = 12;
constexpr char kClass3Tag[kClass3TagSize] = "ZUL412S-CMD";
static_assert(sizeof kClass3Tag == 12 && kClass3Tag[11] == '\0', "11 characters and the NUL");

constexpr size_t kClass3CommandOffset = 12;  // u32, little-endian
constexpr size_t kClass3SessionOffset = 16;  // the session identifier, zero-filled
constexpr size_t kClass3SessionSize = 16;
constexpr size_t kClass3ParamOffset = 32;  // parameters up to the end of the block
constexpr size_t kClass3ParamSize = kClass3BlockSize - kClass3ParamOffset;

// Answers to command 6 arrive scrambled with this byte: plain = NOT(byte XOR key).
constexpr uint8_t kClass3ScrambleKey = 0xA5;

constexpr uint8_t Class3Unscramble(uint8_t wire) {
  return static_cast<uint8_t>(~(wire ^ kClass3ScrambleKey));
}
constexpr uint8_t Class3Scramble(uint8_t plain) {
  return static_cast<uint8_t>(static_cast<uint8_t>(~plain) ^ kClass3ScrambleKey);
}
static_assert(Class3Unscramble(Class3Scramble(0x00)) == 0x00 &&
                  Class3Unscramble(Class3Scramble(0x5A)) == 0x5A &&
                  Class3Unscramble(Class3Scramble(0xFF)) == 0xFF,
              "scrambling is undone by unscrambling");
