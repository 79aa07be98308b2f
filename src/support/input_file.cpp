#include "support/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace surfgen {

InputFile open_input_file(const std::filesystem::path& path, bool create_if_absent) {
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  InputFile in;
  if (create_if_absent) {
    // Exclusive creation tells a created file from one that was already there, empty or not.
    in.fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (in.fd >= 0) {
      in.created = true;
    } else if (errno != EEXIST) {
      in.error = std::strerror(errno);
      return in;
    }
  }
  if (in.fd < 0) in.fd = ::open(path.c_str(), flags);
  if (in.fd < 0) {
    in.error = std::strerror(errno);
    return in;
  }
  struct stat st {};
  const char* refused = nullptr;
  if (::fstat(in.fd, &st) != 0) {
    refused = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  }
  if (refused != nullptr) {
    in.error = refused;
    ::close(in.fd);
    in.fd = -1;
    in.created = false;
    return in;
  }
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
  return in;
}

}  // namespace surfgen
