/*
 * Keeps one process-wide record, created on first use and never freed, so references to it stay
 * valid through exit; a reset assigns the defaults in place.
 */
#include "live/dvr_live_seams.h"

DvrLiveSeams& DvrApiSeams() {
  static DvrLiveSeams* seams = new DvrLiveSeams();
  return *seams;
}

void DvrResetApiSeams() { DvrApiSeams() = DvrLiveSeams(); }
