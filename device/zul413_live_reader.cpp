/*
 * Gives each session class its own holder and config pair; neither allocation is checked here, so
 * a failed one reaches InitParts as null.
 */
#include "device/zul413_live_reader.h"

#include <new>

BOOL ZUL413LiveReader::Init() {
  return InitParts(new (std::nothrow) MediaRecHolderCat1(), new (std::nothrow) ZUL413MediaConfig());
}

BOOL ZUL61xDWReader::Init() {
  return InitParts(new (std::nothrow) MediaRecHolderCat2(), new (std::nothrow) ZUL61xMediaConfig());
}

BOOL ZUL412SLiveReader::Init() {
  return InitParts(new (std::nothrow) MediaRecHolderCat3(),
                   new (std::nothrow) ZUL412SMediaConfig());
}
