// Selection of the resize build and processor identification. Nothing in
// the component calls the selection routines: the level stays 0 (generic)
// until a caller runs one of them.
//
// The classification is a pure function of a processor snapshot (the cpuid
// leaves it reads), so that every branch can be tried on any machine; the
// real routines take the snapshot of the running processor.
#pragma once

#include <cstdint>

#include "imaging/resize.h"

// The vendor that the type codes 1-32 stand for.
constexpr char kCpuVendorIntel[] = "GenuineIntel";

struct CpuidRegs {
  uint32_t eax, ebx, ecx, edx;
};

// What the classification reads. Leaves the processor does not report are
// zero.
struct CpuSnapshot {
  int32_t hasCpuid;
  CpuidRegs leaf0;  // highest leaf, vendor in EBX, EDX, ECX
  CpuidRegs leaf1;  // signature and feature flags
  CpuidRegs leaf2;  // cache descriptors
  CpuidRegs ext0;   // 0x80000000: highest extended leaf
  CpuidRegs ext1;   // 0x80000001: extended feature flags
};

struct CpuFeatures {
  uint32_t family;  // base family, bits 8-11 of the signature
  uint32_t stepping;
  uint32_t model;  // base model, bits 4-7
  uint32_t processorType;
  uint32_t featureFlags;  // leaf 1 EDX
  uint32_t cacheDescriptorsA;
  uint32_t cacheDescriptorsD;
  uint32_t hasMmx;
  uint32_t hasSse;
  uint32_t hasSse2;
  uint32_t hasHyperThreading;  // the flag and more than one logical processor
  uint32_t hasSse3;
  uint32_t has64BitExtension;  // 0 when leaf 0x80000001 is not reported
};

// A pair of CpuCacheDescriptorLookup's table; a key of 0 ends the table.
struct CpuCacheDescriptor {
  uint32_t key;  // the descriptor in the low byte
  uint32_t value;
};

// ---------------------------------------------------------- the snapshot

CpuSnapshot CpuReadSnapshot();

void CpuFeaturesOf(const CpuSnapshot& s, CpuFeatures* f);
int32_t CpuVendorTestOf(const CpuSnapshot& s);
// The processor type code: 0 without cpuid, else by vendor, family and
// features (1-9, 16, 17, 32 for kCpuVendorIntel; 64-66 or 0 for others).
int32_t CpuTypeOf(const CpuSnapshot& s);
// The build level of a type code (-1 and 0-4 give 0), or -1 for a code that
// names none.
int32_t CpuLevelOfType(int32_t code);
// Sets the level from the snapshot's type code; kResizeCpuUnverified
// without cpuid or for another vendor, else 0.
ResizeStatus ResizeDetectCpuLevelOf(const CpuSnapshot& s);
// The value of the first pair whose key's low byte is one of the leaf-2
// descriptor bytes; -1 for none, a null or empty table, an iteration count
// other than 1, or no register with descriptors.
int32_t CpuCacheDescriptorLookupOf(const CpuSnapshot& s, const CpuCacheDescriptor* table);

// ------------------------------------------------- the running processor

// Level from a type code: 0, or kResizeCpuUnknownType with the level unchanged.
ResizeStatus ResizeSelectCpuLevel(int32_t code);
ResizeStatus ResizeDetectCpuLevel();

int32_t CpuGetType();
int32_t CpuHasCpuid();  // 1 when the identification flag can be toggled
void CpuGetFeatures(CpuFeatures* f);
int32_t CpuVendorTest();

uint32_t CpuMaxLeaf();
int32_t CpuHasTsc();
int32_t CpuHasMmx();
int32_t CpuHasSse();
int32_t CpuHasSse2();
int32_t CpuHasHtt();
int32_t CpuHasSse3();
int32_t CpuHas64Bit();
uint64_t CpuReadTsc();
int32_t CpuCacheDescriptorLookup(const CpuCacheDescriptor* table);
// 1 when denormals-are-zero is supported (bit 6 of the MXCSR mask).
int32_t CpuHasDaz();
