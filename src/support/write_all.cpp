/*
 * Pushes a buffer through a write call until nothing is left, and words the failure codes that the
 * loop can return.
 */
#include "support/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace surfgen {

int write_all(int fd, const char* data, std::size_t n, const WriteCall& write_call) {
  while (n > 0) {
    const long r = write_call(fd, data, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return kNothingTaken;
    // The call must not report more than n bytes, or the unsigned n would wrap round.
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size(),
                   [](int f, const char* d, std::size_t n) { return long(::write(f, d, n)); });
}

std::string write_failure_reason(int err) {
  return err == kNothingTaken ? "no bytes accepted" : std::strerror(err);
}

}  // namespace surfgen
