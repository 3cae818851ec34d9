/*
 * Classifies a processor from its cpuid leaves and stores the matching build level in
 * ResizeCpuLevel. A snapshot is decoded into features, vendor and features give a type code, and a
 * table turns the code into a level. The functions that take a snapshot do the work; the others
 * feed them one from the running processor or read a single leaf themselves. ResizeSelectCpuLevel
 * skips detection and takes the type code from its caller.
 */
#include "imaging/cpu/cpu_detect.h"

#include <cpuid.h>
#include <x86intrin.h>

#include <cstring>

#include "imaging/cpu/fpu_control.h"
#include "imaging/resize_internal.h"

namespace {

constexpr uint32_t Bit(const CpuidRegs& r, uint32_t CpuidRegs::*reg, int bit) {
  return ((r.*reg) >> bit) & 1u;
}

CpuidRegs Leaf(uint32_t leaf) {
  CpuidRegs r{};
  __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

// Type codes and the build each selects.
struct CTypeLevel {
  int32_t code, level;
};
constexpr CTypeLevel kTypeLevels[] = {
    {-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0},  {4, 0}, {5, 1},  {16, 1}, {17, 1},
    {64, 1}, {6, 2}, {7, 2}, {9, 2}, {65, 2}, {8, 3}, {32, 3}, {66, 3},
};

// Within a family the newest feature is tested first and decides. Family 15 with SSE2 and SSE3 but
// no 64-bit flag gives 8, which the table maps to level 3.
int32_t IntelType(const CpuFeatures& f) {
  switch (f.family) {
    case 7:
      return 16;
    case 15:
      if (!f.hasSse2) return 17;
      if (f.hasSse3) return f.has64BitExtension ? 32 : 8;
      return f.hasHyperThreading ? 7 : 6;
    case 5:
      return f.hasMmx ? 2 : 1;
    case 6:
      // SSE3 is not consulted for this family.
      return f.hasSse2 ? 9 : f.hasSse ? 5 : f.hasMmx ? 4 : 3;
    default:
      return 0;
  }
}

}  // namespace

CpuSnapshot CpuReadSnapshot() {
  CpuSnapshot s{};
  s.hasCpuid = CpuHasCpuid();
  // Executing cpuid where it does not exist would fault, so the zeroed snapshot is returned before
  // any leaf is read.
  if (!s.hasCpuid) return s;
  s.leaf0 = Leaf(0);
  // A leaf is read only when the reported maximum covers it. A skipped leaf stays zero, so its
  // features read as absent.
  if (s.leaf0.eax >= 1) s.leaf1 = Leaf(1);
  if (s.leaf0.eax >= 2) s.leaf2 = Leaf(2);
  s.ext0 = Leaf(0x80000000u);
  if (s.ext0.eax >= 0x80000001u) s.ext1 = Leaf(0x80000001u);
  return s;
}

void CpuFeaturesOf(const CpuSnapshot& s, CpuFeatures* f) {
  // Only the base fields are decoded: a signature of 0xF29 gives family 15, model 2, stepping 9.
  const uint32_t sig = s.leaf1.eax;
  f->family = (sig >> 8) & 0xF;
  f->stepping = sig & 0xF;
  f->model = (sig >> 4) & 0xF;
  f->processorType = (sig >> 12) & 0x3;
  f->featureFlags = s.leaf1.edx;
  f->cacheDescriptorsA = s.leaf2.eax;
  f->cacheDescriptorsD = s.leaf2.edx;
  f->hasMmx = Bit(s.leaf1, &CpuidRegs::edx, 23);
  f->hasSse = Bit(s.leaf1, &CpuidRegs::edx, 25);
  f->hasSse2 = Bit(s.leaf1, &CpuidRegs::edx, 26);
  // EBX bits 16-23 hold the logical processor count. The flag can be set with a count of 1, so
  // both are tested.
  const uint32_t logical = (s.leaf1.ebx >> 16) & 0xFF;
  f->hasHyperThreading = Bit(s.leaf1, &CpuidRegs::edx, 28) && logical > 1 ? 1 : 0;
  f->hasSse3 = Bit(s.leaf1, &CpuidRegs::ecx, 0);
  f->has64BitExtension = s.ext0.eax >= 0x80000001u ? Bit(s.ext1, &CpuidRegs::edx, 29) : 0;
}

int32_t CpuVendorTestOf(const CpuSnapshot& s) {
  // The twelve characters come in the order EBX, EDX, ECX and have no terminator, hence memcmp
  // with a fixed length.
  char vendor[12];
  memcpy(vendor, &s.leaf0.ebx, 4);
  memcpy(vendor + 4, &s.leaf0.edx, 4);
  memcpy(vendor + 8, &s.leaf0.ecx, 4);
  return memcmp(vendor, kCpuVendorIntel, 12) == 0 ? 1 : 0;
}

int32_t CpuTypeOf(const CpuSnapshot& s) {
  if (!s.hasCpuid) return 0;
  CpuFeatures f;
  CpuFeaturesOf(s, &f);
  if (CpuVendorTestOf(s)) return IntelType(f);
  // For other vendors the family is ignored and the highest SSE generation alone picks the code.
  return f.hasSse3 ? 66 : f.hasSse2 ? 65 : f.hasSse ? 64 : 0;
}

int32_t CpuLevelOfType(int32_t code) {
  for (const CTypeLevel& t : kTypeLevels)
    if (t.code == code) return t.level;
  return -1;
}

ResizeStatus ResizeDetectCpuLevelOf(const CpuSnapshot& s) {
  const int32_t level = CpuLevelOfType(CpuTypeOf(s));
  // Every classified code names a level; 0 stands in should one not.
  ResizeCpuLevel.store(level < 0 ? 0 : level, std::memory_order_relaxed);
  // The level is already stored at this point: kResizeCpuUnverified qualifies the choice and does
  // not undo it.
  if (!s.hasCpuid || !CpuVendorTestOf(s)) return kResizeCpuUnverified;
  return kResizeOk;
}

int32_t CpuCacheDescriptorLookupOf(const CpuSnapshot& s, const CpuCacheDescriptor* table) {
  if (table == nullptr || table[0].key == 0) return -1;
  if ((s.leaf2.eax & 0xFF) != 1) return -1;
  // At most 15 bytes are filled: three from EAX and four from each of the other registers.
  uint8_t bytes[16];
  int n = 0;
  const uint32_t regs[4] = {s.leaf2.eax, s.leaf2.ebx, s.leaf2.ecx, s.leaf2.edx};
  for (int r = 0; r < 4; ++r) {
    // Bit 31 marks a register without descriptors.
    if (regs[r] == 0 || (regs[r] & 0x80000000u) != 0) continue;
    // The low byte of EAX is the iteration count, not a descriptor.
    for (int b = r == 0 ? 1 : 0; b < 4; ++b) bytes[n++] = static_cast<uint8_t>(regs[r] >> (8 * b));
  }
  if (n == 0) return -1;
  // The table is the outer loop, so when several descriptors match, the earliest table entry wins,
  // whatever the register order.
  for (const CpuCacheDescriptor* e = table; e->key != 0; ++e)
    for (int i = 0; i < n; ++i)
      if ((e->key & 0xFF) == bytes[i]) return static_cast<int32_t>(e->value);
  return -1;
}

ResizeStatus ResizeSelectCpuLevel(int32_t code) {
  const int32_t level = CpuLevelOfType(code);
  if (level < 0) return kResizeCpuUnknownType;
  ResizeCpuLevel.store(level, std::memory_order_relaxed);
  return kResizeOk;
}

ResizeStatus ResizeDetectCpuLevel() { return ResizeDetectCpuLevelOf(CpuReadSnapshot()); }

int32_t CpuGetType() { return CpuTypeOf(CpuReadSnapshot()); }

int32_t CpuHasCpuid() {
  constexpr unsigned long long kId = 1ull << 21;
  const unsigned long long before = __readeflags();
  // Flips bit 21 of the flags and reads it back: the change sticks only where cpuid exists. The
  // saved flags are then restored.
  __writeeflags(before ^ kId);
  const unsigned long long after = __readeflags();
  __writeeflags(before);
  return ((before ^ after) & kId) != 0 ? 1 : 0;
}

void CpuGetFeatures(CpuFeatures* f) { CpuFeaturesOf(CpuReadSnapshot(), f); }

int32_t CpuVendorTest() {
  CpuSnapshot s{};
  s.hasCpuid = 1;
  s.leaf0 = Leaf(0);
  return CpuVendorTestOf(s);
}

// This and the one-line probes below execute cpuid without asking CpuHasCpuid first, so the caller
// must already know that the instruction and the leaf exist.
uint32_t CpuMaxLeaf() { return Leaf(0).eax; }
int32_t CpuHasTsc() { return static_cast<int32_t>((Leaf(1).edx >> 4) & 1); }
int32_t CpuHasMmx() { return static_cast<int32_t>((Leaf(1).edx >> 23) & 1); }
int32_t CpuHasSse() { return static_cast<int32_t>((Leaf(1).edx >> 25) & 1); }
int32_t CpuHasSse2() { return static_cast<int32_t>((Leaf(1).edx >> 26) & 1); }
int32_t CpuHasSse3() { return static_cast<int32_t>(Leaf(1).ecx & 1); }

int32_t CpuHasHtt() {
  CpuFeatures f;
  CpuGetFeatures(&f);
  return static_cast<int32_t>(f.hasHyperThreading);
}

int32_t CpuHas64Bit() {
  CpuFeatures f;
  CpuGetFeatures(&f);
  return static_cast<int32_t>(f.has64BitExtension);
}

uint64_t CpuReadTsc() { return __rdtsc(); }

int32_t CpuCacheDescriptorLookup(const CpuCacheDescriptor* table) {
  return CpuCacheDescriptorLookupOf(CpuReadSnapshot(), table);
}

int32_t CpuHasDaz() {
  const uint32_t mask = FxsaveMxcsrMask();
  return mask != 0 && (mask & 0x40) != 0 ? 1 : 0;
}
