// Holds the product to its promise that no secret reaches a trace line: the
// targets hand it the secrets they gave the product, and any trace line that
// carries one of them ends the run. An input that itself holds a secret
// may have it echoed in a trace as device text, so such a run is not judged.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"

class SecretWatch {
 public:
  explicit SecretWatch(std::vector<std::string> secrets) : m_secrets(std::move(secrets)) {
    PlatSetDebugSink(&SecretWatch::Sink, this);
  }
  SecretWatch(const SecretWatch&) = delete;
  SecretWatch& operator=(const SecretWatch&) = delete;

  // Judges the traces of the next run unless the input holds a secret.
  void Begin(const uint8_t* data, size_t size) {
    m_judge = true;
    for (const std::string& s : m_secrets) {
      if (memmem(data, size, s.data(), s.size()) != nullptr) m_judge = false;
    }
  }

 private:
  static void Sink(const char* text, void* context) {
    auto* self = static_cast<SecretWatch*>(context);
    if (!self->m_judge) return;
    for (const std::string& s : self->m_secrets) {
      if (strstr(text, s.c_str()) != nullptr) {
        fprintf(stderr, "a trace line carries a secret: %s", text);
        abort();
      }
    }
  }

  std::vector<std::string> m_secrets;
  std::atomic<bool> m_judge{false};
};
