// A value that threads read and write without ordering: flags, codes and
// intervals whose latest value is enough, never a hand-over of data.
#pragma once

#include <atomic>

template <typename T>
class CRelaxed {
 public:
  CRelaxed() = default;  // zero
  CRelaxed(const CRelaxed&) = delete;
  CRelaxed& operator=(const CRelaxed&) = delete;

  // No converting constructor, so `cond ? value : 0` stays a T.
  operator T() const { return m_v.load(std::memory_order_relaxed); }
  CRelaxed& operator=(T v) {
    m_v.store(v, std::memory_order_relaxed);
    return *this;
  }
  T Load() const { return m_v.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> m_v{};
};
