#include "import/raster_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace surfgen::import {
namespace {

// What kind of file that GDAL would wait on path is, or nullptr.
const char* waits_on(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode)) {
    // Opened without waiting, to ask whether it is a terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const bool terminal = ::isatty(fd) != 0;
    ::close(fd);
    if (terminal) return "a terminal";
  }
  return nullptr;
}

}  // namespace

Status check_raster_name(const std::string& name) {
  const char* kind = waits_on(name);
  if (kind == nullptr) {
    const std::size_t open = name.find(":\"");
    const std::size_t close = open == std::string::npos ? open : name.find('"', open + 2);
    if (close != std::string::npos) kind = waits_on(name.substr(open + 2, close - open - 2));
  }
  if (kind == nullptr) return Status::ok();
  return Status::fail(kExitIo, name + ": cannot open as a raster: " + kind +
                                   ", not a file that can be read to its end");
}

}  // namespace surfgen::import
