#include "config/keyword_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "support/free_line.h"
#include "support/input_file.h"
#include "support/number_reader.h"

namespace surfgen {
namespace {

// Copies characters into the buffer line by line; stops taking them after line 100.
class LineFiller {
 public:
  explicit LineFiller(LineBuffer& buffer) : buffer_(buffer) { buffer_.clear(); }

  // Takes the characters of [first, last); false once the buffer holds all its lines.
  bool put(const char* first, const char* last) {
    for (const char* p = first; p < last; ++p) {
      if (line_ >= kBufferLines) return false;
      if (*p == '\n') {
        ++line_;
        column_ = 0;
      } else if (column_ < kLineWidth) {
        buffer_.lines[static_cast<std::size_t>(line_)][static_cast<std::size_t>(column_++)] = *p;
      }
    }
    return line_ < kBufferLines;
  }

 private:
  LineBuffer& buffer_;
  int line_ = 0;
  int column_ = 0;
};

bool in_numeric_set(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

bool is_word_char(char c) {
  return in_numeric_set(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters that end a number read in free format; a carriage return is one so that files
// with CRLF line ends read as they do with LF.
bool ends_number(char c) { return c == ' ' || c == '\t' || c == ',' || c == '/' || c == '\r'; }

// Column (0-based) where key begins in line as a word on its outer sides, or npos.
std::size_t word_position(std::string_view line, std::string_view key) {
  std::size_t first = line.find(key);
  if (key.empty() || first == std::string_view::npos) return std::string_view::npos;
  std::size_t after_last = line.rfind(key) + key.size();
  bool left = first == 0 || !is_word_char(line[first - 1]);
  bool right = after_last == line.size() || !is_word_char(line[after_last]);
  return left && right ? first : std::string_view::npos;
}

std::string_view trim_blanks(std::string_view s) {
  const char* blanks = " \t\r";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Where the value field of a key begins: the file's label, the line (1-based) and the
// column (0-based) of the field's first character.
struct FieldPlace {
  std::string_view label;
  int line;
  std::size_t column;
};

void append_count(std::string& out, std::size_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The report names the line and the column (1-based) where the text shown begins, or where
// the value would begin when the field is blank, so that the line can be found in the file.
Status unreadable(const FieldPlace& at, std::size_t offset, std::string_view key,
                  std::string_view text) {
  std::string report;
  report.append(at.label).append(":");
  append_count(report, static_cast<std::size_t>(at.line));
  report.append(":");
  append_count(report, at.column + offset + 1);
  report.append(": key '").append(key).append("': cannot read a number from '");
  report.append(text).append("'");
  return Status::fail(kExitIo, std::move(report));
}

// Reads the number that starts the value field, as a free-format read does.
Status read_value_field(std::string_view field, const FieldPlace& at, std::string_view key,
                        float& value) {
  std::size_t p = 0;
  while (p < field.size() && !in_numeric_set(field[p])) ++p;
  if (p == field.size()) {
    const std::string_view shown = trim_blanks(field);
    const std::size_t offset =
        shown.empty() ? 0 : static_cast<std::size_t>(shown.data() - field.data());
    return unreadable(at, offset, key, shown);
  }
  std::size_t end = p + 1;
  while (end < field.size() && in_numeric_set(field[end - 1])) ++end;
  std::string_view number = field.substr(p, end - p);

  float v = 0.0f;
  NumberScan scan = read_real(number.data(), number.data() + number.size(), v, NumberForms::plain);
  bool ended = scan.end == number.data() + number.size() || ends_number(*scan.end);
  if (scan.error != NumberError::none || !ended) {
    // Show the whole word the number text begins in, as the user wrote it.
    while (p > 0 && is_word_char(field[p - 1])) --p;
    std::string_view shown = field.substr(p);
    std::size_t stop = 0;
    while (stop < shown.size() && !ends_number(shown[stop])) ++stop;
    return unreadable(at, p, key, shown.substr(0, stop));
  }
  value = v;
  return Status::ok();
}

}  // namespace

void LineBuffer::clear() {
  for (auto& l : lines) l.fill(' ');
}

void fill_line_buffer(std::string_view text, LineBuffer& buffer) {
  LineFiller filler(buffer);
  filler.put(text.data(), text.data() + text.size());
}

Status load_keyword_file(const std::filesystem::path& path, bool must_exist, LineBuffer& buffer,
                         bool* created) {
  buffer.clear();
  if (created != nullptr) *created = false;
  const std::string name = path.lexically_normal().string();
  auto failure = [&name](const char* what, const std::string& why) {
    return Status::fail(kExitIo, name + ": " + what + ": " + why);
  };

  InputFile in = open_input_file(path, !must_exist);
  if (in.fd < 0) return failure("cannot open", in.error);
  if (created != nullptr) *created = in.created;

  LineFiller filler(buffer);
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(in.fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ::close(in.fd);
      return failure("cannot read", std::strerror(err));
    }
    if (got == 0 || !filler.put(chunk, chunk + got)) break;
  }
  ::close(in.fd);
  return Status::ok();
}

KeyPosition find_key(std::string_view key, const LineBuffer& buffer) {
  KeyPosition at;
  for (int k = 1; k <= kBufferLines; ++k) {
    std::size_t c = word_position(buffer.line(k), key);
    if (c == std::string_view::npos) continue;
    if (at.count++ == 0) {
      at.line = k;
      at.column = c;
    }
  }
  return at;
}

std::pair<std::size_t, std::size_t> value_columns(std::string_view line, std::size_t column,
                                                  std::size_t key_size) {
  std::size_t p = column + key_size + 1;
  while (p < line.size() && !in_numeric_set(line[p])) ++p;
  if (p >= line.size()) return {line.size(), line.size()};
  std::size_t end = p;
  while (end < line.size() && in_numeric_set(line[end])) ++end;
  return {p, end};
}

Status stringparser(std::string_view key, const LineBuffer& buffer, int& error_flag,
                    std::string_view label, Console& console, float& value) {
  error_flag = 0;
  const KeyPosition at = find_key(key, buffer);
  const int found = at.count;
  const int chosen = at.line;
  const std::size_t column = at.column;
  if (found == 0) {
    console.line(FreeLine().text("ERROR! : ").text(key).text(" not found in ").text(label).str());
    error_flag = 1;
    return Status::ok();
  }

  // The one character after the key is skipped, whatever it is.
  std::string_view line = buffer.line(chosen);
  std::size_t start = column + key.size() + 1;
  std::string_view field = start < line.size() ? line.substr(start) : std::string_view();
  float v = 0.0f;
  const FieldPlace at_field{label, chosen, std::min(start, line.size())};
  if (Status s = read_value_field(field, at_field, key, v); !s.is_ok()) return s;

  if (found > 1) {
    console.line(FreeLine()
                     .text("WARNING : more than one instance of '")
                     .text(key)
                     .text("' in ")
                     .text(label)
                     .str());
    console.line(FreeLine().text("Value of '").text(key).text("' taken to be ").real(v).str());
  }
  value = v;
  return Status::ok();
}

}  // namespace surfgen
