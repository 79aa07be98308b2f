/*
 * Makes a uniquely named temporary folder and, on destruction, restores owner rights on its
 * subfolders before deleting the tree.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace surfgen {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "surfgen-test-XXXXXX").string();
  // mkdtemp fills in the Xs in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot make a scratch folder", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Done before increment descends, which needs these rights; links are skipped since
    // permissions would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // With ec, a failed removal does not throw from the destructor.
  fs::remove_all(path_, ec);
}

}  // namespace surfgen
