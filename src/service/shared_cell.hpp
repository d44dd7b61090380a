// A value shared between the pollers (writers) and the request handlers (readers). Readers get
// a copy; the lock is held only for the copy or the assignment, never across I/O.
// Writers are preferred: once a writer waits, new readers queue behind it, so a steady stream
// of requests cannot hold an update (and the poller's thread) back.
#pragma once

#include <pthread.h>

#include <system_error>
#include <utility>

namespace service {

template <class T>
class SharedCell {
 public:
  SharedCell() { init(); }
  explicit SharedCell(T initial) : value_(std::move(initial)) { init(); }
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;
  ~SharedCell() { pthread_rwlock_destroy(&lock_); }

  [[nodiscard]] T get() const {
    pthread_rwlock_rdlock(&lock_);
    const Unlock unlock{&lock_};
    return value_;
  }

  // Runs f(value) under the write lock; f must not block.
  template <class F>
  decltype(auto) update(F&& f) {
    pthread_rwlock_wrlock(&lock_);
    const Unlock unlock{&lock_};
    return std::forward<F>(f)(value_);
  }

 private:
  struct Unlock {
    pthread_rwlock_t* lock;
    ~Unlock() { pthread_rwlock_unlock(lock); }
  };

  void init() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // The glibc default lets readers pass a waiting writer.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
  }

  mutable pthread_rwlock_t lock_;
  T value_{};
};

}  // namespace service
