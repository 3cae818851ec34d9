// Collects the debugger output of the test process while it lives.
#pragma once

#include <mutex>
#include <string>

#include "platform/kernel.h"

// Registers itself as the debug sink for its lifetime. The sink holds this object's address, so
// copying is disabled, and the destructor unregisters before the members go away.
class TraceCapture {
 public:
  TraceCapture() { PlatSetDebugSink(&TraceCapture::Sink, this); }
  ~TraceCapture() { PlatSetDebugSink(nullptr, nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::string Text() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_text;
  }
  int Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_text.clear();
    m_count = 0;
  }

 private:
  // Static so that it fits a plain callback; the context carries the object back. Text and count
  // change under one lock, as output may arrive from another thread.
  static void Sink(const char* text, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_text += text;
    ++self->m_count;
  }

  std::mutex m_lock;
  std::string m_text;
  int m_count = 0;
};
