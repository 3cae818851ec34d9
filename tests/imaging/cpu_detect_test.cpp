// Classification of processors into type codes and build levels, over
// synthetic cpuid snapshots, plus a smoke test on the running processor.
#include "imaging/cpu/cpu_detect.h"

#include <gtest/gtest.h>

#include <cstring>

#include "level_fixture.h"

namespace {

using CpuDetectTest = CLevelFixture<>;

struct Cpu {
  const char* vendor = kCpuVendorIntel;
  uint32_t family = 6;
  bool mmx = true, sse = true, sse2 = true, sse3 = true;
  bool htt = false;
  uint32_t logical = 1;
  bool lm = false;       // 64-bit extension flag
  bool extLeaf1 = true;  // leaf 0x80000001 reported
  bool cpuid = true;
};

CpuSnapshot Snapshot(const Cpu& c) {
  CpuSnapshot s{};
  s.hasCpuid = c.cpuid ? 1 : 0;
  if (!c.cpuid) return s;
  s.leaf0.eax = 2;
  memcpy(&s.leaf0.ebx, c.vendor, 4);
  memcpy(&s.leaf0.edx, c.vendor + 4, 4);
  memcpy(&s.leaf0.ecx, c.vendor + 8, 4);
  s.leaf1.eax = c.family << 8;
  s.leaf1.ebx = c.logical << 16;
  s.leaf1.edx = (c.mmx ? 1u << 23 : 0) | (c.sse ? 1u << 25 : 0) | (c.sse2 ? 1u << 26 : 0) |
                (c.htt ? 1u << 28 : 0);
  s.leaf1.ecx = c.sse3 ? 1u : 0;
  s.ext0.eax = c.extLeaf1 ? 0x80000008u : 0x80000000u;
  s.ext1.edx = c.lm ? 1u << 29 : 0;
  return s;
}

struct ClassCase {
  const char* name;
  Cpu cpu;
  int32_t code, level;
  ResizeStatus detect;
};

Cpu With(void (*edit)(Cpu&)) {
  Cpu c;
  edit(c);
  return c;
}

const ClassCase kClassCases[] = {
    {"family 6, SSE2 and SSE3", Cpu{}, 9, 2, kResizeOk},
    {"family 6, SSE only", With([](Cpu& c) { c.sse2 = c.sse3 = false; }), 5, 1, kResizeOk},
    {"family 6, MMX only", With([](Cpu& c) { c.sse = c.sse2 = c.sse3 = false; }), 4, 0, kResizeOk},
    {"family 6, nothing", With([](Cpu& c) { c.mmx = c.sse = c.sse2 = c.sse3 = false; }), 3, 0,
     kResizeOk},
    {"family 15, SSE2", With([](Cpu& c) { c.family = 15, c.sse3 = false; }), 6, 2, kResizeOk},
    {"family 15, SSE2, HT flag and 2 logical",
     With([](Cpu& c) { c.family = 15, c.sse3 = false, c.htt = true, c.logical = 2; }), 7, 2,
     kResizeOk},
    {"family 15, HT flag but 1 logical",
     With([](Cpu& c) { c.family = 15, c.sse3 = false, c.htt = true; }), 6, 2, kResizeOk},
    {"family 15, 2 logical without HT flag",
     With([](Cpu& c) { c.family = 15, c.sse3 = false, c.logical = 2; }), 6, 2, kResizeOk},
    {"family 15, SSE3", With([](Cpu& c) { c.family = 15; }), 8, 3, kResizeOk},
    {"family 15, SSE3, 64-bit", With([](Cpu& c) { c.family = 15, c.lm = true; }), 32, 3, kResizeOk},
    {"family 15, 64-bit flag without the extended leaf",
     With([](Cpu& c) { c.family = 15, c.lm = true, c.extLeaf1 = false; }), 8, 3, kResizeOk},
    {"family 15 without SSE2", With([](Cpu& c) { c.family = 15, c.sse2 = false; }), 17, 1,
     kResizeOk},
    {"family 7", With([](Cpu& c) { c.family = 7; }), 16, 1, kResizeOk},
    {"family 5 with MMX", With([](Cpu& c) { c.family = 5; }), 2, 0, kResizeOk},
    {"family 5 without MMX", With([](Cpu& c) { c.family = 5, c.mmx = false; }), 1, 0, kResizeOk},
    {"family 4", With([](Cpu& c) { c.family = 4; }), 0, 0, kResizeOk},
    {"other vendor, SSE3", With([](Cpu& c) { c.vendor = "AuthenticAMD"; }), 66, 3,
     kResizeCpuUnverified},
    {"other vendor, SSE2",
     With([](Cpu& c) { c.vendor = "AuthenticAMD", c.sse3 = false, c.family = 15; }), 65, 2,
     kResizeCpuUnverified},
    {"other vendor, SSE", With([](Cpu& c) { c.vendor = "GenuineIntex", c.sse2 = c.sse3 = false; }),
     64, 1, kResizeCpuUnverified},
    {"other vendor, MMX only",
     With([](Cpu& c) { c.vendor = "CentaurHauls", c.sse = c.sse2 = c.sse3 = false; }), 0, 0,
     kResizeCpuUnverified},
    {"no cpuid", With([](Cpu& c) { c.cpuid = false; }), 0, 0, kResizeCpuUnverified},
};

TEST_F(CpuDetectTest, ClassificationCodesLevelsAndDetection) {
  for (const ClassCase& c : kClassCases) {
    const CpuSnapshot s = Snapshot(c.cpu);
    EXPECT_EQ(CpuTypeOf(s), c.code) << c.name;
    EXPECT_EQ(CpuLevelOfType(c.code), c.level) << c.name;
    // The level is set before the vendor test: it must move even when 20
    // comes back.
    ResizeCpuLevel.store(c.level == 3 ? 1 : 3);
    EXPECT_EQ(ResizeDetectCpuLevelOf(s), c.detect) << c.name;
    EXPECT_EQ(ResizeCpuLevel.load(), c.level) << c.name;
  }
}

TEST_F(CpuDetectTest, FeatureRecordTakesBaseFamilyAndModel) {
  CpuSnapshot s = Snapshot(Cpu{});
  // Extended model 3 and extended family 1 are not added.
  s.leaf1.eax = 0x001306A9;  // ext family 1, ext model 3, type 0, family 6, model 0xA, stepping 9
  s.leaf1.eax |= 2u << 12;   // processor type 2
  s.leaf2 = {0x665B5001, 0, 0, 0x007A7000};
  CpuFeatures f;
  CpuFeaturesOf(s, &f);
  EXPECT_EQ(f.family, 6u);
  EXPECT_EQ(f.model, 0xAu);
  EXPECT_EQ(f.stepping, 9u);
  EXPECT_EQ(f.processorType, 2u);
  EXPECT_EQ(f.featureFlags, s.leaf1.edx);
  EXPECT_EQ(f.cacheDescriptorsA, 0x665B5001u);
  EXPECT_EQ(f.cacheDescriptorsD, 0x007A7000u);
  EXPECT_EQ(f.hasMmx, 1u);
  EXPECT_EQ(f.hasSse, 1u);
  EXPECT_EQ(f.hasSse2, 1u);
  EXPECT_EQ(f.hasSse3, 1u);
  EXPECT_EQ(f.hasHyperThreading, 0u);
  EXPECT_EQ(f.has64BitExtension, 0u);
}

TEST_F(CpuDetectTest, SelectionOverEveryCodeFromMinus2To67) {
  constexpr int32_t kMarker = 2;
  for (int32_t code = -2; code <= 67; ++code) {
    int32_t expected = -1;
    switch (code) {
      case -1:
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        expected = 0;
        break;
      case 5:
      case 16:
      case 17:
      case 64:
        expected = 1;
        break;
      case 6:
      case 7:
      case 9:
      case 65:
        expected = 2;
        break;
      case 8:
      case 32:
      case 66:
        expected = 3;
        break;
      default:
        break;
    }
    ResizeCpuLevel.store(kMarker);
    const ResizeStatus st = ResizeSelectCpuLevel(code);
    if (expected < 0) {
      EXPECT_EQ(st, kResizeCpuUnknownType) << code;
      EXPECT_EQ(ResizeCpuLevel.load(), kMarker) << code;
    } else {
      EXPECT_EQ(st, kResizeOk) << code;
      EXPECT_EQ(ResizeCpuLevel.load(), expected) << code;
    }
  }
  // The named cases.
  ResizeCpuLevel.store(3);
  EXPECT_EQ(ResizeSelectCpuLevel(-1), kResizeOk);
  EXPECT_EQ(ResizeCpuLevel.load(), 0);
  ResizeCpuLevel.store(3);
  EXPECT_EQ(ResizeSelectCpuLevel(4), kResizeOk);
  EXPECT_EQ(ResizeCpuLevel.load(), 0);
  EXPECT_EQ(ResizeSelectCpuLevel(66), kResizeOk);
  EXPECT_EQ(ResizeCpuLevel.load(), 3);
  for (int32_t code : {10, -2, 67}) {
    EXPECT_EQ(ResizeSelectCpuLevel(code), kResizeCpuUnknownType) << code;
    EXPECT_EQ(ResizeCpuLevel.load(), 3) << code;
  }
}

TEST_F(CpuDetectTest, RunningProcessor) {
  EXPECT_EQ(CpuHasCpuid(), 1);
  EXPECT_EQ(CpuHasSse(), 1);
  EXPECT_EQ(CpuHasSse2(), 1);
  EXPECT_EQ(CpuHasMmx(), 1);
  EXPECT_EQ(CpuHas64Bit(), 1);
  EXPECT_GE(CpuMaxLeaf(), 1u);
  EXPECT_EQ(CpuHasTsc(), 1);
  EXPECT_NE(CpuReadTsc(), 0u);
  const int32_t daz = CpuHasDaz();
  EXPECT_TRUE(daz == 0 || daz == 1);
  CpuFeatures f;
  CpuGetFeatures(&f);
  EXPECT_EQ(f.hasSse2, 1u);
  EXPECT_EQ(static_cast<int32_t>(f.hasSse3), CpuHasSse3());
  EXPECT_EQ(static_cast<int32_t>(f.hasHyperThreading), CpuHasHtt());
  const int32_t code = CpuGetType();
  EXPECT_EQ(ResizeDetectCpuLevel(), CpuVendorTest() ? kResizeOk : kResizeCpuUnverified);
  EXPECT_EQ(ResizeCpuLevel.load(), CpuLevelOfType(code));
}

TEST_F(CpuDetectTest, CacheDescriptorLookup) {
  // Count 1; descriptors 0x50, 0x5B, 0x66 in EAX and 0x70, 0x7A in EDX.
  const CpuidRegs leaf2 = {0x665B5001, 0, 0, 0x007A7000};
  const CpuCacheDescriptor table[] = {{0x7A, 256}, {0x1266, 8}, {0x2C, 32}, {0, 0}};
  const CpuCacheDescriptor only2C[] = {{0x2C, 32}, {0, 0}};
  const CpuCacheDescriptor empty[] = {{0, 0}};
  struct Case {
    const char* name;
    CpuidRegs regs;
    const CpuCacheDescriptor* table;
    int32_t expected;
  };
  const Case cases[] = {
      {"first pair in table order", leaf2, table, 256},
      {"key matched by its low byte", {0x665B5001, 0, 0, 0}, table, 8},
      {"register with bit 31 gives none", {0x665B5001, 0, 0, 0x807A7000}, table, 8},
      {"iteration count 2", {0x665B5002, 0, 0, 0x007A7000}, table, -1},
      {"no match", leaf2, only2C, -1},
      {"empty table", leaf2, empty, -1},
      {"null table", leaf2, nullptr, -1},
      {"no register with descriptors", {0x80000001, 0, 0x80000000, 0}, table, -1},
      {"EBX and ECX descriptors", {0x00000001, 0x2C000000, 0x00000066, 0}, table, 8},
  };
  for (const Case& c : cases) {
    CpuSnapshot s = Snapshot(Cpu{});
    s.leaf2 = c.regs;
    EXPECT_EQ(CpuCacheDescriptorLookupOf(s, c.table), c.expected) << c.name;
  }
  EXPECT_EQ(CpuCacheDescriptorLookup(nullptr), -1);
}

}  // namespace
