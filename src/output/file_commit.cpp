#include "output/file_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "output/interrupt_signals.h"
#include "support/parallel.h"
#include "support/small_file.h"
#include "support/write_all.h"

namespace surfgen {
namespace fs = std::filesystem;
namespace {

// The name a record is made under, as a temporary's target, and its endings.
constexpr const char* kRecordName = "surfgen-commit";
constexpr const char* kRecordHead = "surfgen file commit 1\n";

Status io_failure(const fs::path& target, const char* what, int err) {
  return Status::fail(kExitIo, target.string() + ": " + what + ": " + std::strerror(err));
}

// Where link(2) gives one of these, the file system has no hard links for this folder.
bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == EXDEV; }

// The folder's entries reach the disk (best effort: some file systems refuse).
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

fs::path folder_of(const fs::path& p) {
  fs::path f = p.parent_path();
  return f.empty() ? fs::path(".") : f;
}

// A record's fields: "<length>:<bytes>" each, any byte allowed in a name.
void put_field(std::string& text, const std::string& field) {
  text += std::to_string(field.size());
  text += ':';
  text += field;
  text += '\n';
}

struct RecordReader {
  const std::string& text;
  std::size_t at = 0;
  bool ok = true;

  std::string field() {
    std::size_t colon = text.find(':', at);
    std::size_t n = 0;
    if (colon == std::string::npos ||
        std::from_chars(text.data() + at, text.data() + colon, n).ptr != text.data() + colon ||
        colon + 1 + n + 1 > text.size() || text[colon + 1 + n] != '\n') {
      ok = false;
      return {};
    }
    std::string f = text.substr(colon + 1, n);
    at = colon + 1 + n + 1;
    return f;
  }
  unsigned long long number() {
    const std::string f = field();
    unsigned long long v = 0;
    if (ok && std::from_chars(f.data(), f.data() + f.size(), v).ptr != f.data() + f.size()) {
      ok = false;
    }
    return v;
  }
};

// One file of a record: what it replaced and how the earlier one is kept.
struct RecordEntry {
  fs::path target, pending, kept;
  unsigned long long dev = 0, ino = 0;
};

struct Record {
  unsigned long long pid = 0;
  std::vector<fs::path> created;
  std::vector<RecordEntry> entries;
};

bool parse_record(const std::string& text, Record& record) {
  if (text.rfind(kRecordHead, 0) != 0) return false;
  RecordReader in{text, std::strlen(kRecordHead)};
  record.pid = in.number();
  const unsigned long long folders = in.number();
  for (unsigned long long k = 0; in.ok && k < folders; ++k) record.created.emplace_back(in.field());
  const unsigned long long files = in.number();
  for (unsigned long long k = 0; in.ok && k < files; ++k) {
    RecordEntry e;
    e.target = in.field();
    e.pending = in.field();
    e.kept = in.field();
    e.dev = in.number();
    e.ino = in.number();
    record.entries.push_back(e);
  }
  return in.ok && in.at == text.size();
}

bool exists_here(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// Puts one record's files back as they were before its commit; 0 or the errno of the first
// file that could not be put back, named in failed.
int roll_back(const Record& record, fs::path& failed) {
  for (auto e = record.entries.rbegin(); e != record.entries.rend(); ++e) {
    struct stat st {};
    if (!e->kept.empty()) {
      // A kept copy that is there holds the earlier file: it goes back over the target (when
      // both are one file still, rename leaves both names, and the copy goes).
      if (exists_here(e->kept, st)) {
        if (::rename(e->kept.c_str(), e->target.c_str()) != 0) {
          failed = e->target;
          return errno;
        }
        ::unlink(e->kept.c_str());
      }
    } else if (!exists_here(e->pending, st) && exists_here(e->target, st) && st.st_dev == e->dev &&
               st.st_ino == e->ino) {
      // There was no earlier file, and the target is the new one.
      if (::unlink(e->target.c_str()) != 0) {
        failed = e->target;
        return errno;
      }
    }
    ::unlink(e->pending.c_str());
  }
  return 0;
}

// The pid in any name ".<name>.<pid>.<six letters or digits><ending>", or 0.
pid_t owner_of(const std::string& name, const std::string& ending) {
  if (name.size() < 1 + ending.size() + 7 + 2 || name[0] != '.' || !name.ends_with(ending))
    return 0;
  const std::size_t rand_at = name.size() - ending.size() - 6;
  if (name[rand_at - 1] != '.') return 0;
  for (std::size_t k = rand_at; k < rand_at + 6; ++k) {
    const char c = name[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
  }
  std::size_t digits = rand_at - 1;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits == rand_at - 1 || rand_at - 1 - digits > 9 || digits < 3 || name[digits - 1] != '.')
    return 0;
  pid_t pid = 0;
  std::from_chars(name.data() + digits, name.data() + rand_at - 1, pid);
  return pid;
}

// Removes the temporaries and kept copies, of any target, of processes that no longer exist.
void remove_stale_files(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (process_gone(owner_of(name, ".tmp")) || process_gone(owner_of(name, ".kept"))) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

// A file of a record as reports name it: under case_dir as the user gave it, where it lies there.
std::string shown(const fs::path& file, const fs::path& case_dir) {
  const fs::path inside = file.lexically_relative(fs::absolute(case_dir).lexically_normal());
  if (inside.empty() || *inside.begin() == "..") return file.string();
  return (case_dir / inside).lexically_normal().string();
}

// Puts back the records in dir that no live process holds.
Status put_back_records_in(const fs::path& dir, const fs::path& case_dir,
                           std::vector<std::string>& notes) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(std::string(".") + kRecordName + ".", 0) == 0 && name.ends_with(".rec"))
        names.push_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) {
    const fs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Its owner holds a lock on it from before it has this name until after the name is gone:
    // a lock that can be had, on a name still there, is one of a process that ended.
    struct stat by_fd {
    }, by_name{};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &by_fd) != 0 ||
        ::lstat(path.c_str(), &by_name) != 0 || by_fd.st_ino != by_name.st_ino ||
        by_fd.st_dev != by_name.st_dev) {
      ::close(fd);
      continue;
    }
    const std::string text = read_small_file(path);
    Record record;
    if (!parse_record(text, record)) {
      ::close(fd);
      notes.push_back(path.string() + ": not a record this program can read; left as it is");
      continue;
    }
    fs::path failed;
    if (int err = roll_back(record, failed)) {
      ::close(fd);
      return Status::fail(
          kExitIo, shown(failed, case_dir) + ": cannot put back the earlier file of process " +
                       std::to_string(record.pid) + ", cut off while it replaced it: " +
                       std::strerror(err) + " (" + path.string() + " names the earlier files)");
    }
    ::unlink(path.c_str());
    for (auto f = record.created.rbegin(); f != record.created.rend(); ++f) ::rmdir(f->c_str());
    std::set<fs::path> folders{dir};
    for (const RecordEntry& e : record.entries) folders.insert(folder_of(e.target));
    for (const fs::path& f : folders) sync_folder(f);
    ::close(fd);
    std::string list;
    for (const RecordEntry& e : record.entries) {
      list += (list.empty() ? "" : ", ") + shown(e.target, case_dir);
    }
    notes.push_back("put back the files process " + std::to_string(record.pid) +
                    " was replacing when it was cut off: " + list);
  }
  return Status::ok();
}

}  // namespace

void remove_stale_folders(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    pid_t pid = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    if (first == last || std::from_chars(first, last, pid).ptr != last || !process_gone(pid)) {
      continue;
    }
    std::error_code remove_ec;
    fs::remove_all(e.path(), remove_ec);
  }
}

int posix_rename(const char* from, const char* to) { return ::rename(from, to); }

int posix_link(const char* from, const char* to) { return ::link(from, to); }

FileCommit::FileCommit(fs::path record_folder, fs::path staging, KeptCalls kept_calls)
    : record_folder_(std::move(record_folder)),
      staging_(std::move(staging)),
      kept_calls_(std::move(kept_calls)) {}

FileCommit::~FileCommit() {
  if (state_ == State::pending) {
    for (auto& e : entries_) {
      if (e->file.fd >= 0) ::close(e->file.fd);
      ::unlink(e->file.path.c_str());
      if (e->kept_made && !e->kept_by_rename) ::unlink(e->kept.c_str());
    }
  } else if (state_ == State::committed) {
    finish();
  }
  forget_tracking();
  if (record_fd_ >= 0) ::close(record_fd_);
}

void FileCommit::forget_tracking() {
  for (auto& e : entries_) {
    untrack(e->file.path);
    if (!e->kept.empty()) untrack(e->kept);
  }
}

Status FileCommit::create(const fs::path& target, PendingFile*& file, const NameSource& names) {
  auto e = std::make_unique<Entry>();
  e->file.target = target;
  TemporaryFile temp;
  {
    SignalsWait wait;
    if (Status s = create_temporary(target, temp, staging_, names); !s.is_ok()) return s;
    track(temp.path);
  }
  e->file.path = temp.path;
  e->file.fd = temp.fd;
  entries_.push_back(std::move(e));
  file = &entries_.back()->file;
  return Status::ok();
}

Status FileCommit::share(const PendingFile& from, const fs::path& target) {
  auto e = std::make_unique<Entry>();
  e->file.target = target;
  bool linked = false;
  int err = 0;
  {
    SignalsWait wait;
    linked = link_temporary(from.path, target, staging_, e->file.path);
    if (linked) track(e->file.path);
    err = errno;
  }
  if (!linked) {
    if (err != EPERM && err != EXDEV && err != EOPNOTSUPP && err != EMLINK) {
      return io_failure(target, "cannot link", err);
    }
    // No hard links here: a copy of its bytes.
    PendingFile* copy = nullptr;
    if (Status s = create(target, copy); !s.is_ok()) return s;
    if (Status s = close(*copy); !s.is_ok()) return s;
    std::error_code ec;
    fs::copy_file(from.path, copy->path, fs::copy_options::overwrite_existing, ec);
    if (ec) return Status::fail(kExitIo, target.string() + ": cannot copy: " + ec.message());
    return Status::ok();
  }
  entries_.push_back(std::move(e));
  return Status::ok();
}

std::vector<const PendingFile*> FileCommit::pending() const {
  std::vector<const PendingFile*> files;
  for (const auto& e : entries_) files.push_back(&e->file);
  return files;
}

Status FileCommit::close(PendingFile& file, bool sync) {
  const int fd = file.fd;
  file.fd = -1;
  int err = 0;
  if (sync && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return io_failure(file.target, "close failed", err);
  return Status::ok();
}

void FileCommit::need_folder(const fs::path& folder) { folders_.push_back(folder); }

Status FileCommit::write_record() {
  std::string text = kRecordHead;
  put_field(text, std::to_string(::getpid()));
  put_field(text, std::to_string(created_.size()));
  for (const fs::path& f : created_) put_field(text, fs::absolute(f).string());
  put_field(text, std::to_string(entries_.size()));
  for (const auto& e : entries_) {
    put_field(text, fs::absolute(e->file.target).string());
    put_field(text, fs::absolute(e->file.path).string());
    put_field(text, e->kept.empty() ? std::string() : fs::absolute(e->kept).string());
    put_field(text, std::to_string(e->dev));
    put_field(text, std::to_string(e->ino));
  }
  // Written and locked under a temporary name, so that the record name only ever shows a whole
  // record whose owner holds it.
  const fs::path name = record_folder_ / kRecordName;
  TemporaryFile temp;
  if (Status s = create_temporary(name, temp); !s.is_ok()) return s;
  auto failed = [&](int err) {
    ::close(temp.fd);
    ::unlink(temp.path.c_str());
    return io_failure(record_folder_, "cannot write the record of the commit", err);
  };
  if (::flock(temp.fd, LOCK_EX) != 0) return failed(errno);
  if (int err = write_all(temp.fd, text)) return failed(err == -1 ? EIO : err);
  if (::fsync(temp.fd) != 0) return failed(errno);
  fs::path record = temp.path;
  record.replace_extension(".rec");
  if (!rename_without_replacing(temp.path, record)) return failed(errno);
  sync_folder(record_folder_);
  record_ = record;
  record_fd_ = temp.fd;
  return Status::ok();
}

void FileCommit::drop_record() {
  if (record_.empty()) return;
  ::unlink(record_.c_str());
  sync_folder(record_folder_);
  record_.clear();
  if (record_fd_ >= 0) ::close(record_fd_);
  record_fd_ = -1;
}

void FileCommit::drop_pending_and_kept() {
  for (auto& e : entries_) {
    if (!e->renamed) ::unlink(e->file.path.c_str());
    // A hard link is another name of a target that is as it was; a kept file moved by rename
    // was put back.
    if (e->kept_made && !e->kept_by_rename) ::unlink(e->kept.c_str());
  }
}

int FileCommit::put_back(std::size_t count, const RenameCall& rename_call, const Entry** failed) {
  for (std::size_t k = count; k-- > 0;) {
    Entry& e = *entries_[k];
    int r = 0;
    if (e.renamed) {
      r = e.kept_made ? rename_call(e.kept.c_str(), e.file.target.c_str())
                      : ::unlink(e.file.target.c_str());
    } else if (e.kept_by_rename && e.kept_made) {
      r = rename_call(e.kept.c_str(), e.file.target.c_str());
    } else {
      continue;
    }
    if (r != 0) {
      *failed = &e;
      return errno;
    }
    e.renamed = false;
    if (e.kept_by_rename) e.kept_made = false;
  }
  return 0;
}

Status FileCommit::mixed(const Entry& failed, int err, const Entry& undo, int undo_err) const {
  std::string report = failed.file.target.string() + ": cannot replace: " + std::strerror(err) +
                       "; " + (undo.kept_made ? "putting back the earlier " : "removing the new ") +
                       undo.file.target.string() + " failed too: " + std::strerror(undo_err) +
                       ". The files are mixed:";
  std::string is_new, earlier, kept;
  for (const auto& e : entries_) {
    std::string& list = e->renamed ? is_new : earlier;
    list += (list.empty() ? " " : ", ") + e->file.target.string();
    if (e->renamed && e->kept_made) {
      kept += (kept.empty() ? "" : ", ") + e->file.target.filename().string() + " as " +
              e->kept.string();
    }
  }
  report += is_new + " new";
  if (!earlier.empty()) report += ";" + earlier + " as they were";
  if (!kept.empty()) report += "; the earlier files are kept (" + kept + ")";
  return Status::fail(kExitIo, report + "; the next run in this case puts them back");
}

// A kept copy of e's earlier file: a hard link under a new kept name, tracked from the moment it
// exists; where there are no hard links, a new kept name that nothing has yet, for the rename
// just before e's own. false with errno set when it fails.
bool FileCommit::keep(Entry& e) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const fs::path kept = kept_name(e.file.target, kept_calls_.names);
    SignalsWait wait;
    if (kept_calls_.link(e.file.target.c_str(), kept.c_str()) == 0) {
      e.kept = kept;
      e.kept_made = true;
      track(kept);
      return true;
    }
    if (errno == EEXIST) continue;
    if (!no_hard_links(errno)) return false;
    struct stat st {};
    if (::lstat(kept.c_str(), &st) == 0) continue;
    e.kept = kept;
    e.kept_by_rename = true;
    return true;
  }
  errno = EEXIST;
  return false;
}

Status FileCommit::commit(const RenameCall& rename_call) {
  auto give_up = [&](Status s) {
    drop_pending_and_kept();
    drop_record();
    for (auto f = created_.rbegin(); f != created_.rend(); ++f) ::rmdir(f->c_str());
    state_ = State::done;
    return s;
  };
  // The earlier files kept by a second name, each tracked from the moment it exists.
  for (auto& e : entries_) {
    struct stat st {};
    if (::stat(e->file.path.c_str(), &st) == 0) {
      e->dev = st.st_dev;
      e->ino = st.st_ino;
    }
    if (::lstat(e->file.target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!keep(*e))
      return give_up(io_failure(e->file.target, "cannot keep the earlier file", errno));
  }

  // From here on the commit decides the outcome; a signal waits for it and is dropped.
  begin_commit();
  for (const fs::path& f : folders_) {
    if (::mkdir(f.c_str(), 0777) == 0) {
      created_.push_back(f);
    } else if (errno != EEXIST) {
      return give_up(io_failure(f, "cannot create", errno));
    }
  }
  if (Status s = write_record(); !s.is_ok()) return give_up(s);

  for (std::size_t k = 0; k < entries_.size(); ++k) {
    Entry& e = *entries_[k];
    int err = 0;
    if (e.kept_by_rename) {
      if (rename_without_replacing(e.file.target, e.kept)) {
        e.kept_made = true;
      } else {
        err = errno;
      }
    }
    if (err == 0 && rename_call(e.file.path.c_str(), e.file.target.c_str()) == 0) {
      e.renamed = true;
      continue;
    }
    if (err == 0) err = errno;
    const Entry* undo_failed = nullptr;
    if (int undo_err = put_back(k + 1, rename_call, &undo_failed)) {
      // The kept copies are now the only earlier files: they stay, named by the record.
      for (auto& other : entries_) {
        if (other->renamed) continue;
        ::unlink(other->file.path.c_str());
        if (other->kept_made && !other->kept_by_rename) ::unlink(other->kept.c_str());
      }
      state_ = State::done;
      return mixed(e, err, *undo_failed, undo_err);
    }
    return give_up(io_failure(e.file.target, "cannot replace", err));
  }
  state_ = State::committed;
  return Status::ok();
}

void FileCommit::finish(int threads) {
  if (state_ != State::committed) return;
  state_ = State::done;
  std::set<fs::path> folders;
  for (const auto& e : entries_) folders.insert(folder_of(e->file.target));
  for (const fs::path& f : folders) sync_folder(f);
  drop_record();
  std::vector<const fs::path*> kept;
  for (const auto& e : entries_) {
    if (e->kept_made) kept.push_back(&e->kept);
  }
  // Each removal drops a large file's pages, which takes a while: on the pool's threads, a
  // file to each, so that they go at once.
  const int parts = static_cast<int>(std::min<std::size_t>(kept.size(), std::max(threads, 1)));
  run_on_threads(parts, [&](int t) {
    for (std::size_t k = static_cast<std::size_t>(t); k < kept.size();
         k += static_cast<std::size_t>(parts)) {
      ::unlink(kept[k]->c_str());
    }
  });
}

Status FileCommit::undo(const RenameCall& rename_call) {
  if (state_ != State::committed) return Status::ok();
  state_ = State::done;
  const Entry* failed = nullptr;
  if (int err = put_back(entries_.size(), rename_call, &failed)) {
    return Status::fail(kExitIo, "putting back the earlier " + failed->file.target.string() +
                                     " failed: " + std::strerror(err) +
                                     "; the next run in this case puts it back");
  }
  drop_record();
  for (auto f = created_.rbegin(); f != created_.rend(); ++f) ::rmdir(f->c_str());
  return Status::ok();
}

Status fill_pending(FileCommit& files, const fs::path& target,
                    const std::function<Status(const Sink&)>& fill, bool sync) {
  PendingFile* file = nullptr;
  if (Status s = files.create(target, file); !s.is_ok()) return s;
  int write_error = 0;
  const int fd = file->fd;
  const Sink sink = [fd, &write_error](std::string_view bytes) {
    write_error = write_all(fd, bytes);
    return write_error == 0;
  };
  if (Status s = fill(sink); !s.is_ok()) return s;
  if (write_error != 0) {
    return Status::fail(kExitIo,
                        target.string() + ": cannot write: " + write_failure_reason(write_error));
  }
  return files.close(*file, sync);
}

Status replace_one_file(const fs::path& target, const std::function<Status(const Sink&)>& fill,
                        bool sync) {
  FileCommit files(folder_of(target));
  if (Status s = fill_pending(files, target, fill, sync); !s.is_ok()) return s;
  if (Status s = files.commit(); !s.is_ok()) return s;
  files.finish();
  return Status::ok();
}

Status put_back_cut_commits(const fs::path& case_dir, std::vector<std::string>& notes) {
  const fs::path dir = case_dir.empty() ? fs::path(".") : case_dir;
  // A set of sector cases records its commit in the folder that holds them.
  const fs::path above = (dir / "..").lexically_normal();
  for (const fs::path& d : {dir, dir / "topography", dir / "tecplot", above}) {
    if (Status s = put_back_records_in(d.lexically_normal(), case_dir, notes); !s.is_ok()) return s;
  }
  for (const fs::path& d : {dir, dir / "topography", dir / "tecplot"}) remove_stale_files(d);
  // A sector set's staging folder lies in the folder that holds its cases.
  remove_stale_folders(dir, std::string(kStagingTag));
  remove_stale_folders(above, std::string(kStagingTag));
  return Status::ok();
}

}  // namespace surfgen
