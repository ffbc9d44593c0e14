/*
 * Implements the file interface with direct system calls, where each failing call turns its errno
 * into an error that names the operation and path. Opening goes through openFile, which hands the
 * new descriptor to an OSFile that owns it until Close or destruction. The path-based operations
 * keep no state between calls, so one shared OS object serves the whole process. Durable
 * replacement takes several calls in order: write, Sync, Close, Rename, then SyncDir on the
 * folder.
 */
#include "internal/store/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <system_error>

namespace marbulon::store {

const base::Error& ErrNotExist() {
  static const base::Error e = base::Error::New("file does not exist");
  return e;
}

const base::Error& ErrExist() {
  static const base::Error e = base::Error::New("file already exists");
  return e;
}

namespace {

// "<op> <path>: <reason>", the reason in lower case as the system's own
// messages are usually shown; missing and existing paths stay testable.
std::string reason(int err) {
  std::string r = strerror(err);
  // tolower is undefined for negative values, so a char above 127 must pass through unsigned char
  // first.
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

// Only ENOENT and EEXIST wrap a matchable error; OpenAppend depends on the EEXIST case to detect
// an existing file.
base::Error pathError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::string(op) + " " + path + ": " + reason(err);
  if (err == ENOENT) return base::Error::Wrap(msg, {ErrNotExist()});
  if (err == EEXIST) return base::Error::Wrap(msg, {ErrExist()});
  return base::Errorf(msg);
}

// Owns fd_, with -1 meaning closed; path_ serves only error messages.
class OSFile final : public File {
 public:
  OSFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A close error is dropped here, so a caller that must know about it has to call Close itself
  // first.
  ~OSFile() override { (void)Close(); }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(pathError("write", path_, errno));
      }
      // write may take fewer bytes than asked: if 4 of 10 go out, the loop continues with the
      // remaining 6.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Status Sync() override {
    if (::fsync(fd_) != 0) return base::Fail(pathError("sync", path_, errno));
    return {};
  }

  base::Result<int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return base::Fail(pathError("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  base::Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before closing, so a failed close is never retried on a number the system may
    // already have given to another file.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return base::Fail(pathError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// The mode counts only when flags include O_CREAT, and the process umask still reduces it.
// O_CLOEXEC keeps the descriptor out of programs started later.
base::Result<std::unique_ptr<File>> openFile(const std::string& path, int flags, unsigned mode,
                                             std::string_view op) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(pathError(op, path, errno));
  return std::unique_ptr<File>(new OSFile(fd, path));
}

class OS final : public FS {
 public:
  base::Result<std::unique_ptr<File>> CreateNew(const std::string& path, unsigned mode) override {
    return openFile(path, O_WRONLY | O_CREAT | O_EXCL, mode, "open");
  }

  base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path, unsigned mode,
                                                 bool* created) override {
    // O_EXCL makes the existence check and the creation one step, so success proves that this call
    // made the file.
    auto f = openFile(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, mode, "open");
    if (f) {
      *created = true;
      return f;
    }
    // Other failures return at once and leave *created untouched.
    if (!f.error().Is(ErrExist())) return f;
    *created = false;
    // Without O_CREAT, a file removed since the first attempt gives ErrNotExist instead of being
    // created while *created says false.
    return openFile(path, O_WRONLY | O_APPEND, mode, "open");
  }

  base::Result<std::string> ReadFile(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(pathError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::Fail(pathError("read", path, err));
      }
      // Zero means end of file; reading until then avoids relying on a size that could change
      // meanwhile.
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  base::Status Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return base::Fail(pathError("stat", path, errno));
    return {};
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::Fail(base::Errorf("rename " + from + " " + to + ": " + reason(errno)));
    }
    return {};
  }

  base::Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return base::Fail(pathError("remove", path, errno));
    return {};
  }

  // A size beyond the current end extends the file with zero bytes.
  base::Status Truncate(const std::string& path, int64_t size) override {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0)
      return base::Fail(pathError("truncate", path, errno));
    return {};
  }

  base::Status SyncDir(const std::string& path) override {
    // An empty path means the current folder, as when a bare file name has no parent part.
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(pathError("open", path, errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; their renames are as durable
    // as they get.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return base::Fail(pathError("sync", path, err));
    return {};
  }

  // Builds the path one part at a time: "a/b/c" tries a, a/b, then a/b/c. Folders made before a
  // failure stay in place.
  base::Status MkdirAll(const std::string& path, unsigned mode) override {
    std::filesystem::path p(path);
    std::filesystem::path cur;
    for (const auto& part : p) {
      cur /= part;
      // The root needs no making, and a trailing slash yields an empty last part.
      if (part.empty() || part == "/") continue;
      if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) == 0) continue;
      int err = errno;
      struct stat st;
      // An existing folder, or a link to one, is fine; anything else in the way is reported as
      // ENOTDIR, so the error does not match ErrExist.
      if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::Fail(pathError("mkdir", cur.string(), err == EEXIST ? ENOTDIR : err));
    }
    return {};
  }
};

}  // namespace

FS& OSFS() {
  static OS fs;
  return fs;
}

}  // namespace marbulon::store
