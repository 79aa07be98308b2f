#pragma once
// Handing a buffer to a file descriptor whole.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace surfgen {

// The call that hands file bytes to the system, with the contract of POSIX write(2): returns
// the number of bytes taken (possibly fewer than n) or -1 with errno set. Tests substitute one.
using WriteCall = std::function<long(int fd, const char* data, std::size_t n)>;

// write_all's result when a call took no byte and gave no error: calling again could loop
// for ever (a device or a file system that accepts nothing), so it is a failure too.
inline constexpr int kNothingTaken = -1;

// Hands n bytes at data to fd through write_call, calling again after a short or interrupted
// (EINTR) write. Returns 0, the errno of the failed call, or kNothingTaken.
int write_all(int fd, const char* data, std::size_t n, const WriteCall& write_call);

// The same through write(2) itself.
int write_all(int fd, std::string_view bytes);

// The reason a report gives for write_all's failure err: the system's text for an errno.
std::string write_failure_reason(int err);

}  // namespace surfgen
