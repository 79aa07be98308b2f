#include "import/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace surfgen::import {

Status replace_file(const std::filesystem::path& target,
                    const std::function<Status(const Sink&)>& fill) {
  const std::string name = target.lexically_normal().string();
  auto failure = [&name](const char* what, int err) {
    return Status::fail(kExitIo,
                        "surfgen-import: " + name + ": " + what + ": " + std::strerror(err));
  };

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string hidden = ".";
  hidden += target.filename().string();
  hidden += ".XXXXXX";
  std::string temp = (dir / hidden).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL: a planted name is never followed
  if (fd < 0) return failure("cannot create a temporary file", errno);

  // The replacement keeps the old file's mode; a new file gets the usual one.
  struct stat old {};
  mode_t mode = 0;
  if (::stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);

  int write_error = 0;
  Sink sink = [fd, &write_error](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  Status filled = fill(sink);
  if (filled.is_ok() && write_error != 0) filled = failure("cannot write", write_error);
  if (::close(fd) != 0 && filled.is_ok()) filled = failure("cannot write", errno);
  if (filled.is_ok() && ::rename(temp.c_str(), target.c_str()) != 0) {
    filled = failure("cannot replace", errno);
  }
  if (!filled.is_ok()) ::unlink(temp.c_str());
  return filled;
}

}  // namespace surfgen::import
