// Session classes of the command-only device families (classes 1, 2, 3).
// They stream nothing and share every operation with LiveReader except Init
// and Login.
#pragma once

#include "device/live_reader.h"

class ZUL413LiveReader : public LiveReader {
 public:
  BOOL Init() override;
  // These devices need no separate login: the session is ready as it is.
  INT Login(MediaRecHolder*) { return 1; }
};

class ZUL61xDWReader : public ZUL413LiveReader {
 public:
  BOOL Init() override;
};

class ZUL412SLiveReader : public ZUL61xDWReader {
 public:
  BOOL Init() override;
};
