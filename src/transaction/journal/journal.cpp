/*
 * Gathers new files and removals under their final names and applies them in one commit. Commit
 * first closes all pending files, then renames and removes, and leaves the names given to
 * CommitLast until the directories of the others are flushed. Each entry is dropped once applied,
 * so a rollback after a failure discards only what is left; files already renamed keep their final
 * names. The public methods take the mutex, and the private helpers that touch the shared maps
 * expect it to be held. Transaction ties a journal to a scope and rolls back unless Commit was
 * called.
 */
#include "transaction/journal/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include "errors/error.h"
#include "logsetup/log.h"

namespace depotsync::transaction::journal {

namespace {

const logsetup::Logger& Log() {
  static const logsetup::Logger logger("dm.transaction");
  return logger;
}

// Gives a path that can be flushed in every case: "a/b" gives "a", "/b" gives "/" and a bare "b"
// gives ".".
std::string DirectoryOf(const std::string& name) {
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

}  // namespace

Journal::Journal(atomic::OpenOptions options, std::string within)
    : options_(options), within_(std::move(within)) {
  while (within_.size() > 1 && within_.back() == '/') within_.pop_back();
}

void Journal::pendLocked(const std::string& name, const std::shared_ptr<atomic::File>& file) {
  madeDirs_.insert(file->MadeDirectories().begin(), file->MadeDirectories().end());
  // try_emplace leaves an existing entry alone. The earlier pending file is then abandoned, which
  // removes its temporary file, and the new one takes its place: the last file for a name wins.
  auto [it, inserted] = files_.try_emplace(name, file);
  if (!inserted) {
    it->second->Abandon();
    it->second = file;
  }
}

std::shared_ptr<atomic::File> Journal::Create(const std::string& name) {
  std::lock_guard lock(mu_);
  auto file = atomic::Open(name, options_);
  // Done only after the open succeeded, so a failed Create leaves a planned removal in force.
  removals_.erase(name);
  pendLocked(name, file);
  return file;
}

std::shared_ptr<atomic::File> Journal::Link(const std::string& source, const std::string& name) {
  std::lock_guard lock(mu_);
  std::string from = source;
  // A source still pending in this journal does not have its final name yet, or that name holds
  // the old content, so the link is made from its temporary file.
  if (auto it = files_.find(source); it != files_.end() && !it->second->Finished()) {
    from = it->second->Name();
  }
  struct stat want {
  }, have{};
  if (::lstat(from.c_str(), &want) != 0) throw PathError("link", from, LastSystemError());
  // Same device and inode mean the name already is this file. Renaming one link over another of
  // the same file does nothing and would leave the temporary name behind, so nothing is queued and
  // callers get null.
  if (::lstat(name.c_str(), &have) == 0 && S_ISREG(have.st_mode) && S_ISREG(want.st_mode) &&
      have.st_dev == want.st_dev && have.st_ino == want.st_ino) {
    return nullptr;
  }
  auto file = atomic::File::Link(from, name, options_);
  pendLocked(name, file);
  return file;
}

std::shared_ptr<atomic::File> Journal::OpenTemp(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  // A pending file without an open descriptor, such as a hard link, is treated like an unknown
  // name.
  if (it == files_.end() || !it->second->IsOpen()) {
    throw PathError("open-temp", name, std::make_error_code(std::errc::no_such_file_or_directory),
                    "file does not exist");
  }
  // The caller shares the pending file itself, not a second handle, so this also moves the
  // position for whoever is writing it.
  it->second->Seek(0, io::Whence::kStart);
  return it->second;
}

void Journal::Commit() {
  std::lock_guard lock(mu_);
  try {
    commitLocked();
  } catch (...) {
    // The lock is already held here, hence the helper and not Rollback.
    rollbackLocked();
    throw;
  }
}

void Journal::commitLocked() {
  // Close phase: every file is flushed and closed before the first rename, so a
  // failure here leaves all final names untouched.
  for (auto& [name, file] : files_) {
    try {
      file->Close();
    } catch (const PathError& e) {
      if (!atomic::IsClosed(e)) throw;
    }
  }
  DS_LOG_DEBUG(Log(), "journal commit started");
  // A set, so a directory that receives a hundred files is flushed once.
  std::set<std::string> directories;
  // A copy for quick lookup only; last_ itself keeps the order in which its names are committed.
  const std::set<std::string> last(last_.begin(), last_.end());
  for (auto it = files_.begin(); it != files_.end();) {
    if (last.contains(it->first)) {
      ++it;
      continue;
    }
    commitOne(it->first, *it->second, directories);
    it = files_.erase(it);
  }
  for (auto it = removals_.begin(); it != removals_.end();) {
    if (last.contains(*it)) {
      ++it;
      continue;
    }
    removeOne(*it, directories);
    it = removals_.erase(it);
  }
  // The index files go last, once what they describe is in place (and on disk).
  bool index_pending = false;
  for (const std::string& name : last_) {
    // Without pending index files the flush in between is skipped, since the one at the end covers
    // the same directories.
    index_pending = index_pending || files_.contains(name) || removals_.contains(name);
  }
  if (index_pending) syncDirectories(directories);
  for (const std::string& name : last_) {
    if (removals_.erase(name) > 0) removeOne(name, directories);
    auto it = files_.find(name);
    if (it == files_.end()) continue;
    commitOne(it->first, *it->second, directories);
    files_.erase(it);
  }
  // The directories now hold the committed files.
  madeDirs_.clear();
  syncDirectories(directories);
  DS_LOG_DEBUG(Log(), "journal commit complete");
}

void Journal::commitOne(const std::string& name, atomic::File& file,
                        std::set<std::string>& directories) {
  try {
    file.Commit();
    directories.insert(DirectoryOf(name));
  } catch (const PathError& e) {
    // Already committed or abandoned on its own (a new package file).
    if (!atomic::IsClosed(e)) throw;
  }
}

void Journal::removeOne(const std::string& name, std::set<std::string>& directories) {
  if (::unlink(name.c_str()) != 0) {
    const std::error_code ec = LastSystemError();
    // A file that is already gone counts as removed, and its directory needs no flush because
    // nothing changed in it.
    if (ec != std::errc::no_such_file_or_directory) throw PathError("remove", name, ec);
    return;
  }
  DS_LOG_DEBUG(Log(), "removed {}", name);
  directories.insert(DirectoryOf(name));
}

void Journal::RemoveOnCommit(const std::string& name) {
  std::lock_guard lock(mu_);
  // A pending file of this name is dropped first, otherwise the commit would rename it into place
  // only to delete it.
  auto it = files_.find(name);
  if (it != files_.end()) {
    it->second->Abandon();
    files_.erase(it);
  }
  removals_.insert(name);
}

void Journal::syncDirectories(std::set<std::string>& directories) {
  if (options_.sync_data) {
    // A rename is durable only once the directory holding the new entry is flushed.
    for (const auto& dir : directories) {
      if (const std::error_code ec = options_.disk->SyncDirectory(dir)) {
        throw PathError("sync", dir, ec);
      }
    }
  }
  // Emptied so that the next phase flushes only the directories it changes itself.
  directories.clear();
}

void Journal::CommitLast(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  last_ = std::move(names);
}

void Journal::Rollback() noexcept {
  std::lock_guard lock(mu_);
  rollbackLocked();
}

void Journal::rollbackLocked() noexcept {
  DS_LOG_DEBUG(Log(), "journal rollback started");
  for (auto& [name, file] : files_) {
    if (file) file->Abandon();
  }
  files_.clear();
  removals_.clear();
  removeMadeDirs();
  DS_LOG_DEBUG(Log(), "journal rollback complete");
}

void Journal::removeMadeDirs() noexcept {
  // In reverse order a directory comes before its parents. rmdir removes only
  // an empty directory: one that holds a file committed on its own, or
  // anything another writer put there, stays.
  for (auto it = madeDirs_.rbegin(); it != madeDirs_.rend(); ++it) {
    const std::string& dir = *it;
    // The byte after the prefix must be a slash: with "/srv/m" as the limit, "/srv/m/x" is inside
    // but "/srv/mirror" is not. A limit of "/" already ends in one. An empty limit allows every
    // directory.
    const bool inside = within_.empty() || dir == within_ ||
                        (dir.size() > within_.size() && dir.starts_with(within_) &&
                         (within_.back() == '/' || dir[within_.size()] == '/'));
    if (inside && ::rmdir(dir.c_str()) == 0) DS_LOG_DEBUG(Log(), "removed directory {}", dir);
  }
  madeDirs_.clear();
}

std::size_t Journal::Pending() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

std::vector<std::string> Journal::TempNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(files_.size());
  // A file that was finished on its own stays listed until the commit or rollback, so a returned
  // name may no longer exist on disk.
  for (const auto& [name, file] : files_) names.push_back(file->Name());
  return names;
}

Transaction::~Transaction() {
  // Covers leaving the scope early, by a return or an exception, before Commit was called.
  if (!decided_) journal_.Rollback();
}

void Transaction::Commit() {
  // Decided before the commit: a failed commit has rolled back on its own.
  decided_ = true;
  journal_.Commit();
}

}  // namespace depotsync::transaction::journal
