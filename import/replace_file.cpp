#include "import/replace_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "output/temporary_files.h"

namespace surfgen::import {

Status replace_file(const std::filesystem::path& target,
                    const std::function<Status(const Sink&)>& fill) {
  const std::string name = target.lexically_normal().string();
  auto failure = [&name](const char* what, int err) {
    return Status::fail(kExitIo,
                        "surfgen-import: " + name + ": " + what + ": " + std::strerror(err));
  };

  // The same exclusive, unguessable temporary as surfgen's own outputs, with target's mode.
  TemporaryFile temp_file;
  if (Status st = create_temporary(target.lexically_normal(), temp_file); !st.is_ok()) {
    return Status::fail(kExitIo, "surfgen-import: " + st.report());
  }
  const int fd = temp_file.fd;
  const std::string temp = temp_file.path.string();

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
