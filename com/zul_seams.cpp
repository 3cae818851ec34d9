/*
 * Keeps one seam record, created on first use and never deleted.
 */
#include "com/zul_seams.h"

ZulSeams& ZulApiSeams() {
  static ZulSeams* seams = new ZulSeams();
  return *seams;
}

void ZulResetApiSeams() { ZulApiSeams() = ZulSeams(); }
