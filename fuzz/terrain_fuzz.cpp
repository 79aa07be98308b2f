// The terrain record reader on arbitrary bytes, with small blocks so that numbers and line
// ends fall across block boundaries. Input: one byte choosing the block size, then the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "terrain/node_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t block = 1 + data[0] % 64;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  bytes.push_back(0);  // fmemopen needs a non-empty buffer
  std::FILE* f = fmemopen(bytes.data(), bytes.size() - 1 == 0 ? 1 : bytes.size() - 1, "rb");
  if (f == nullptr) return 0;
  constexpr std::int64_t kCount = 12;
  float x[kCount], y[kCount], z[kCount];
  surfgen::RecordError error;
  bool ok = surfgen::read_node_records(f, block, kCount, x, y, z, error);
  std::fclose(f);
  if (!ok && error.reason.empty()) __builtin_trap();
  return 0;
}
