/*
 * Builds the streaming session: holder and config first, then the three stream tools, only once
 * InitParts has returned 1.
 */
#include "device/zul436_live_reader.h"

#include <new>

ZUL436LiveReader::~ZUL436LiveReader() {
  m_pH264Tool.reset();
  m_pH265Tool.reset();
  m_pH265RTP.reset();
}

BOOL ZUL436LiveReader::Init() {
  if (InitParts(new (std::nothrow) MediaRecHolderCat0(), new (std::nothrow) ZUL436MediaConfig()) !=
      1) {
    return 0;
  }
  // A tool left from an earlier call is kept, not replaced.
  if (!m_pH264Tool) m_pH264Tool.reset(new (std::nothrow) H264Tool());
  if (!m_pH265Tool) m_pH265Tool.reset(new (std::nothrow) H265Tool());
  if (!m_pH265RTP) m_pH265RTP.reset(new (std::nothrow) H265RTP());
  return m_pH264Tool && m_pH265Tool && m_pH265RTP ? 1 : 0;
}
