// The journal of one local repository: the atomic files written during a run,
// keyed by final name, committed together (every temporary file renamed into
// place) or rolled back together (every temporary file removed). Thread-safe:
// download workers create files while the run that owns the journal reads them
// back; commit and rollback happen after the workers have finished.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transaction/atomic/file.h"

namespace depotsync::transaction::journal {

class Journal {
 public:
  // A rollback also removes the directories that the journal's own files
  // created and that are empty once those files are gone; with `within` given
  // (a repository directory), only that directory and those below it.
  explicit Journal(atomic::OpenOptions options = {}, std::string within = {});
  static std::unique_ptr<Journal> New() { return std::make_unique<Journal>(); }

  // Opens an atomic file for `name` (throws its error, the journal unchanged);
  // a file already pending under that name is abandoned. The caller writes it.
  std::shared_ptr<atomic::File> Create(const std::string& name);
  // A pending file under `name` that holds the same bytes as the file `source`
  // will after the commit: a hard link (atomic::File::Link) of its pending
  // temporary file when `source` is pending here, else of the file `source`
  // itself. Null, and nothing pending, when `name` already is that very file.
  // A file already pending under `name` is abandoned. Throws PathError.
  std::shared_ptr<atomic::File> Link(const std::string& source, const std::string& name);
  // The pending file under `name`, rewound to its start, as a readable stream;
  // closing it closes the temporary file (a later commit tolerates that).
  // Throws PathError("open-temp", name, ENOENT) -- NotExist() -- when no open
  // file is pending under that name.
  std::shared_ptr<atomic::File> OpenTemp(const std::string& name);
  // Closes every pending file, then renames each into place and flushes the
  // directories renamed into. The files named by CommitLast are renamed after
  // all others, in that order (with sync_data, once the directories of the
  // others are flushed), so a client that reads an index finds its files. On
  // failure rolls back what was not renamed yet and throws.
  void Commit();
  // The final names of the top-level index files that every commit renames
  // last, in this order; kept for every later transaction.
  void CommitLast(std::vector<std::string> names);
  // Removes the final file `name` at the commit (an index file in its place of
  // the CommitLast order), for a file that the upstream no longer has; a file
  // pending under that name is abandoned. A rollback forgets the removal.
  void RemoveOnCommit(const std::string& name);
  // Abandons every pending file, then removes the directories made for the
  // transaction's files that are left empty; never throws.
  void Rollback() noexcept;

  // The number of pending files.
  std::size_t Pending() const;
  // The temporary paths of the pending files.
  std::vector<std::string> TempNames() const;

 private:
  // Commit and Rollback with mu_ held.
  void commitLocked();
  // Makes `file` the pending file under `name` (abandoning one pending there
  // before) and remembers the directories it created.
  void pendLocked(const std::string& name, const std::shared_ptr<atomic::File>& file);
  // Renames one pending file into place; remembers its directory for the flush.
  void commitOne(const std::string& name, atomic::File& file, std::set<std::string>& directories);
  // Removes the final file of a pending removal (absent already is no error).
  void removeOne(const std::string& name, std::set<std::string>& directories);
  void syncDirectories(std::set<std::string>& directories);
  void rollbackLocked() noexcept;
  // Removes the empty directories of madeDirs_ (within within_) and forgets them.
  void removeMadeDirs() noexcept;

  atomic::OpenOptions options_;
  std::string within_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<atomic::File>> files_;
  // Renamed after every other file, in this order.
  std::vector<std::string> last_;
  // Final files the current transaction removes.
  std::set<std::string> removals_;
  // The directories the current transaction's files created.
  std::set<std::string> madeDirs_;
};

// One way out of a step that writes into a journal: leaving the scope rolls the
// journal back unless the step committed it (Commit) or hands its pending files
// on to a later commit (Keep). So every error, interrupt or early return of the
// step abandons what it fetched, without a catch at each call.
class Transaction {
 public:
  explicit Transaction(Journal& journal) : journal_(journal) {}
  // Rolls the journal back unless Commit or Keep was called; never throws.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Journal::Commit (which rolls back what it could not rename, then throws).
  void Commit();
  // Leaves the pending files for a later commit.
  void Keep() noexcept { decided_ = true; }

 private:
  Journal& journal_;
  bool decided_ = false;
};

}  // namespace depotsync::transaction::journal
