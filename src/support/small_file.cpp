/*
 * Reads a file through raw descriptor calls until end of file, without asking for its size, and
 * cuts text into views, one per line.
 */
#include "support/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace surfgen {

std::string read_small_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps past the '\n': for "a\n" start becomes 2, the size, so no empty last line is added.
    start = end + 1;
  }
  return lines;
}

}  // namespace surfgen
