// What the upgrade and download tests share: the progress reports a job
// makes, recorded in order, and the files a job uploads.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace jobtest {

// Firmware-like bytes: every position recognisable, no boundary inside.
inline std::string FileBytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + seed * 17) & 0xFF);
  return s;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 100 and the failure values end a job; 0..99 are on the way.
inline bool Terminal(int value) { return value == 100 || value < 0; }

// Every report, in order.
class Reports {
 public:
  static void Callback(int32_t value, const char* host, intptr_t zero, uintptr_t user) {
    auto* self = reinterpret_cast<Reports*>(user);
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> guard(self->m_lock);
      self->m_values.push_back(value);
      self->m_hosts.push_back(host != nullptr ? host : "(null)");
      if (zero != 0) self->m_nonZero = true;
      hook = self->m_hook;
    }
    if (hook) hook(value);
  }
  uintptr_t User() { return reinterpret_cast<uintptr_t>(this); }
  std::vector<int> Values() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values.size();
  }
  std::vector<std::string> Hosts() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_hosts;
  }
  bool NonZero() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nonZero;
  }
  int Terminals() {
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    for (int v : m_values) n += Terminal(v) ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_values.clear();
    m_hosts.clear();
  }
  // Runs inside the callback, on the job's thread, after the report was
  // recorded; null clears it.
  void SetHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_hook = std::move(hook);
  }

 private:
  std::mutex m_lock;
  std::function<void(int)> m_hook;
  std::vector<int> m_values;
  std::vector<std::string> m_hosts;
  bool m_nonZero = false;
};

}  // namespace jobtest
