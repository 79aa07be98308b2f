// The terrain record reader on arbitrary bytes, with small blocks so that numbers and line
// ends fall across block boundaries, against the chunked reader with small chunks on a few
// threads: both must give the same nodes or the same report. Input: one byte choosing the
// block size, one the chunk size and thread count, then the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "terrain/node_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t block = 1 + data[0] % 64;
  const std::size_t chunk = 1 + data[1] % 32;
  const int threads = 1 + data[1] / 64;
  std::vector<std::uint8_t> bytes(data + 2, data + size);
  bytes.push_back(0);  // fmemopen needs a non-empty buffer
  std::FILE* f = fmemopen(bytes.data(), bytes.size() - 1 == 0 ? 1 : bytes.size() - 1, "rb");
  if (f == nullptr) return 0;
  constexpr std::int64_t kCount = 12;
  float x[kCount], y[kCount], z[kCount];
  surfgen::RecordError error;
  bool ok = surfgen::read_node_records(f, block, kCount, x, y, z, error);
  std::fclose(f);
  if (!ok && error.reason.empty()) __builtin_trap();
  const std::size_t n = bytes.size() - 1;
  if (n == 0) return 0;  // the stream read fmemopen's one-byte stand-in for an empty file

  int fd = memfd_create("roug.dat", 0);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), n) != static_cast<ssize_t>(n)) {
    ::close(fd);
    return 0;
  }
  float cx[kCount], cy[kCount], cz[kCount];
  surfgen::RecordError chunk_error;
  bool chunk_ok = surfgen::read_node_records(fd, surfgen::ReadPlan{threads, chunk, 64}, kCount, cx,
                                             cy, cz, chunk_error);
  ::close(fd);
  if (chunk_ok != ok || chunk_error.line != error.line || chunk_error.record != error.record ||
      chunk_error.reason != error.reason) {
    __builtin_trap();
  }
  if (ok && (std::memcmp(x, cx, sizeof x) != 0 || std::memcmp(y, cy, sizeof y) != 0 ||
             std::memcmp(z, cz, sizeof z) != 0)) {
    __builtin_trap();
  }
  return 0;
}
