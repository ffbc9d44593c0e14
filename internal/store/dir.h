// A project folder: project.json, replaced whole on every save, and
// commands.jsonl, the change log, which only grows by one line per change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/project/model.h"
#include "internal/store/fs.h"

namespace marbulon::store {

inline constexpr std::string_view ProjectFile = "project.json";
inline constexpr std::string_view LogFile = "commands.jsonl";
inline constexpr std::string_view AssetsDir = "assets";

class Dir {
 public:
  // The folder.
  std::string Path;

  explicit Dir(std::string path, FS* fs = nullptr) : Path(std::move(path)), fs_(fs ? fs : &OSFS()) {}

  // A Dir for a folder whose project.json can be examined; nothing is read.
  static base::Result<Dir> Open(const std::string& path, FS* fs = nullptr);

  // Makes <path>/assets (and the folder) for a new project, refusing a
  // folder that already holds project.json. The caller saves the project.
  static base::Result<Dir> Prepare(const std::string& path, FS* fs = nullptr);

  // A new project folder: Prepare, then Save. No log file is made; the
  // first append makes it.
  static base::Result<Dir> Create(const std::string& path, const project::Project& p, FS* fs = nullptr);

  // Removes what writes that never finished left behind (".tmp-*" files in
  // the folder and in its assets folder): a crash between making such a
  // file and renaming it leaves one that nothing names. Called by the one
  // owner of the folder when it opens it, before anything writes there.
  // The number removed; a file that cannot be removed stays.
  int RemoveLeftovers() const;

  // Reads and decodes project.json, which includes the whole-project check.
  base::Result<project::Project> Load() const;

  // Checks the project, encodes it and replaces project.json atomically.
  base::Status Save(const project::Project& p) const;

  // Replaces project.json with the bytes, atomically.
  base::Status SaveBytes(std::string_view bytes) const;
  // The bytes of project.json ("load project: %w" when it cannot be read).
  base::Result<std::string> LoadBytes() const;

  // Appends the value's compact JSON as one line of the change log and
  // flushes it to stable storage before returning. A failed append leaves
  // the log as it was before it. The value's JSON binding must be visible
  // (internal/project/codec.h for the model records).
  template <class T>
  base::Status AppendLog(const T& value) {
    auto text = base::json::Marshal(value);
    if (!text) return base::Fail(base::Wrap("append log", text.error()));
    return AppendLine(*text);
  }
  // The same for a value already written as compact JSON text; `json` must
  // be one JSON value on one line.
  base::Status AppendLine(std::string_view json);
  // The same for a line that this program's JSON writer has just made
  // (base::json::Writer, compact, its status checked): such a line is one
  // JSON value on one line by construction and is not checked again, which
  // for a change that holds whole tracks is a pass over megabytes.
  base::Status AppendWrittenLine(std::string_view json);

  // The log's lines as raw JSON texts, in file order. A missing log is
  // empty; a torn last line (no newline after it, not valid JSON) is
  // ignored; any other invalid line is an error.
  base::Result<std::vector<std::string>> ReadLog() const;

  std::string ProjectPath() const;
  std::string LogPath() const;
  FS& Files() const { return *fs_; }

 private:
  base::Status mendTail();

  FS* fs_;
  // The log's tail has been checked for a torn line since this Dir began.
  bool tailChecked_ = false;
  // A size the log must be cut back to before the next append (a failed
  // append whose cut failed too).
  std::optional<int64_t> cutTo_;
};

// Writes the bytes to a new temporary file beside the target (owner-only
// unless a mode is given), flushes it, and renames it over the target, so
// the target holds either its old content or all of the new. No temporary
// file is left behind.
base::Status writeAtomic(FS& fs, const std::string& target, std::string_view bytes, unsigned mode = 0600);

}  // namespace marbulon::store
