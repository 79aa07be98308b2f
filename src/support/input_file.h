#pragma once
// Opening an input file of a case: regular files only, so that a FIFO or a device can neither
// hang a run nor feed it without end.

#include <filesystem>
#include <string>

namespace surfgen {

struct InputFile {
  int fd = -1;           // open for reading (blocking), or -1
  bool created = false;  // the file was absent and has been created empty
  std::string error;     // why it could not be opened, when fd is -1
};

// Opens path for reading. An absent file is created empty when create_if_absent (its folder
// must exist); anything but a regular file is refused without reading from it or waiting.
InputFile open_input_file(const std::filesystem::path& path, bool create_if_absent);

// The words that reports append for a file that open_input_file created.
inline constexpr const char* kCreatedNote = "the file was absent and has been created empty";

}  // namespace surfgen
