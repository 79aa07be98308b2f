#pragma once
// The tests' scratch folder: one of its own per test, so that tests can run side by side.

#include <filesystem>

namespace surfgen {

// A fresh folder (mkdtemp, surfgen-test-XXXXXX) under the system's temporary folder, removed
// with its content when the object goes; folders a test left read-only are made writable
// first. Throws std::filesystem::filesystem_error when no folder can be made.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace surfgen
