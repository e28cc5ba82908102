// Human-readable byte counts and the free space of a file system, for the size
// listing; the creation of the directories that hold downloaded files; the
// sorted listing of a directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace depotsync::fsutils {

// "%d B" below 1024; otherwise the count divided by the largest power of 1024
// (up to 1024^6) that does not exceed it, "%.1f %ciB" with the unit letter of
// "KMGTPE": 1536 -> "1.5 KiB", 1048575 -> "1024.0 KiB". A negative count is
// written in bytes.
std::string ByteCount(std::int64_t bytes);

// "\nAvailable disk space under <path>: <ByteCount(free)>", where free is the
// number of free blocks (including those reserved for the super-user) times the
// block size of the file system holding `path`. Throws Error("cannot check
// available space under <path> due to: <reason>") when it cannot be queried.
std::string FreeSpace(const std::string& path);

// Creates `dir` and its missing parents with the bits 0755 (less the umask).
// Throws PathError("mkdir", ...), also when a component exists as a non-directory.
void MakeDirs(const std::string& dir);

// The names in `dir` without "." and "..", sorted byte-wise: the lexical order
// of the directory walks. Throws PathError("open" or "readdirent", dir, ...).
std::vector<std::string> ReadDirNames(const std::string& dir);

// Which entries ReadDirNames keeps.
enum class DirEntries { kAll, kMaybeDirectories };
// ReadDirNames; with kMaybeDirectories the entries the directory itself marks
// as something other than a directory (symbolic links included) are left out,
// so a walk does not test each of 100,000 files; an entry of unknown kind stays.
std::vector<std::string> ReadDirNames(const std::string& dir, DirEntries which);

}  // namespace depotsync::fsutils
