#pragma once
// Several files replaced as one: each new content written in full to a pending file, then all
// renamed over their targets, the earlier files kept meanwhile under a second name. A record
// written (and synced) before the first rename names the kept copies, so that a commit cut off
// by SIGKILL or a power loss is put back by the next run that opens the case; the record goes
// when the commit is finished, and that is the moment the new files count.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/temporary_files.h"
#include "support/status.h"

namespace surfgen {

// The call that renames a file, with the contract of rename(2). Tests substitute one.
using RenameCall = std::function<int(const char* from, const char* to)>;
int posix_rename(const char* from, const char* to);

// The call that makes a hard link, with the contract of link(2). Tests substitute one.
using LinkCall = std::function<int(const char* from, const char* to)>;
int posix_link(const char* from, const char* to);

// The calls a commit makes for its kept copies: tests substitute them.
struct KeptCalls {
  LinkCall link = posix_link;
  NameSource names = random_characters;  // the random part of a kept copy's name
};

// The new content of one target, open for writing until FileCommit::close.
struct PendingFile {
  std::filesystem::path target;  // as reports name it
  std::filesystem::path path;    // where the content is written
  int fd = -1;
};

class FileCommit {
 public:
  // The record goes into record_folder, a folder of the case the next run looks in (see
  // put_back_cut_commits). Pending files are made beside their targets, or in staging when it is
  // given (a folder of the same file system, which the caller removes).
  explicit FileCommit(std::filesystem::path record_folder, std::filesystem::path staging = {},
                      KeptCalls kept_calls = {});
  // Not committed: the pending files go. Committed and neither finished nor undone: finished.
  ~FileCommit();
  FileCommit(const FileCommit&) = delete;
  FileCommit& operator=(const FileCommit&) = delete;

  // A new pending file for target, created exclusively (see create_temporary) and tracked, with
  // no gap between, so that a signal removes it. file stays valid as long as the set.
  Status create(const std::filesystem::path& target, PendingFile*& file,
                const NameSource& names = random_characters);
  // Closes file's descriptor, with sync after flushing its content to the disk. Failure: exit
  // status 2, report naming the target.
  Status close(PendingFile& file, bool sync = false);
  // A pending file for target with the content of from (written and closed): a hard link to it,
  // or where the file system refuses links, a copy. Failure: exit status 2, report naming
  // target.
  Status share(const PendingFile& from, const std::filesystem::path& target);
  // The pending files made so far, in the order of the commit.
  std::vector<const PendingFile*> pending() const;
  // A folder made at the commit when it is not there (in the order given), removed again when
  // the commit is undone or put back.
  void need_folder(const std::filesystem::path& folder);

  // Renames every pending file over its target, in the order they were created. First each
  // earlier target gets its kept copy (a hard link, tracked; where there are none, a rename just
  // before its replacement), then signals are dropped for the rest of the process
  // (begin_commit), the record is written, and the renames follow. A failed rename undoes the
  // ones before it; when that fails too, the report says which files are new and where the
  // earlier ones are kept, and the record stays for the next run. Failure: exit status 2.
  Status commit(const RenameCall& rename_call = posix_rename);
  // The renames made durable, the record removed (now the new files count), the kept copies
  // dropped, on two threads when threads > 1 (each removal drops a large file's pages).
  void finish(int threads = 1);
  // After commit, in place of finish: the earlier files put back (a new target that had none
  // removed), as a failed rename is undone. Failure: the report of the mixed set, exit status 2.
  Status undo(const RenameCall& rename_call = posix_rename);

 private:
  struct Entry {
    PendingFile file;
    std::filesystem::path kept;  // empty: target had no earlier file
    bool kept_by_rename = false;
    bool kept_made = false;
    bool renamed = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  Status write_record();
  void drop_record();
  // Undoes the renames of entries [0, count); 0 or the errno of the first put-back that failed,
  // whose entry is *failed.
  int put_back(std::size_t count, const RenameCall& rename_call, const Entry** failed);
  void drop_pending_and_kept();
  Status mixed(const Entry& failed, int err, const Entry& undo, int undo_err) const;
  void forget_tracking();

  bool keep(Entry& e);

  std::filesystem::path record_folder_, staging_, record_;
  KeptCalls kept_calls_;
  int record_fd_ = -1;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<std::filesystem::path> folders_, created_;
  enum class State { pending, committed, done } state_ = State::pending;
};

// Hands content to a pending file, in as many pieces as needed; false once a write failed.
using Sink = std::function<bool(std::string_view)>;

// A new pending file for target in files, its content written by fill through a sink, then
// closed (with sync flushed to the disk first). fill returns a failed Status to give up.
// Failure: exit status 2 and a report naming target.
Status fill_pending(FileCommit& files, const std::filesystem::path& target,
                    const std::function<Status(const Sink&)>& fill, bool sync = false);

// target replaced alone: fill_pending, then the commit, finished, its record beside target.
Status replace_one_file(const std::filesystem::path& target,
                        const std::function<Status(const Sink&)>& fill, bool sync = false);

// What names surfgen-case's staging folders: "<tag><pid>" inside an existing case folder,
// ".<name><tag><pid>" beside a new one.
constexpr std::string_view kStagingTag = ".surfgen-case-";

// Removes the folders in dir named prefix and then the pid of a process that no longer exists.
void remove_stale_folders(const std::filesystem::path& dir, const std::string& prefix);

// Puts back the commits of runs that were cut off before they finished: every record in
// case_dir, case_dir/topography, case_dir/tecplot and the folder above case_dir (where a set
// of sector cases has its record) that no live process holds. Then removes
// those folders' temporaries and kept copies of processes that no longer exist, and staging
// folders of surfgen-case runs that no longer exist. notes gets one line per set put back.
// Failure (a file that cannot be put back): exit status 2, the record stays.
Status put_back_cut_commits(const std::filesystem::path& case_dir, std::vector<std::string>& notes);

}  // namespace surfgen
