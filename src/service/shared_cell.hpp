// A value shared between the pollers (writers) and the request handlers (readers). Readers get
// a copy; the lock is held only for the copy or the assignment, never across I/O.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace service {

template <class T>
class SharedCell {
 public:
  SharedCell() = default;
  explicit SharedCell(T initial) : value_(std::move(initial)) {}

  [[nodiscard]] T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Runs f(value) under the write lock; f must not block.
  template <class F>
  decltype(auto) update(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace service
