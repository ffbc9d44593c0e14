// The file operations a project folder needs, behind a small interface so
// that tests can make any single step fail (or stop, as a crash would) and
// check what is left on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace marbulon::store {

// Matches an error about a path that does not exist.
const base::Error& ErrNotExist();
// Matches an error about a path that already exists.
const base::Error& ErrExist();

// An open file for writing.
class File {
 public:
  virtual ~File() = default;
  // Writes every byte or fails; after a failure some bytes may be written.
  virtual base::Status Write(std::string_view data) = 0;
  // Flushes the file's content to stable storage.
  virtual base::Status Sync() = 0;
  // The file's current size in bytes.
  virtual base::Result<int64_t> Size() = 0;
  // Closes the file; a second call does nothing.
  virtual base::Status Close() = 0;
};

class FS {
 public:
  virtual ~FS() = default;
  // Creates a file that must not exist yet, for writing, with the mode.
  virtual base::Result<std::unique_ptr<File>> CreateNew(const std::string& path, unsigned mode) = 0;
  // Opens a file for writing at its end, creating it with the mode when
  // missing; *created tells which happened.
  virtual base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path, unsigned mode,
                                                         bool* created) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // Succeeds when the path can be examined.
  virtual base::Status Stat(const std::string& path) = 0;
  // Replaces `to` with `from` in one step.
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Status Truncate(const std::string& path, int64_t size) = 0;
  // Flushes a folder's entries (names made, renamed) to stable storage.
  virtual base::Status SyncDir(const std::string& path) = 0;
  // Makes the folder and any missing parents.
  virtual base::Status MkdirAll(const std::string& path, unsigned mode) = 0;
};

// The operating system's files.
FS& OSFS();

}  // namespace marbulon::store
