// LD_PRELOAD library for tests: an open of a path ending in $DELAY_OPEN_SUFFIX waits
// $DELAY_OPEN_MS milliseconds first. It widens a window that is normally short (a file that a
// background job creates "soon") so that a race on it shows every time.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void maybe_wait(const char* path) {
  const char* suffix = std::getenv("DELAY_OPEN_SUFFIX");
  const char* ms = std::getenv("DELAY_OPEN_MS");
  if (path == nullptr || suffix == nullptr || ms == nullptr || *suffix == '\0') return;
  const std::size_t n = std::strlen(path), k = std::strlen(suffix);
  if (n < k || std::strcmp(path + n - k, suffix) != 0) return;
  const long wait = std::atol(ms);
  timespec t{wait / 1000, (wait % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  maybe_wait(path);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  maybe_wait(path);
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  maybe_wait(path);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dir, path, flags, mode);
}

}  // extern "C"
