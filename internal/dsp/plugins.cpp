/*
 * Turns a folder of WebAssembly files into a process-wide list of plug-in records and answers
 * lookups from it. LoadPlugins gathers the file names, loadPlugin builds one record per file,
 * checkPlugin runs the module to read and validate its schema, and smokeTest plays noise through
 * each device the schema declares. A file that fails a check still gets a record, with the reason
 * in its Error, so one bad file does not stop the rest. Readers share a lock over the list, and a
 * scan takes it exclusively just for the final swap.
 */
#include "internal/dsp/plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/rand.h"
#include "internal/dsp/host.h"

namespace marbulon::dsp::host {

namespace {

// mu guards both fields, and Install replaces them together. PluginDir and Plugins lock
// separately, so two calls in a row may straddle a swap and return values from different scans.
struct Installed {
  std::shared_mutex mu;
  std::string folder;
  std::vector<PluginPtr> list;
};

// The local static is set up once even if threads race to the first call. It is never deleted, so
// a thread still running at exit can take the lock.
Installed& installed() {
  static Installed* s = new Installed();  // lives for the process
  return *s;
}

}  // namespace

std::string PluginDir() {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  return s.folder;
}

// Copies the vector under the lock. The shared pointers keep the records alive after a later swap,
// though Install closes the modules of the replaced ones.
std::vector<PluginPtr> Plugins() {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  return s.list;
}

PluginPtr pluginByName(std::string_view name) {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  for (const auto& p : s.list)
    if (p->Name == name) return p;
  return nullptr;
}

// The lock is already released when the record is examined; p keeps it alive, and the returned
// pointer shares ownership of the bytes, so they outlast a rescan.
std::shared_ptr<const std::vector<uint8_t>> PluginWasm(std::string_view name) {
  PluginPtr p = pluginByName(name);
  if (!p || !p->accepted()) return nullptr;
  return p->wasm;
}

std::vector<Kind> pluginKinds() {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  std::vector<Kind> out;
  for (const auto& p : s.list)
    if (p->accepted()) out.insert(out.end(), p->Kinds.begin(), p->Kinds.end());
  return out;
}

namespace {

// The old list is moved out so that closing its modules happens after the lock is released and
// readers are not held up by it. A record present in both lists would end up closed, so callers
// pass freshly made ones.
void Install(std::vector<PluginPtr> list, std::string folder) {
  auto& s = installed();
  std::vector<PluginPtr> old;
  {
    std::unique_lock lock(s.mu);
    old = std::move(s.list);
    s.list = std::move(list);
    s.folder = std::move(folder);
  }
  // Instances of the replaced plug-ins still held by hosts fail from now on.
  for (const auto& p : old)
    if (p->mod) p->mod->Close();
}

// ^[a-z0-9][a-z0-9_-]{0,N-1}$
bool Matches(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A separator is refused only in first place: "a-" passes, "-a" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

// Changes ASCII letters only, whatever the locale; bytes of other characters stay as they are and
// later fail Matches.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// For an all-blank string b runs up to e, the second loop does nothing and the result is empty,
// which is what checkPlugin tests for.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\v' || s[b] == '\f')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\v' ||
                   s[e - 1] == '\f'))
    --e;
  return std::string(s.substr(b, e - b));
}

// The division rounds down, so a file one byte over the limit, 8388609 bytes, reads "file is 8 MB
// (max 8 MB)".
std::string SizeMessage(int64_t size) {
  return "file is " + std::to_string(size / 1048576) + " MB (max " + std::to_string(kMaxPluginBytes / 1048576) + " MB)";
}

// The budget and deadline of one device's smoke test, and of the checks
// that run code of the module before it (instantiation, the schema).
constexpr auto kDeadline = std::chrono::seconds(3);
// Compared once the second of audio is finished, whereas kDeadline can stop a call midway.
constexpr auto kBudget = std::chrono::milliseconds(400);

// The checks measure the plug-in's own work: the checking thread's CPU time,
// so a busy machine does not turn a fast plug-in away as too slow.
std::chrono::steady_clock::time_point ThreadCPUTime() {
  // The steady_clock type only carries the value. Readings can be compared with others from the
  // same thread, and time spent asleep or waiting does not count.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// An empty Clock would throw when called, so it is replaced by the thread's CPU time here.
Context WithClock(const Context& ctx, const Clock& now) { return ctx.WithClock(now ? now : Clock(ThreadCPUTime)); }

}  // namespace

void installPluginsForTest(std::vector<PluginPtr> list, std::string folder) { Install(std::move(list), std::move(folder)); }

Result<std::vector<PluginPtr>> LoadPlugins(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail("plugins: open " + folder + ": " + ec.message());
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Fail("plugins: read " + folder + ": " + ec.message());
      std::error_code dec;
      // A dangling link is no directory and stays in the list, to get its own error from
      // loadPlugin. The separate dec keeps such a failure out of the folder's ec.
      if (it->is_directory(dec)) continue;
      std::string name = it->path().filename().string();
      std::string ext = it->path().extension().string();
      if (Lower(ext) == ".wasm") names.push_back(std::move(name));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // shows up here. Without this check a half-read folder would replace the installed list.
    if (ec) return Fail("plugins: read " + folder + ": " + ec.message());
  }
  std::sort(names.begin(), names.end());
  std::vector<PluginPtr> list;
  for (const auto& n : names) list.push_back(std::make_shared<const Plugin>(loadPlugin((fs::path(folder) / n).string())));
  // Names differ from file names in case and extension: B.wasm sorts before a.wasm, but "a" comes
  // before "b". The stable sort leaves equal names in file order.
  std::stable_sort(list.begin(), list.end(), [](const PluginPtr& a, const PluginPtr& b) { return a->Name < b->Name; });
  Install(list, folder);
  return list;
}

// Returns at the first failed check. mod is set only at the very end, so accepted() is false for
// each early return.
Plugin loadPlugin(const std::string& path, const Clock& now) {
  Plugin p;
  size_t slash = path.find_last_of('/');
  p.File = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = p.File.rfind('.');
  p.Name = Lower(dot == std::string::npos ? p.File : p.File.substr(0, dot));
  if (!Matches(p.Name, 40)) {
    p.Error = "file name must be lowercase letters, digits, - or _ (e.g. my-reverb.wasm)";
    return p;
  }
  // The size is known before anything is read; only a regular file is
  // opened, and never more than one byte past the limit is read.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    p.Error = "stat " + path + ": " + std::strerror(errno);
    return p;
  }
  if (!S_ISREG(st.st_mode)) {
    p.Error = "read " + path + ": not a regular file";
    return p;
  }
  if (st.st_size > kMaxPluginBytes) {
    p.Size = st.st_size;
    p.Error = SizeMessage(p.Size);
    return p;
  }
  // The path may have become a FIFO since stat; without O_NONBLOCK, opening one that has no writer
  // would block the scan.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    p.Error = "open " + path + ": " + std::strerror(errno);
    return p;
  }
  struct stat fst{};
  // Checks the file actually opened, which may no longer be the one stat saw.
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    p.Error = "read " + path + ": not a regular file";
    return p;
  }
  // The extra byte tells a full-size file from a larger one: 8388608 bytes pass, while reading
  // 8388609 means it is too big, however much more follows.
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(kMaxPluginBytes) + 1);
  size_t got = 0;
  while (got < bytes->size()) {
    ssize_t r = ::read(fd, bytes->data() + got, bytes->size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      p.Error = "read " + path + ": " + std::strerror(e);
      return p;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  bytes->resize(got);
  p.Size = static_cast<int64_t>(got);
  if (p.Size > kMaxPluginBytes) {  // it grew since stat
    p.Error = SizeMessage(p.Size);
    return p;
  }
  // Compiled to native code where wasm2c and a C compiler are found (or
  // taken from the cache): this runs on the scan's thread, never the audio
  // path's.
  auto code = wasmrt::Compiled::Compile(*bytes);
  if (!code) {
    p.Error = "not a valid WebAssembly module: " + code.error().message();
    return p;
  }
  int count = 0;
  std::string funcs;
  for (const auto& i : (*code)->Imports()) {
    if (i.kind == wasmrt::ExportInfo::Func) {
      ++count;
      funcs += (funcs.empty() ? "" : ", ") + i.module + "." + i.name;
    } else if (i.kind == wasmrt::ExportInfo::Memory) {
      ++count;
    }
  }
  if (count > 0) {
    p.Error = "imports " + std::to_string(count) + " host functions/memories (" + funcs +
              "); plugins must be self-contained";
    return p;
  }
  auto mod = WasmModule(*code, kPluginPages, p.Name);
  auto kinds = checkPlugin(Context(), *mod, p.Name, now);
  // Install closes only modules held by records, so a rejected one has to be closed here.
  if (!kinds) {
    (*mod)->Close();
    p.Error = kinds.error().message();
    return p;
  }
  p.Kinds = std::move(*kinds);
  p.mod = std::move(*mod);
  p.wasm = std::move(bytes);
  return p;
}

Result<std::vector<Kind>> checkPlugin(const Context& ctx, const std::shared_ptr<Module>& mod, const std::string& name,
                                      const Clock& now) {
  // Instantiation runs the module's start section and the schema exports
  // run its code too: both under the smoke test's deadline, so a module
  // that loops there cannot hold up start-up or a rescan.
  Context c = WithClock(ctx, now).WithTimeout(kDeadline);
  auto in = mod->NewInstance(c);
  if (!in) return Fail(in.error());
  auto schema = (*in)->Schema();
  (*in)->Close();
  // Tested after Close, so the instance is closed whether or not the schema could be read.
  if (!schema) return Fail(schema.error());
  std::vector<Kind> kinds;
  std::string_view text(reinterpret_cast<const char*>(schema->data()), schema->size());
  if (auto st = base::json::Unmarshal(text, kinds); !st) return Fail(base::Wrap("schema is not valid JSON", st.error()));
  if (kinds.empty() || kinds.size() > kMaxPluginKinds)
    return Fail("schema lists " + std::to_string(kinds.size()) + " devices (1-" + std::to_string(kMaxPluginKinds) +
                " allowed)");
  std::set<std::string> ids;
  for (size_t i = 0; i < kinds.size(); ++i) {
    Kind& k = kinds[i];
    std::string qid = base::Quote(k.ID);
    if (!Matches(k.ID, 32) || !ids.insert(k.ID).second)
      return Fail("device " + std::to_string(i) + ": id " + qid + " must be unique lowercase letters, digits, - or _");
    if (Trim(k.Name).empty() || k.Name.size() > kMaxKindName)
      return Fail("device " + qid + ": name must be 1-40 characters");
    if (k.Params.size() > kMaxPluginParams)
      return Fail("device " + qid + ": " + std::to_string(k.Params.size()) + " parameters (max " +
                  std::to_string(kMaxPluginParams) + ")");
    std::set<std::string> pnames;
    for (const auto& prm : k.Params) {
      // Lower case matters only for the allowed characters; repeats are compared as written, so
      // "Gain" and "gain" may stand side by side.
      if (!Matches(Lower(prm.Name), 32) || !pnames.insert(prm.Name).second)
        return Fail("device " + qid + ": parameter name " + base::Quote(prm.Name) + " invalid or repeated");
      // Negating the whole condition also refuses NaN, since comparisons with it are false.
      if (!(prm.Min < prm.Max && prm.Min <= prm.Default && prm.Default <= prm.Max))
        return Fail("device " + qid + ": parameter " + base::Quote(prm.Name) + " needs min < max and a default in range");
      if (prm.Log && !(prm.Min > 0))
        return Fail("device " + qid + ": log parameter " + base::Quote(prm.Name) + " needs min > 0");
    }
    if (k.Meters.size() > kMaxPluginMeters) return Fail("device " + qid + ": at most 8 meters");
    // The position replaces any index given in the schema, because smokeTest passes it to create.
    // The id gets its prefix only after the uniqueness check: "gain" in myfx.wasm becomes
    // "myfx/gain".
    k.Index = static_cast<int64_t>(i);
    k.ID = name + "/" + k.ID;
    k.Plugin = name;
    if (Trim(k.Category).empty()) k.Category = "Plugins";
    // Passes ctx rather than c, so each device gets a full deadline of its own.
    if (auto st = smokeTest(ctx, mod, k, now); !st) return Fail(base::Wrap("device " + base::Quote(k.Name), st.error()));
  }
  return kinds;
}

Status smokeTest(const Context& ctx, const std::shared_ptr<Module>& mod, const Kind& kind, const Clock& now) {
  Context c = WithClock(ctx, now).WithTimeout(kDeadline);
  auto in = mod->NewInstance(c);
  if (!in) return Fail(in.error());
  Instance& inst = **in;
  auto created = inst.call(Export::Create, {static_cast<uint64_t>(kind.Index), std::bit_cast<uint32_t>(48000.0f)});
  if (!created) return Fail(base::Wrap("create failed", created.error()));
  if (created->n == 0) return Fail("create failed: create returned no value");
  // Narrowing to 32 bits restores the sign: 0xFFFFFFFF becomes -1, which is refused as a handle.
  int32_t h = static_cast<int32_t>(static_cast<uint32_t>(created->v[0]));
  if (h < 0) return Fail("create failed: it returned the handle " + std::to_string(h));
  Chain chain = Chain::Of(&inst, static_cast<uint32_t>(h), kind);
  // The lambda lets each failure return early while the chain and then the instance it points to
  // are still closed below.
  auto test = [&]() -> Status {
    for (size_t i = 0; i < kind.Params.size(); ++i) {
      auto r = inst.call(Export::SetParam,
                         {static_cast<uint64_t>(h), i, std::bit_cast<uint32_t>(static_cast<float>(kind.Params[i].Default))});
      if (!r) return Fail(base::Wrap("set_param", r.error()));
    }
    // Fixed seeds give each run the same noise, so the verdict does not depend on the input.
    base::PCG noise(1, 2);
    std::vector<float> block(256);
    auto start = c.Now();
    // 256 floats are 128 stereo frames, and 375 blocks of them make 48000 frames, one second at
    // the rate given to create.
    for (int b = 0; b < 375; ++b) {
      for (float& v : block) v = static_cast<float>(2 * noise.UnitFloat() - 1) * 0.5f;
      if (auto st = chain.Process(block); !st) {
        // An expired context is reported as slowness; other failures, such as a trap, keep their
        // own message.
        if (c.Err()) return Fail("too slow: did not finish one second of audio in 3 s");
        return st;
      }
    }
    auto took = c.Now() - start;
    if (took > kBudget) {
      auto ms = std::chrono::round<std::chrono::milliseconds>(took);
      return Fail("too slow for real time: one second of audio took " + base::FormatDuration(ms) + " (budget " +
                  base::FormatDuration(kBudget) + ")");
    }
    std::vector<uint8_t> left(512);
    // Looks at what the plug-in itself left in its io memory, not at block, which holds what the
    // chain handed back.
    if (!inst.runner()->Read(inst.io(), left)) return Fail("dsp: io read out of range");
    for (size_t j = 0; j < 128; ++j) {
      float v;
      std::memcpy(&v, left.data() + 4 * j, 4);
      if (!std::isfinite(v)) return Fail("produced NaN or infinite samples");
    }
    return {};
  };
  Status st = test();
  chain.Close();
  inst.Close();
  return st;
}

}  // namespace marbulon::dsp::host
