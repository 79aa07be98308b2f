/*
 * Finds sibling programs on disk and turns a program path into text a shell can run.
 * find_companions yields raw paths, empty where nothing runnable is found. command_for takes such
 * a path, compares it with what a PATH search would hit, and returns either the bare name or the
 * path quoted by shell_word.
 */
#include "case/next_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace surfgen::casegen {
namespace {

namespace fs = std::filesystem;

bool runnable(const std::string& path, struct stat& st) {
  // st is filled for the caller too, and holds nothing usable when stat fails. The regular-file
  // check keeps out directories, which often pass X_OK.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

Companions find_companions(const std::string& exe, const std::string& build_dir,
                           const std::string& build_surfgen, const std::string& build_view) {
  Companions c;
  if (exe.empty()) return c;
  const fs::path here = fs::path(exe).parent_path();
  struct stat st;
  // The build tree is decided here for good: a build path that isn't runnable leaves its field
  // empty, with no look beside exe.
  if (!build_dir.empty() && same_dir(here, build_dir)) {
    if (runnable(build_surfgen, st)) c.surfgen = build_surfgen;
    if (runnable(build_view, st)) c.view = build_view;
    return c;
  }
  if (runnable((here / "surfgen").string(), st)) c.surfgen = (here / "surfgen").string();
  if (runnable((here / "surfgen-view").string(), st)) c.view = (here / "surfgen-view").string();
  return c;
}

std::string command_for(const std::string& name, const std::string& path,
                        const std::string& path_env) {
  struct stat want;
  if (!runnable(path, want)) return name;
  // The first NAME on PATH, as the shell takes it (an empty entry is the current folder).
  std::string_view rest = path_env;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    struct stat st;
    if (runnable((dir.empty() ? std::string(".") : dir) + "/" + name, st)) {
      // Device and inode identify the file, so a symlink or another spelling of the folder still
      // matches. A different file found first ends the search, since the shell would run that one.
      if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) return name;
      break;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return shell_word(path);
}

std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_./+,:@%=-") == std::string::npos;
  if (plain && text[0] != '-') return text;
  // Bytes that are not printable ASCII (a UTF-8 name) as \xNN in bash's $'...' quoting, so
  // that the word is printed escaped and still names the same file.
  bool printable = true;
  for (const char ch : text) printable = printable && ch >= ' ' && ch <= '~';
  if (!printable) {
    std::string q = "$'";
    for (const char ch : text) {
      // Unsigned, so the shifts below index 0 to 15: byte 0xc3 gives "\xc3". Two digits are
      // written each time, so a following "c" isn't read as part of the escape.
      const auto b = static_cast<unsigned char>(ch);
      if (ch == '\\' || ch == '\'') {
        q += '\\';
        q += ch;
      } else if (b >= 0x20 && b <= 0x7e) {
        q += ch;
      } else {
        const char* hex = "0123456789abcdef";
        q += "\\x";
        q += hex[b >> 4];
        q += hex[b & 15];
      }
    }
    return q + "'";
  }
  std::string q = "'";
  for (const char ch : text) {
    if (ch == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them.
      q += "'\\''";
    } else {
      q += ch;
    }
  }
  return q + "'";
}

}  // namespace surfgen::casegen
