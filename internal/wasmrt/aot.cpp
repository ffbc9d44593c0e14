#include "internal/wasmrt/aot.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "internal/base/process.h"
#include "internal/wasmrt/aot_sources.h"

namespace marbulon::wasmrt {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Log

namespace {
std::mutex log_mu;
LogSink& Sink() {
  static LogSink sink;
  return sink;
}
}  // namespace

void SetLog(LogSink sink) {
  std::lock_guard lock(log_mu);
  Sink() = std::move(sink);
}

void Log(const std::string& line) {
  std::lock_guard lock(log_mu);
  if (Sink()) {
    Sink()(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// ---------------------------------------------------------------------------
// Tools

namespace {
std::mutex load_mu;  // held while a module is looked up, compiled or loaded
}  // namespace

namespace {

std::string FirstLine(std::string s) {
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs a tool to its end within `limit`; its standard output, or an error
// naming how it ended and its first line of complaint.
base::Result<std::string> Run(std::vector<std::string> argv, std::chrono::seconds limit, bool want_out = false) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.captureStdout = want_out;
  o.deadline = std::chrono::steady_clock::now() + limit;
  auto r = base::RunProcess(o);
  if (!r) return base::Fail(r.error());
  if (!r->Success()) {
    std::string why = r->Outcome();
    std::string first = FirstLine(r->err);
    if (first.empty()) first = FirstLine(r->out);
    return base::Fail(first.empty() ? why : why + ": " + first);
  }
  return r->out;
}

Toolchain Discover() {
  Toolchain t;
  const char* mode = std::getenv("MARBULON_WASM_RUNTIME");
  if (mode && std::string_view(mode) == "interpreter") {
    t.why = "MARBULON_WASM_RUNTIME=interpreter";
    return t;
  }
  const char* w = std::getenv("MARBULON_WASM2C");
  auto wasm2c = base::LookPath(w && *w ? w : "wasm2c");
  if (!wasm2c) {
    t.why = "no wasm2c found (Debian's wabt has it)";
    return t;
  }
  const char* c = std::getenv("CC");
  auto cc = base::LookPath(c && *c ? c : "cc");
  if (!cc) {
    t.why = std::string("no C compiler found (") + (c && *c ? c : "cc") + ")";
    return t;
  }
  auto wv = Run({*wasm2c, "--version"}, std::chrono::seconds(20), true);
  auto cv = Run({*cc, "--version"}, std::chrono::seconds(20), true);
  if (!wv || !cv) {
    t.why = "the compiler tools do not run: " + (!wv ? wv.error().message() : cv.error().message());
    return t;
  }
  t.ok = true;
  t.wasm2c = *wasm2c;
  t.cc = *cc;
  t.version = "wasm2c " + FirstLine(*wv) + "; " + FirstLine(*cv);
  return t;
}

}  // namespace

namespace {
Toolchain& Current() {
  static Toolchain t = Discover();
  return t;
}
}  // namespace

const Toolchain& FindToolchain() { return Current(); }

void SetToolchainForTest(Toolchain t) {
  std::lock_guard lock(load_mu);
  Current() = std::move(t);
}

std::string RuntimeDescription() {
  const Toolchain& t = FindToolchain();
  if (t.ok) return "compiled to native code (" + t.version + ")";
  return "wabt's interpreter (" + t.why + ")";
}

void LogRuntimeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Log("wasm: plug-ins run " + RuntimeDescription()); });
}

// ---------------------------------------------------------------------------
// The cache

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}

std::string Sha256(std::initializer_list<std::string_view> parts) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto p : parts) {
    // Each part's length first, so that no two lists of parts hash alike.
    uint64_t len = p.size();
    EVP_DigestUpdate(ctx, &len, sizeof len);
    EVP_DigestUpdate(ctx, p.data(), p.size());
  }
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return Hex(md, n);
}

// Flags of the C compiler: no contraction into fused multiply-adds and no
// fast math, so that the code computes what the module says, bit for bit;
// no errno from the maths functions (nothing reads it, and a square root is
// then one instruction).
// Where this CPU has SSE4.2 (and POPCNT), the code may use it: floor, ceil,
// trunc and nearest become one instruction each instead of a dozen (the
// phase wraps of the modulation kinds), with the same results. The flags are
// part of the cache key, so a CPU without them never loads such code.
std::vector<std::string> MakeCFlags() {
  std::vector<std::string> f = {"-O2", "-pipe", "-fPIC", "-shared", "-fvisibility=hidden", "-ffp-contract=off",
                                "-fno-fast-math", "-fno-math-errno", "-fno-strict-aliasing", "-fwrapv", "-DNDEBUG", "-w"};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt")) {
    f.push_back("-msse4.2");
    f.push_back("-mpopcnt");
  }
#endif
  return f;
}

const std::vector<std::string>& CFlags() {
  static const std::vector<std::string> f = MakeCFlags();
  return f;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::set<std::string> warned_dirs;  // under load_mu

}  // namespace

std::string CacheDir() {
  std::string base = Env("XDG_CACHE_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = Env("HOME");
    if (home.empty() || home[0] != '/') return "";
    base = home + "/.cache";
  }
  return base + "/marbulon/wasm";
}

class NativeModule {
 public:
  ~NativeModule() {
    if (handle) dlclose(handle);
    if (fd >= 0) ::close(fd);
  }
  void* handle = nullptr;
  // The memory file the object was loaded from, open while it is loaded:
  // the loader knows objects by path, and a number closed and reused would
  // name an object already loaded.
  int fd = -1;
  std::string key;
  std::vector<ExportSig> exports;
  bool has_memory = false;
  bool has_start = false;
  uint32_t initial_pages = 0;
  size_t inst_size = 0;
  int (*new_)(void*, void*, uint32_t) = nullptr;
  void (*delete_)(void*) = nullptr;
  void* (*memory)(void*) = nullptr;
  int (*call)(int, void*, const uint64_t*, uint64_t*) = nullptr;
  void (*fault)() = nullptr;
};

namespace {

std::map<std::string, std::weak_ptr<NativeModule>>& Loaded() {
  static std::map<std::string, std::weak_ptr<NativeModule>> m;
  return m;
}
std::atomic<int> compiled_count{0};

struct TempDir {
  std::string path;
  TempDir() {
    std::string base = Env("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string tmpl = base + "/marbulon-wasm-XXXXXX";
    if (char* p = ::mkdtemp(tmpl.data())) path = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

base::Status WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) return base::Fail("write " + path + ": " + std::strerror(errno));
  return {};
}

base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The names wasm2c gave the exports' C functions, in export order, and the
// instance's memory field: read from the header it wrote.
struct HeaderNames {
  std::vector<std::string> exports;
  std::string memory;
};

base::Result<HeaderNames> ReadHeader(const std::string& text, size_t nexports) {
  HeaderNames h;
  std::istringstream in(text);
  std::string line;
  bool in_struct = false, next_is_export = false, env_field = false;
  while (std::getline(in, line)) {
    if (next_is_export) {
      next_is_export = false;
      size_t paren = line.find('(');
      if (paren == std::string::npos) return base::Fail("unexpected header line: " + line);
      size_t start = paren;
      while (start > 0 && (std::isalnum(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '_')) --start;
      h.exports.push_back(line.substr(start, paren - start));
      continue;
    }
    if (line.rfind("/* export: ", 0) == 0) {
      next_is_export = true;
      continue;
    }
    if (line.rfind("typedef struct Z_m_instance_t", 0) == 0) in_struct = true;
    if (in_struct && line.rfind("}", 0) == 0) in_struct = false;
    if (in_struct) {
      if (line.find("struct Z_marbulon_instance_t* Z_marbulon_instance;") != std::string::npos) env_field = true;
      size_t at = line.find("wasm_rt_memory_t ");
      if (at != std::string::npos && h.memory.empty()) {
        std::string f = line.substr(at + 17);
        if (!f.empty() && f.back() == ';') f.pop_back();
        h.memory = f;
      }
    }
  }
  if (h.exports.size() != nexports || !env_field) return base::Fail("wasm2c's header is not as expected");
  return h;
}

const char* CType(ValType t) {
  switch (t) {
    case ValType::I32: return "u32";
    case ValType::I64: return "u64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
  }
  return "u32";
}

std::string Arg(ValType t, size_t i) {
  std::string a = "a[" + std::to_string(i) + "]";
  switch (t) {
    case ValType::I32: return "(u32)" + a;
    case ValType::I64: return "(u64)" + a;
    case ValType::F32: return "mb_f32(" + a + ")";
    case ValType::F64: return "mb_f64(" + a + ")";
  }
  return a;
}

std::string Res(ValType t) {
  switch (t) {
    case ValType::I32: return "(uint64_t)x";
    case ValType::I64: return "(uint64_t)x";
    case ValType::F32: return "mb_of_f32(x)";
    case ValType::F64: return "mb_of_f64(x)";
  }
  return "x";
}

std::string Glue(const std::string& key, const Instrumented& ins, const HeaderNames& h) {
  std::string g;
  g += "#include \"m.c\"\n";
  g += "#define MB_KEY \"" + key + "\"\n";
  g += "#define MB_FUEL " + std::to_string(kFuelRefill) + "u\n";
  g += "#define MB_FUEL_FIELD w2c_g" + std::to_string(ins.fuel_global) + "\n";
  g += "#define MB_INSTANCE Z_m_instance_t\n#define MB_INIT Z_m_init_module\n";
  g += "#define MB_INSTANTIATE Z_m_instantiate\n#define MB_FREE Z_m_free\n";
  g += h.memory.empty() ? "#define MB_MEMORY(i) ((wasm_rt_memory_t*)0)\n"
                        : "#define MB_MEMORY(i) (&(i)->" + h.memory + ")\n";
  g += kAotRuntimeC;
  std::string table;
  for (size_t i = 0; i < ins.exports.size(); ++i) {
    const ExportSig& e = ins.exports[i];
    if (e.kind != ExportInfo::Func) {
      table += "  0,\n";
      continue;
    }
    std::string fn = "mb_c" + std::to_string(i);
    g += "static void " + fn + "(void* inst, const uint64_t* a, uint64_t* r) {\n  (void)a; (void)r;\n  ";
    if (!e.results.empty()) g += std::string(CType(e.results[0])) + " x = ";
    g += h.exports[i] + "((MB_INSTANCE*)inst";
    for (size_t k = 0; k < e.params.size(); ++k) g += ", " + Arg(e.params[k], k);
    g += ");\n";
    if (!e.results.empty()) g += "  r[0] = " + Res(e.results[0]) + ";\n";
    g += "}\n";
    table += "  " + fn + ",\n";
  }
  g += "static const mb_caller mb_callers[] = {\n" + table + "  0};\n";
  g += "static mb_caller mb_caller_at(int i) { return mb_callers[i]; }\n";
  return g;
}

// Loads a shared object from bytes checked in memory, through a file only
// this process can name: what is loaded is what was checked.
base::Result<void*> OpenBytes(std::string_view so, int* fd_out) {
  int fd = ::memfd_create("marbulon-wasm", MFD_CLOEXEC);
  if (fd < 0) return base::Fail(std::string("memfd_create: ") + std::strerror(errno));
  size_t done = 0;
  while (done < so.size()) {
    ssize_t w = ::write(fd, so.data() + done, so.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(std::string("write: ") + std::strerror(e));
    }
    done += static_cast<size_t>(w);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    ::close(fd);
    const char* e = ::dlerror();
    return base::Fail(std::string("dlopen: ") + (e ? e : "failed"));
  }
  *fd_out = fd;
  return h;
}

base::Status Bind(NativeModule& m, const std::string& key) {
  auto sym = [&](const char* name) { return ::dlsym(m.handle, name); };
  auto abi = reinterpret_cast<uint32_t (*)()>(sym("marbulon_abi"));
  auto k = reinterpret_cast<const char* (*)()>(sym("marbulon_key"));
  auto size = reinterpret_cast<size_t (*)()>(sym("marbulon_instance_size"));
  m.new_ = reinterpret_cast<int (*)(void*, void*, uint32_t)>(sym("marbulon_new"));
  m.delete_ = reinterpret_cast<void (*)(void*)>(sym("marbulon_delete"));
  m.memory = reinterpret_cast<void* (*)(void*)>(sym("marbulon_memory"));
  m.call = reinterpret_cast<int (*)(int, void*, const uint64_t*, uint64_t*)>(sym("marbulon_call"));
  m.fault = reinterpret_cast<void (*)()>(sym("marbulon_fault"));
  if (!abi || !k || !size || !m.new_ || !m.delete_ || !m.memory || !m.call || !m.fault)
    return base::Fail("entry points missing");
  if (abi() != 2 || key != k()) return base::Fail("made for another module or runtime");
  m.inst_size = size();
  return {};
}

// The cache entry: the digest of the shared object, a newline, the object.
std::string Entry(std::string_view so) { return Sha256({so}) + "\n" + std::string(so); }

// The object inside an entry, when its digest holds.
std::optional<std::string_view> Unwrap(std::string_view entry) {
  if (entry.size() < 65 || entry[64] != '\n') return std::nullopt;
  std::string_view so = entry.substr(65);
  if (Sha256({so}) != entry.substr(0, 64)) return std::nullopt;
  return so;
}

// What wasm2c 1.0.32 writes, made cheaper where that changes no result
// (each step applies only where its pattern is found as expected):
// - its loads and stores are inline functions that the compiler stopped
//   inlining into large functions (a call per access in the heaviest
//   loops): they are always inlined;
// - its loads pass each value through an empty asm, so that a load whose
//   value goes unused is still made and still faults when out of bounds;
//   the asm asked for a general register, which moved every float through
//   an integer register and stopped the compiler keeping values in place:
//   it takes a float in a vector register (a register all the same, never
//   the memory operand itself, which would leave the load out);
// - on x86-64 the instructions already quiet a NaN as its helpers do by
//   hand (conversions, rounding, square root) and fabs clears the sign of a
//   NaN too, so the test before each of them goes;
// - inside each function the memory's base and size are read into a local
//   copy, read again only after a call or memory.grow (the only things that
//   can move or grow it): a store into the memory may alias its descriptor,
//   so the compiler otherwise loaded both again after every store;
// - the range check of the bulk operations compares the address with
//   size - length (signed: 64 bits hold both exactly, and an empty memory
//   gives -length), instead of adding the length to every address.
// Bumped whenever Tune changes what it writes: part of the cache key.
constexpr int kTuneVersion = 2;

std::string Tune(const std::string& c, const std::string& memory) {
  std::string out;
  out.reserve(c.size() + c.size() / 8);
  const std::string field = "instance->" + memory;
  const std::string arg = "(&" + field + ", ";
  const std::string reload = "  mb_m = " + field + ";\n";
  bool in_func = false;
  size_t pos = 0;
  while (pos < c.size()) {
    size_t nl = c.find('\n', pos);
    size_t end = nl == std::string::npos ? c.size() : nl + 1;
    std::string_view line(c.data() + pos, end - pos);
    pos = end;
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    if (size_t at = line.find("wasm_asm(\"\" ::\"r\"(result));"); at != std::string_view::npos) {
      std::string l(line);
      l.replace(at + 14, 3, "MB_KEEP");
      out += l;
      continue;
    }
    if (bare == "  if (UNLIKELY(offset + (uint64_t)len > mem->size)) \\") {
      out += "  if (UNLIKELY((int64_t)(offset) > (int64_t)mem->size - (int64_t)(len))) \\\n";
      continue;
    }
    if (bare.rfind("  static inline t3 name(", 0) == 0 || bare.rfind("  static inline void name(", 0) == 0) {
      std::string l(line);
      l.replace(2, 13, "static inline __attribute__((always_inline))");
      out += l;
      continue;
    }
    if (bare == "static inline void memory_fill(wasm_rt_memory_t* mem, u32 d, u32 val, u32 n) {") {
      out +=
          "#if defined(__x86_64__)\n"
          "#define wasm_quiet(x) (x)\n#define wasm_quietf(x) (x)\n"
          "#define wasm_floor(x) floor(x)\n#define wasm_floorf(x) floorf(x)\n"
          "#define wasm_ceil(x) ceil(x)\n#define wasm_ceilf(x) ceilf(x)\n"
          "#define wasm_trunc(x) trunc(x)\n#define wasm_truncf(x) truncf(x)\n"
          "#define wasm_nearbyint(x) nearbyint(x)\n#define wasm_nearbyintf(x) nearbyintf(x)\n"
          "#define wasm_fabs(x) fabs(x)\n#define wasm_fabsf(x) fabsf(x)\n"
          "#define wasm_sqrt(x) sqrt(x)\n#define wasm_sqrtf(x) sqrtf(x)\n"
          "#endif\n";
      out += line;
      continue;
    }
    if (memory.empty()) {
      out += line;
      continue;
    }
    if (bare == "  FUNC_PROLOGUE;") {
      out += line;
      out += "  wasm_rt_memory_t mb_m = " + field + ";\n";
      in_func = true;
      continue;
    }
    if (!in_func) {
      out += line;
      continue;
    }
    if (bare == "}") {
      in_func = false;
      out += line;
      continue;
    }
    if (line.find("wasm_rt_grow_memory(") != std::string_view::npos) {
      out += line;
      out += reload;
      continue;
    }
    std::string l(line);
    for (size_t at = l.find(arg); at != std::string::npos; at = l.find(arg, at + 8)) l.replace(at, arg.size(), "(&mb_m, ");
    out += l;
    if (l.find("(instance,") != std::string::npos || l.find("(instance)") != std::string::npos ||
        l.find("CALL_INDIRECT(") != std::string::npos)
      out += reload;
  }
  return out;
}

base::Result<std::string> Build(const Toolchain& t, const std::string& key, const Instrumented& ins) {
  TempDir tmp;
  if (tmp.path.empty()) return base::Fail(std::string("make a temporary folder: ") + std::strerror(errno));
  const std::string dir = tmp.path;
  if (auto st = WriteFile(dir + "/in.wasm", std::string_view(reinterpret_cast<const char*>(ins.wasm.data()), ins.wasm.size())); !st)
    return base::Fail(st.error());
  if (auto r = Run({t.wasm2c, dir + "/in.wasm", "-n", "m", "-o", dir + "/m.c"}, std::chrono::seconds(120)); !r) {
    // This wasm2c aborts, without a word, on instructions it cannot
    // translate (SIMD among them).
    std::string why = r.error().message();
    if (why.rfind("signal ", 0) == 0) why += " (an instruction it cannot translate, such as SIMD)";
    return base::Fail("wasm2c refused the module: " + why);
  }
  auto header = ReadAll(dir + "/m.h");
  if (!header) return base::Fail(header.error());
  auto names = ReadHeader(*header, ins.exports.size());
  if (names && header->find("u32 w2c_g" + std::to_string(ins.fuel_global) + ";") == std::string::npos)
    names = base::Fail("wasm2c's header is not as expected");
  if (!names) return base::Fail("wasm2c refused the module: " + names.error().message());
  auto c = ReadAll(dir + "/m.c");
  if (!c) return base::Fail(c.error());
  if (auto st = WriteFile(dir + "/m.c", Tune(*c, names->memory)); !st) return base::Fail(st.error());
  if (auto st = WriteFile(dir + "/wasm-rt.h", kAotRuntimeH); !st) return base::Fail(st.error());
  if (auto st = WriteFile(dir + "/glue.c", Glue(key, ins, *names)); !st) return base::Fail(st.error());
  std::vector<std::string> argv = {t.cc};
  for (const auto& f : CFlags()) argv.push_back(f);
  for (std::string a : std::vector<std::string>{"-I" + dir, "-o", dir + "/m.so", dir + "/glue.c"}) argv.push_back(a);
  if (auto r = Run(argv, std::chrono::seconds(900)); !r)
    return base::Fail("the C compiler refused the module's code: " + r.error().message());
  return ReadAll(dir + "/m.so");
}

// Whether dir exists (made if need be) and takes new files.
bool Writable(const std::string& dir, std::string* why) {
  if (dir.empty()) {
    *why = "no HOME";
    return false;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *why = ec.message();
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

namespace {
std::atomic<bool> fuel_on{true};
}  // namespace

void SetFuelForBench(bool on) { fuel_on.store(on); }

base::Result<std::shared_ptr<NativeModule>> CompileNative(std::span<const uint8_t> bytes) {
  const Toolchain& t = FindToolchain();
  if (!t.ok) return base::Fail(t.why);
  Instrumented ins;
  std::string err;
  const bool fuel = fuel_on.load();
  if (!Instrument(bytes.data(), bytes.size(), &ins, &err, fuel)) return base::Fail(err);
  if (ins.has_imports) return base::Fail("the module imports functions");
  for (const auto& e : ins.exports)
    if (e.kind == ExportInfo::Func && (!e.plain || e.results.size() > 1))
      return base::Fail("export " + e.name + " has a type the compiled code cannot call");

  std::string flags;
  for (const auto& f : CFlags()) flags += f + " ";
  const std::string key =
      Sha256({"marbulon wasm", std::to_string(kInstrumentVersion), std::to_string(kTuneVersion), fuel ? "fuel" : "no fuel", t.version, flags, kAotRuntimeH, kAotRuntimeC,
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
  const std::string shown = key.substr(0, 12);

  std::lock_guard lock(load_mu);
  if (auto it = Loaded().find(key); it != Loaded().end())
    if (auto m = it->second.lock()) return m;

  auto mod = std::make_shared<NativeModule>();
  mod->key = key;
  mod->exports = ins.exports;
  mod->has_memory = ins.has_memory;
  mod->has_start = ins.has_start;
  mod->initial_pages = ins.initial_pages;

  const std::string dir = CacheDir();
  const std::string path = dir.empty() ? "" : dir + "/" + key + ".so";
  std::string why;
  // Processes that want the same module at once (test shards, a server and
  // an engine) compile it once: the others wait here and take the entry.
  int lock_fd = -1;
  if (!dir.empty() && Writable(dir, &why)) {
    lock_fd = ::open((dir + "/" + key + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
  }
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);  // releases the lock
    }
  } unlock{lock_fd};
  if (!path.empty() && fs::exists(path)) {
    auto entry = ReadAll(path);
    std::optional<std::string_view> so;
    if (entry) so = Unwrap(*entry);
    if (so) {
      auto h = OpenBytes(*so, &mod->fd);
      if (h) {
        mod->handle = *h;
        if (auto st = Bind(*mod, key); st) {
          Log("wasm: module " + shown + ": compiled code from the cache, nothing compiled");
          Loaded()[key] = mod;
          return mod;
        }
        ::dlclose(mod->handle);
        ::close(mod->fd);
        mod->handle = nullptr;
        mod->fd = -1;
      }
    }
    Log("wasm: module " + shown + ": the cache entry is damaged or not ours: compiling it again");
  }

  auto start = std::chrono::steady_clock::now();
  auto so = Build(t, key, ins);
  if (!so) return base::Fail(so.error());
  compiled_count.fetch_add(1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  auto h = OpenBytes(*so, &mod->fd);
  if (!h) return base::Fail("load the compiled module: " + h.error().message());
  mod->handle = *h;
  if (auto st = Bind(*mod, key); !st) return base::Fail("load the compiled module: " + st.error().message());

  std::string note;
  if (Writable(dir, &why)) {
    std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + shown;
    if (WriteFile(tmp, Entry(*so)) && std::rename(tmp.c_str(), path.c_str()) == 0) {
      note = ", kept in the cache";
    } else {
      std::error_code ec;
      fs::remove(tmp, ec);
      why = "cannot write there";
    }
  }
  if (note.empty() && warned_dirs.insert(dir).second)
    Log("wasm: the cache folder " + (dir.empty() ? std::string("(none)") : dir) + " is not writable (" + why +
        "): compiled code stays in a temporary place");
  Log("wasm: module " + shown + ": compiled in " + std::to_string(ms) + " ms" + note);
  Loaded()[key] = mod;
  return mod;
}

void ForgetLoadedForTest() {
  std::lock_guard lock(load_mu);
  Loaded().clear();
  warned_dirs.clear();
}

int CompiledCount() { return compiled_count.load(); }

// ---------------------------------------------------------------------------
// Instances

namespace {

// The environment of one instance: the layout of struct
// Z_marbulon_instance_t in aot/wasm-rt.h.
struct RtEnv {
  uint32_t depth = 0;
  uintptr_t floor = 0;
  int64_t deadline_ns = 0;
  const unsigned char* closed = nullptr;
  const char* (*stop)(void*) = nullptr;
  void* stop_user = nullptr;
  const char* reason = nullptr;
};
static_assert(sizeof(std::atomic<bool>) == 1);

constexpr int kStopped = 100, kPages = 101, kNoMem = 102;

const char* TrapText(int code) {
  switch (code) {
    case 1: return "out of bounds memory access";
    case 2: return "integer overflow";
    case 3: return "integer divide by zero";
    case 4: return "invalid conversion to integer";
    case 5: return "unreachable executed";
    case 6: return "indirect call signature mismatch";
    case 7: return "uncaught exception";
    case 8: return "call stack exhausted";
    case kPages: return "memory exceeds the page limit";
    case kNoMem: return "out of memory";
    default: return "unknown";
  }
}

const char* CallStop(void* user) { return (*static_cast<const NativeStop*>(user))(); }

const char* TypeName(ValType t) {
  switch (t) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
  }
  return "?";
}

std::string Signature(const std::vector<ValType>& p, const std::vector<ValType>& r) {
  auto list = [](const std::vector<ValType>& ts) {
    std::string s = "(";
    for (size_t i = 0; i < ts.size(); ++i) s += std::string(i ? ", " : "") + TypeName(ts[i]);
    return s + ")";
  };
  return list(p) + " -> " + list(r);
}

}  // namespace

struct NativeInstance::Impl {
  std::shared_ptr<const NativeModule> mod;
  void* inst = nullptr;
  void* mem = nullptr;  // the instance's wasm_rt_memory_t, which stays where it is
  RtEnv env;
  std::vector<int> funcs;  // Func's numbers: export index of each exported function
  ~Impl() {
    if (inst) {
      mod->delete_(inst);
      std::free(inst);
    }
  }
};

// wasm_rt_memory_t: data, pages, max_pages, size.
struct RtMemory {
  uint8_t* data;
  uint32_t pages, max_pages, size;
};

namespace {

// The compiled loads and stores check no bounds: a memory is a reservation
// of this many bytes, past any address they can form, unreadable beyond its
// size (aot/runtime.c). A fault there is the trap of the call this thread
// is running in that instance, caught like any other trap on the thread
// that made it; every other fault goes to the handler this one replaced,
// as if it had never been there (a sanitizer's, or the default action).
constexpr uintptr_t kReservation = (uintptr_t(1) << 33) + 65536;

thread_local const NativeInstance::Impl* running = nullptr;
struct sigaction prior_segv;

void OnFault(int sig, siginfo_t* info, void* ctx) {
  if (const NativeInstance::Impl* r = running; r && r->mem) {
    const auto base = reinterpret_cast<uintptr_t>(static_cast<const RtMemory*>(r->mem)->data);
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (base && at >= base && at - base < kReservation) r->mod->fault();  // does not return
  }
  if (prior_segv.sa_flags & SA_SIGINFO) {
    prior_segv.sa_sigaction(sig, info, ctx);
  } else if (prior_segv.sa_handler == SIG_DFL || prior_segv.sa_handler == SIG_IGN) {
    // The access runs again on return and ends the process as it would have.
    ::signal(sig, SIG_DFL);
  } else {
    prior_segv.sa_handler(sig);
  }
}

// Before the first instance runs. The handler leaves by a jump into the
// call's trap target: SA_NODEFER keeps the signal unblocked for the next.
void InstallFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, &prior_segv);
  });
}

// Marks the instance this thread runs for the length of a call.
struct Running {
  const NativeInstance::Impl* outer;
  explicit Running(const NativeInstance::Impl* m) : outer(running) { running = m; }
  ~Running() { running = outer; }
};

}  // namespace

NativeInstance::~NativeInstance() = default;

std::unique_ptr<NativeInstance> NativeInstance::New(std::shared_ptr<const NativeModule> mod, uint32_t max_pages,
                                                    const NativeStop& stop, std::string* err) {
  if (max_pages && mod->has_memory && mod->initial_pages > max_pages) {
    *err = "wasm: memory exceeds the page limit";
    return nullptr;
  }
  std::unique_ptr<NativeInstance> in(new NativeInstance());
  in->impl_ = std::make_unique<Impl>();
  Impl& m = *in->impl_;
  m.mod = std::move(mod);
  for (size_t i = 0; i < m.mod->exports.size(); ++i)
    if (m.mod->exports[i].kind == ExportInfo::Func) m.funcs.push_back(static_cast<int>(i));
  if (m.mod->has_start && stop)
    if (const char* why = stop()) {
      *err = std::string("wasm: start: ") + why;
      return nullptr;
    }
  void* room = std::calloc(1, m.mod->inst_size);
  if (!room) {
    *err = "wasm: instantiate: out of memory";
    return nullptr;
  }
  m.env.stop = stop ? CallStop : nullptr;
  m.env.stop_user = const_cast<NativeStop*>(&stop);
  InstallFaultHandler();
  // Where the memory's descriptor will be, for the fault handler while the
  // start function runs; the handler reads it only then.
  m.mem = m.mod->memory(room);
  int code;
  {
    Running r(&m);
    code = m.mod->new_(room, &m.env, max_pages);
  }
  m.env.stop = nullptr;
  m.env.stop_user = nullptr;
  if (code != 0) {
    m.mem = nullptr;
    std::free(room);
    if (code == kStopped) *err = std::string("wasm: start: ") + (m.env.reason ? m.env.reason : "stopped");
    else if (code == kPages) *err = "wasm: memory exceeds the page limit";
    else if (m.mod->has_start) *err = std::string("wasm: start: trap: ") + TrapText(code);
    else *err = std::string("wasm: instantiate: ") + TrapText(code);
    return nullptr;
  }
  // m.mem, asked once: the host reads the memory around every process call.
  m.inst = room;
  return in;
}

int NativeInstance::Func(std::string_view name) const {
  for (size_t i = 0; i < impl_->funcs.size(); ++i)
    if (impl_->mod->exports[impl_->funcs[i]].name == name) return static_cast<int>(i);
  return -1;
}

bool NativeInstance::Call(int func, const uint64_t* args, size_t nargs, uint64_t* out, size_t* nout,
                          const NativeStop& stop, std::string* err) {
  Impl& m = *impl_;
  if (func < 0 || static_cast<size_t>(func) >= m.funcs.size()) {
    *err = "wasm: no such function";
    return false;
  }
  int index = m.funcs[func];
  const ExportSig& e = m.mod->exports[index];
  if (nargs != e.params.size()) {
    *err = "wasm: " + e.name + ": takes " + std::to_string(e.params.size()) + " arguments, given " +
           std::to_string(nargs);
    return false;
  }
  // As the interpreter does before its first slice.
  if (stop)
    if (const char* why = stop()) {
      *err = "wasm: " + e.name + ": " + why;
      return false;
    }
  uint64_t res[1] = {0};
  m.env.stop = stop ? CallStop : nullptr;
  m.env.stop_user = const_cast<NativeStop*>(&stop);
  m.env.deadline_ns = 0;
  m.env.closed = nullptr;
  int code;
  {
    Running r(&m);
    code = m.mod->call(index, m.inst, args, res);
  }
  m.env.stop = nullptr;
  m.env.stop_user = nullptr;
  if (code == kStopped) {
    *err = "wasm: " + e.name + ": " + (m.env.reason ? m.env.reason : "stopped");
    return false;
  }
  if (code != 0) {
    *err = "wasm: " + e.name + ": trap: " + TrapText(code);
    return false;
  }
  size_t cap = *nout;
  *nout = e.results.size();
  if (cap > 0 && !e.results.empty()) out[0] = res[0];
  return true;
}

int NativeInstance::Bind(std::string_view name, const ValType* params, size_t nparams, const ValType* results,
                         size_t nresults, std::string* err) {
  const auto& exps = impl_->mod->exports;
  for (size_t i = 0; i < exps.size(); ++i) {
    if (exps[i].name != name) continue;
    if (exps[i].kind != ExportInfo::Func) {
      *err = "not a function";
      return -1;
    }
    std::vector<ValType> p(params, params + nparams), r(results, results + nresults);
    if (exps[i].params != p || exps[i].results != r) {
      *err = "type " + Signature(exps[i].params, exps[i].results) + ", expected " + Signature(p, r);
      return -1;
    }
    return static_cast<int>(i);
  }
  *err = "no such export";
  return -1;
}

Invoked NativeInstance::Invoke(int bound, const uint64_t* args, uint64_t* results, int64_t deadline_ns,
                               const std::atomic<bool>* closed) {
  Impl& m = *impl_;
  m.env.deadline_ns = deadline_ns;
  m.env.closed = reinterpret_cast<const unsigned char*>(closed);
  int code;
  {
    Running r(&m);
    code = m.mod->call(bound, m.inst, args, results);
  }
  m.env.deadline_ns = 0;
  m.env.closed = nullptr;
  if (code == 0) return Invoked::Ok;
  return code == kStopped ? Invoked::Stopped : Invoked::Trap;
}

uint8_t* NativeInstance::MemData() { return impl_->mem ? static_cast<RtMemory*>(impl_->mem)->data : nullptr; }

size_t NativeInstance::MemSize() { return impl_->mem ? static_cast<RtMemory*>(impl_->mem)->size : 0; }

bool NativeInstance::HasMemory() const { return impl_->mem != nullptr; }

}  // namespace marbulon::wasmrt
