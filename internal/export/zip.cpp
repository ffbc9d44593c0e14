// The export's archive. One folder always gives the same bytes: entries in
// lexical order, no times, no folder entries, one fixed Deflate level.
//
// Deflate is the whole cost of a folder of stems. Entries compress
// independently, so the archiver deflates each file on a worker as soon as
// the export has written it, into a scratch file of raw Deflate data; the
// archive is then laid out in order from those pieces. An entry whose file
// changed after it was compressed is compressed again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/export/export.h"
#include "internal/export/stems.h"

namespace marbulon::exports {

namespace fs = std::filesystem;

namespace {

// Audio hardly compresses past the fastest level, which is several times
// quicker than the default.
constexpr int kDeflateLevel = 1;
constexpr size_t kCopyChunk = 1 << 20;

std::string sysError(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// What identifies a file's contents as they were when it was compressed.
struct fileID {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime = 0;  // ns
  int64_t ctime = 0;  // ns
  bool operator==(const fileID&) const = default;
};

fileID idOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// One file deflated into a scratch file.
struct packed {
  std::string data;  // the scratch file: raw Deflate data
  fileID id;         // the file as it was read
  uint32_t mode = 0;
  uint32_t crc = 0;
  uint64_t size = 0;   // uncompressed
  uint64_t csize = 0;  // compressed
  bool done = false;
  std::optional<base::Error> err;
};

struct entry {
  std::string name;  // in the archive
  std::string rel;   // relative to the folder
  std::string path;  // on disk
  fileID id;
};

// Lists every file below dir (each folder's entries in name order, folders
// walked where they sort).
base::Status listTree(const fs::path& dir, const std::string& prefix, const std::string& rel,
                      std::vector<entry>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Fail(fmt::format("open {}: {}", dir.string(), ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename().string() < b.path().filename().string();
            });
  for (const auto& e : entries) {
    const std::string file = e.path().filename().string();
    std::string name = prefix + "/" + file;
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string sub = rel.empty() ? file : rel + "/" + file;
    if (e.is_directory(ec)) {
      if (auto st = listTree(e.path(), name, sub, out); !st) return st;
      continue;
    }
    const std::string path = e.path().string();
    // Opened now, so a file that cannot be read stops the walk here and
    // not later while compressing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(sysError("open", path));
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!statted) return base::Fail(sysError("stat", path));
    out.push_back({std::move(name), sub, path, idOf(st)});
  }
  return {};
}

base::Status writeAll(int fd, const void* data, size_t n, const std::string& path) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("write", path));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads up to n bytes; fewer only at the end of the file.
base::Result<size_t> readFull(int fd, uint8_t* p, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("read", path));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

struct closer {
  int fd;
  ~closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Deflates a file held in memory whole.
base::Status packWhole(int in, int out, const entry& e, size_t size, libdeflate_compressor* c, packed& p) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[std::max<size_t>(size, 1)]);
  const size_t bound = libdeflate_deflate_compress_bound(c, size);
  std::unique_ptr<uint8_t[]> z(new (std::nothrow) uint8_t[bound]);
  if (!buf || !z) return base::Fail(fmt::format("{}: out of memory", e.path));
  auto n = readFull(in, buf.get(), size, e.path);
  if (!n) return base::Fail(n.error());
  p.size = *n;
  p.crc = static_cast<uint32_t>(libdeflate_crc32(0, buf.get(), *n));
  p.csize = libdeflate_deflate_compress(c, buf.get(), *n, z.get(), bound);
  if (p.csize == 0) return base::Fail(fmt::format("{}: deflate failed", e.path));
  return writeAll(out, z.get(), p.csize, p.data);
}

// Deflates a file too big to hold in memory, one piece at a time.
base::Status packStream(int in, int out, const entry& e, packed& p) {
  z_stream z{};
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail(fmt::format("{}: deflate failed", e.path));
  struct ender {
    z_stream* z;
    ~ender() { deflateEnd(z); }
  } end{&z};
  std::vector<uint8_t> buf(kCopyChunk), zbuf(kCopyChunk);
  uint32_t crc = 0;
  for (bool last = false; !last;) {
    auto n = readFull(in, buf.data(), buf.size(), e.path);
    if (!n) return base::Fail(n.error());
    last = *n < buf.size();
    crc = static_cast<uint32_t>(libdeflate_crc32(crc, buf.data(), *n));
    p.size += *n;
    z.next_in = buf.data();
    z.avail_in = static_cast<uInt>(*n);
    int rc = Z_OK;
    do {
      z.next_out = zbuf.data();
      z.avail_out = static_cast<uInt>(zbuf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return base::Fail(fmt::format("{}: deflate failed", e.path));
      const size_t made = zbuf.size() - z.avail_out;
      if (auto st = writeAll(out, zbuf.data(), made, p.data); !st) return st;
      p.csize += made;
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  p.crc = crc;
  return {};
}

// Compresses e into p.data; p.id is the file as it was before reading, or
// nothing matches it when the file changed meanwhile.
base::Status pack(const entry& e, libdeflate_compressor* c, uint64_t wholeBuffer, packed& p) {
  closer in{::open(e.path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::Fail(sysError("open", e.path));
  struct stat before {};
  if (::fstat(in.fd, &before) != 0) return base::Fail(sysError("stat", e.path));
  closer out{::open(p.data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return base::Fail(sysError("open", p.data));
  p.mode = static_cast<uint32_t>(before.st_mode);
  const auto size = static_cast<uint64_t>(before.st_size);
  if (auto st = size <= wholeBuffer ? packWhole(in.fd, out.fd, e, size, c, p) : packStream(in.fd, out.fd, e, p); !st)
    return st;
  struct stat after {};
  if (::fstat(in.fd, &after) != 0) return base::Fail(sysError("stat", e.path));
  p.id = idOf(before);
  if (idOf(after) != p.id || p.size != size) p.id = {};
  return {};
}

void put16(std::string& b, uint64_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& b, uint64_t v) {
  put16(b, v & 0xffff);
  put16(b, (v >> 16) & 0xffff);
}
void put64(std::string& b, uint64_t v) {
  put32(b, v & 0xffffffff);
  put32(b, v >> 32);
}

// Copies n bytes of the file at path to fd, in the kernel where it can.
base::Status copyData(const std::string& path, uint64_t n, int fd, const std::string& zipPath) {
  closer in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::Fail(sysError("open", path));
  while (n > 0) {
    const ssize_t c = ::copy_file_range(in.fd, nullptr, fd, nullptr, std::min<uint64_t>(n, 1 << 30), 0);
    if (c > 0) {
      n -= static_cast<uint64_t>(c);
      continue;
    }
    if (c < 0 && errno == EINTR) continue;
    if (c == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return base::Fail(sysError("write", zipPath));
  }
  std::vector<uint8_t> buf;
  while (n > 0) {
    buf.resize(kCopyChunk);
    auto got = readFull(in.fd, buf.data(), std::min<uint64_t>(n, buf.size()), path);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail(fmt::format("read {}: file shrank", path));
    if (auto st = writeAll(fd, buf.data(), *got, zipPath); !st) return st;
    n -= *got;
  }
  return {};
}

}  // namespace

struct archiver::state {
  std::string dir;
  zipLimits limits;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<entry, std::shared_ptr<packed>>> queue;
  std::map<std::string, std::shared_ptr<packed>> byRel;  // the latest of each file
  std::vector<std::thread> workers;
  bool stop = false;
  size_t made = 0;  // scratch files named so far
  scratchDir scratch;
  std::optional<base::Error> scratchErr;

  void work() {
    libdeflate_compressor* c = libdeflate_alloc_compressor(kDeflateLevel);
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      if (stop) break;
      auto [e, p] = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      base::Status st;
      try {
        if (c)
          st = pack(e, c, limits.wholeBuffer, *p);
        else
          st = base::Fail(fmt::format("{}: out of memory", e.path));
      } catch (const std::bad_alloc&) {
        st = base::Fail(fmt::format("{}: out of memory", e.path));
      }
      lk.lock();
      if (!st) p->err = st.error();
      p->done = true;
      cv.notify_all();
    }
    if (c) libdeflate_free_compressor(c);
  }

  // Queues e for a worker; mu held.
  std::shared_ptr<packed> submit(entry e) {
    if (scratch.path.empty() && !scratchErr) {
      if (auto st = scratch.make("marbulon-zip-"); !st) scratchErr = st.error();
    }
    auto p = std::make_shared<packed>();
    if (scratchErr) {
      p->err = *scratchErr;
      p->done = true;
      return p;
    }
    p->data = fmt::format("{}/{}", scratch.path, made++);
    byRel[e.rel] = p;
    queue.emplace_back(std::move(e), p);
    const size_t most = static_cast<size_t>(processorsAvailable());
    if (workers.size() < most) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (workers.empty()) {
          queue.pop_back();
          p->err = base::Errorf("cannot start a worker");
          p->done = true;
        }
      }
    }
    cv.notify_one();
    return p;
  }
};

archiver::archiver(std::string dir, zipLimits limits) : s_(std::make_unique<state>()) {
  s_->dir = std::move(dir);
  s_->limits = limits;
}

archiver::~archiver() {
  {
    std::lock_guard lk(s_->mu);
    s_->stop = true;
  }
  s_->cv.notify_all();
  for (auto& t : s_->workers) t.join();
}

void archiver::written(const std::string& rel) {
  const std::string path = (fs::path(s_->dir) / rel).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // write() will say what is wrong
  std::lock_guard lk(s_->mu);
  s_->submit({"", rel, path, idOf(st)});
}

base::Status archiver::write(const std::string& zipPath) {
  closer out{::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return base::Fail(sysError("open", zipPath));
  auto fail = [](const base::Error& e) { return base::Fail(base::Wrap("export zip", e)); };

  const fs::path root(s_->dir);
  std::string base = root.filename().string();
  if (base.empty()) base = root.parent_path().filename().string();
  std::vector<entry> entries;
  if (auto st = listTree(root, base, "", entries); !st) return fail(st.error());

  // Every entry's data: what was compressed already when the file is as it
  // was then, else compressed now.
  std::vector<std::shared_ptr<packed>> data(entries.size());
  {
    std::unique_lock lk(s_->mu);
    for (size_t i = 0; i < entries.size(); ++i) {
      auto it = s_->byRel.find(entries[i].rel);
      if (it != s_->byRel.end()) {
        auto p = it->second;
        s_->cv.wait(lk, [&] { return p->done; });
        if (!p->err && p->id == entries[i].id) {
          data[i] = p;
          continue;
        }
      }
      data[i] = s_->submit(entries[i]);
    }
    for (auto& p : data) s_->cv.wait(lk, [&] { return p->done; });
  }
  for (const auto& p : data)
    if (p->err) return fail(*p->err);

  // Local headers and data in order, then the central directory; the
  // 64-bit records only where a size, an offset or the count needs them.
  const uint64_t most = s_->limits.field;
  std::string central;
  uint64_t offset = 0;
  std::string head;
  for (size_t i = 0; i < entries.size(); ++i) {
    const packed& p = *data[i];
    const std::string& name = entries[i].name;
    const bool utf8 = std::any_of(name.begin(), name.end(), [](char ch) { return static_cast<uint8_t>(ch) >= 0x80; });
    const uint16_t flags = utf8 ? 0x0800 : 0;
    const bool big = p.size >= most || p.csize >= most;
    const bool far = offset >= most;
    head.clear();
    put32(head, 0x04034b50);
    put16(head, big ? 45 : 20);
    put16(head, flags);
    put16(head, 8);  // Deflate
    put32(head, 0);  // no time or date
    put32(head, p.crc);
    put32(head, big ? 0xffffffff : p.csize);
    put32(head, big ? 0xffffffff : p.size);
    put16(head, name.size());
    put16(head, big ? 20 : 0);
    head += name;
    if (big) {
      put16(head, 0x0001);
      put16(head, 16);
      put64(head, p.size);
      put64(head, p.csize);
    }
    if (auto st = writeAll(out.fd, head.data(), head.size(), zipPath); !st) return fail(st.error());
    if (auto st = copyData(p.data, p.csize, out.fd, zipPath); !st) return fail(st.error());

    std::string extra;
    if (big) {
      put64(extra, p.size);
      put64(extra, p.csize);
    }
    if (far) put64(extra, offset);
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 63);  // made on Unix
    put16(central, big || far ? 45 : 20);
    put16(central, flags);
    put16(central, 8);
    put32(central, 0);
    put32(central, p.crc);
    put32(central, big ? 0xffffffff : p.csize);
    put32(central, big ? 0xffffffff : p.size);
    put16(central, name.size());
    put16(central, extra.empty() ? 0 : extra.size() + 4);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, static_cast<uint64_t>(p.mode & 0xffff) << 16);
    put32(central, far ? 0xffffffff : offset);
    central += name;
    if (!extra.empty()) {
      put16(central, 0x0001);
      put16(central, extra.size());
      central += extra;
    }
    offset += head.size() + p.csize;
  }

  const uint64_t count = entries.size();
  const uint64_t cdSize = central.size();
  const bool zip64 = count >= s_->limits.entries || cdSize >= most || offset >= most;
  if (zip64) {
    const uint64_t record = offset + cdSize;
    put32(central, 0x06064b50);
    put64(central, 44);
    put16(central, (3 << 8) | 63);
    put16(central, 45);
    put32(central, 0);
    put32(central, 0);
    put64(central, count);
    put64(central, count);
    put64(central, cdSize);
    put64(central, offset);
    put32(central, 0x07064b50);
    put32(central, 0);
    put64(central, record);
    put32(central, 1);
  }
  put32(central, 0x06054b50);
  put16(central, 0);
  put16(central, 0);
  put16(central, zip64 ? 0xffff : count);
  put16(central, zip64 ? 0xffff : count);
  put32(central, zip64 ? 0xffffffff : cdSize);
  put32(central, zip64 ? 0xffffffff : offset);
  put16(central, 0);
  if (auto st = writeAll(out.fd, central.data(), central.size(), zipPath); !st) return fail(st.error());
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return base::Fail(fmt::format("export zip: {}", sysError("close", zipPath)));
  return {};
}

base::Status zipDir(const std::string& dir, const std::string& zipPath) { return archiver(dir).write(zipPath); }

}  // namespace marbulon::exports
