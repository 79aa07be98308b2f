/*
 * Sets keys in a keyword file without disturbing its other text. The planning step resolves the
 * path, checks that the file and its folder can be written, and edits a copy in memory; the edited
 * copy is then read back through the same parser surfgen uses. Only a text that passes reaches the
 * caller, and only then is the file replaced. A refusal at any earlier step therefore leaves the
 * file on disk as it was.
 */
#include "import/config_update.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/keyword_file.h"
#include "output/file_commit.h"
#include "support/console.h"
#include "support/number_format.h"
#include "support/number_reader.h"

namespace surfgen::import {
namespace {

// Byte offset where line k (1-based) of text begins, or npos past the end.
std::size_t line_start(const std::string& text, int k) {
  std::size_t at = 0;
  for (int n = 1; n < k; ++n) {
    at = text.find('\n', at);
    if (at == std::string::npos) return at;
    ++at;
  }
  return at;
}

// A last line without a newline counts too: "a\nb" and "a\nb\n" both give 2, and an empty text
// gives 0.
int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

Status fail(const std::string& label, int line, const std::string& why) {
  return Status::fail(kExitIo, label + ":" + std::to_string(line) + ": " + why);
}

// Every key read from text as surfgen reads it gives the value set: the bytes around a value
// (one that ends in a byte no number ends in, as "606\xff") must not change what it reads.
Status check_read_back(const std::string& text, const std::vector<KeyValue>& keys,
                       const std::string& label) {
  LineBuffer buffer;
  fill_line_buffer(text, buffer);
  std::ostringstream sink;  // surfgen's console lines are not this program's output
  Console console(sink);
  for (const KeyValue& kv : keys) {
    // Looked up only so that a refusal can name the line; the value itself comes from
    // stringparser.
    const int line = find_key(kv.key, buffer).line;
    int not_found = 0;
    float v = 0.0f;
    const Status read = stringparser(kv.key, buffer, not_found, label, console, v);
    const std::string value = std::to_string(kv.value);
    if (!read.is_ok()) {
      return fail(label, line,
                  "'" + kv.key + "' = " + value +
                      " would not read back: surfgen would stop with: " + read.report() +
                      "; mend the line by hand");
    }
    // The wanted value is rounded to float as well, since the parser yields a float and an exact
    // comparison would otherwise refuse values a float cannot hold.
    if (not_found != 0 || v != static_cast<float>(kv.value)) {
      return fail(label, line,
                  "'" + kv.key + "' = " + value + " would read back as " + plain_decimal(v) +
                      "; mend the line by hand");
    }
  }
  return Status::ok();
}

}  // namespace

// Edits text in place, key by key. On failure text and notes may already hold the changes for
// earlier keys, so the caller must not write that text out.
Status update_keys(std::string& text, const std::vector<KeyValue>& keys, const std::string& label,
                   std::vector<std::string>& notes) {
  for (const KeyValue& kv : keys) {
    const std::string value = std::to_string(kv.value);
    // Filled anew for each key, because the edit for the previous one may have added a line or
    // moved columns.
    LineBuffer buffer;
    fill_line_buffer(text, buffer);
    const KeyPosition at = find_key(kv.key, buffer);
    if (at.line == 0) {
      const int lines = count_lines(text);
      // The key would become line lines + 1, so a file that already has kBufferLines lines has no
      // room for it within surfgen's reach.
      if (lines >= kBufferLines) {
        return fail(label, lines,
                    "'" + kv.key + "' is not in the first " + std::to_string(kBufferLines) +
                        " lines, the only ones surfgen reads; add '" + kv.key + " = " + value +
                        "' there by hand");
      }
      // Without this newline the key would run on from the file's last line.
      if (!text.empty() && text.back() != '\n') text.push_back('\n');
      text.append(kv.key).append(" = ").append(value).push_back('\n');
      notes.push_back(kv.key + " = " + value + " appended as line " + std::to_string(lines + 1));
      continue;
    }
    const auto [first, last] = value_columns(buffer.line(at.line), at.column, kv.key.size());
    if (first >= static_cast<std::size_t>(kLineWidth)) {
      return fail(label, at.line,
                  "'" + kv.key + "' has no number within column " + std::to_string(kLineWidth) +
                      " to replace");
    }
    // A line whose value text is no number (a comment naming the key) is where surfgen reads
    // the key too; rewriting its text would damage it without mending the lookup.
    const std::string_view old_value = buffer.line(at.line).substr(first, last - first);
    float unused = 0.0f;
    // The number must take up the whole value text; one with other characters left after it is
    // refused.
    if (read_real(old_value.data(), old_value.data() + old_value.size(), unused).end !=
        old_value.data() + old_value.size()) {
      return fail(label, at.line,
                  "'" + kv.key +
                      "' is found first on this line, where surfgen "
                      "would read it, but its value '" +
                      std::string(old_value) +
                      "' is not a number; put the key on a line of its own above it");
    }
    // first counts from 0, so with a width of 70 a three-digit value fits at first = 67 (67 + 3 =
    // 70) but not at 68.
    if (first + value.size() > static_cast<std::size_t>(kLineWidth)) {
      return fail(label, at.line,
                  "'" + kv.key + "' = " + value + " would reach past column " +
                      std::to_string(kLineWidth) + ", where surfgen stops reading");
    }
    // The number may run on past column 70 in the file: replace all of it.
    const std::size_t begin = line_start(text, at.line) + first;
    std::size_t end = begin + (last - first);
    // strchr also matches the terminating NUL of its string, so without the '\0' test a NUL byte
    // in the file would be taken as part of the number.
    while (end < text.size() && text[end] != '\0' &&
           std::strchr("0123456789.+-eE", text[end]) != nullptr) {
      ++end;
    }
    text.replace(begin, end - begin, value);
    notes.push_back(kv.key + " = " + value + " set on line " + std::to_string(at.line));
  }
  // Read back once all keys are in, so that an edit which upset a key set earlier is caught as
  // well.
  return check_read_back(text, keys, label);
}

// Changes nothing on disk, and fills change only on success. A file that does not exist is no
// error: the text starts empty and the keys are appended to it.
Status plan_config_update(const std::filesystem::path& path, const std::vector<KeyValue>& keys,
                          std::vector<std::string>& notes, ConfigChange& change) {
  namespace fs = std::filesystem;
  const std::string label = path.lexically_normal().string();
  const auto refuse = [&label](const std::string& why) {
    return Status::fail(kExitIo, label + ": " + why);
  };
  std::error_code ec;
  fs::path target = path;
  const fs::file_status link = fs::symlink_status(path, ec);
  // label keeps the path as it was given, so messages name the link while the edit goes to its
  // target.
  if (fs::is_symlink(link)) {
    // The link is the user's way of sharing the file: the shared file is the one to change.
    target = fs::canonical(path, ec);
    if (ec) {
      return refuse("is a symbolic link to " + fs::read_symlink(path, ec).string() +
                    ", which does not exist");
    }
  }
  const fs::file_status st = fs::status(target, ec);
  const bool exists = fs::exists(st);
  std::string text;
  if (exists) {
    if (!fs::is_regular_file(st)) return refuse("is not a regular file; it is left as it is");
    // A file without its owner's write bit was made read-only on purpose, whoever runs this.
    const bool owner_writes = (st.permissions() & fs::perms::owner_write) != fs::perms::none;
    // The owner's bit is tested apart from access(), which can succeed for root on a read-only
    // file.
    if (!owner_writes || ::access(target.c_str(), W_OK) != 0) {
      // errno means something only if access() was called; when the owner's bit is missing the
      // test above stops before it, and no system reason is given.
      const int why = owner_writes ? errno : 0;
      const std::string mode = padded_digits(unsigned(st.permissions() & fs::perms::mask), 4, 8);
      return refuse("is read-only (mode " + mode +
                    (why != 0 ? std::string(": ") + std::strerror(why) : std::string()) +
                    "), so its keys are not set: make it writable (chmod u+w) or set them by "
                    "hand");
    }
    // Cleared so that a failure left over from an earlier call is not reported as the reason; EIO
    // stands in when the stream sets none.
    errno = 0;
    std::ifstream in(target, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
      return refuse(std::string("cannot read: ") + std::strerror(errno != 0 ? errno : EIO));
    }
  }
  fs::path folder = target.parent_path();
  // A bare file name has an empty parent path, which access() would reject.
  if (folder.empty()) folder = ".";
  // A writable file is not enough: the replacement is made as a new file in this folder, which
  // takes both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return refuse("its folder " + folder.lexically_normal().string() +
                  " does not let a new file be made (" + std::strerror(errno) +
                  "), so its keys are not set");
  }
  if (Status s = update_keys(text, keys, label, notes); !s.is_ok()) return s;
  change.target = target;
  change.text = std::move(text);
  return Status::ok();
}

// Plans first and writes last. notes is filled while planning, so it can name changes even when
// the replacement then fails.
Status update_config_file(const std::filesystem::path& path, const std::vector<KeyValue>& keys,
                          std::vector<std::string>& notes) {
  ConfigChange change;
  if (Status s = plan_config_update(path, keys, notes, change); !s.is_ok()) return s;
  return replace_one_file(
      change.target,
      [&change](const Sink& sink) {
        sink(change.text);
        return Status::ok();
      },
      true);
}

}  // namespace surfgen::import
