/*
 * Turns the command line into a running server and takes it down again. Main has ParseFlags fill a
 * Flags value, then either prints usage and stops or hands it to run, which probes a URL or opens
 * the project, fills server::Options, builds the server, binds the listener and serves. Failures
 * travel up as a Status that Main prints with exit code 1; bad flags give 2. After start-up run
 * sleeps on the pipe wakeFd, and a signal or the end of standard input wakes it by writing one
 * byte there. The listener must go before the server it calls into.
 */
#include "cmd/server/run.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "cmd/server/demo.h"
#include "cmd/server/sitefiles.h"
#include "internal/appdir/appdir.h"
#include "internal/base/format.h"
#include "internal/base/rand.h"
#include "internal/commands/engine.h"
#include "internal/project/ids.h"
#include "internal/render/mix.h"
#include "internal/render/render.h"
#include "internal/render/soundfont.h"
#include "internal/server/listener.h"
#include "internal/server/devices.h"
#include "internal/server/server.h"
#include "internal/server/site.h"
#include "internal/server/static.h"
#include "internal/server/chat.h"
#include "internal/llm/anthropic/anthropic.h"
#include "internal/llm/openai_compat/openai_compat.h"
#include "internal/store/dir.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/wasmrt/aot.h"
#include "internal/webfiles/files.h"

namespace marbulon::servercmd {

namespace fs = std::filesystem;
using base::Fail;

namespace {

// One row of the flag table, read by both the parser and the usage text. The kind decides which
// setter ParseFlags calls, so a row must fill the matching one; the other stays empty.
struct FlagDef {
  std::string name;
  enum Kind { Text, Bool, Float } kind;
  std::string help;
  std::string shownDefault;  // "" = none shown
  // Serves Float flags as well as Text: ParseFlags checks that the text is a number first, and the
  // setter converts it.
  std::function<void(Flags&, const std::string&)> setText;
  std::function<void(Flags&, bool)> setBool;
  double* unused = nullptr;
};

// A TMPDIR that is set but empty counts as unset; otherwise paths built on it would start at the
// root folder.
std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Copies the shown defaults out of f at the time of the call, so computed defaults must be in f
// already. The setters take the Flags to change as an argument and do not hold on to f. The shown
// default of max-usd is written out here, so a change of the real one must be repeated in this
// table.
std::vector<FlagDef> flagTable(Flags& f) {
  using F = FlagDef;
  // Binds a member of Flags to a setter, so a plain text flag needs only its row in the table.
  auto text = [](std::string Flags::*m) { return [m](Flags& fl, const std::string& v) { fl.*m = v; }; };
  auto boolean = [](bool Flags::*m) { return [m](Flags& fl, bool v) { fl.*m = v; }; };
  return {
      {"dir", F::Text, "project directory (created if missing)", "", text(&Flags::dir), {}},
      {"fixture", F::Text, "create the D-minor demo project in this directory and open it", "", text(&Flags::fixture), {}},
      {"synthetic", F::Bool, "serve an in-memory 10,000-note / 12-track benchmark project", "", {}, boolean(&Flags::synthetic)},
      {"addr", F::Text, "listen address", f.addr, text(&Flags::addr), {}},
      {"web-dir", F::Text, "serve frontend files from this directory instead of the embedded copy", "", text(&Flags::webDir), {}},
      {"no-chat", F::Bool, "disable the LLM producer", "", {}, boolean(&Flags::noChat)},
      {"provider", F::Text, "anthropic | openai", f.provider, text(&Flags::provider), {}},
      {"base-url", F::Text, "OpenAI-compatible server URL", f.baseURL, text(&Flags::baseURL), {}},
      {"planner", F::Text, "planner model", f.planner, text(&Flags::planner), {}},
      {"fast", F::Text, "fast model", f.fast, text(&Flags::fast), {}},
      {"soundfont", F::Text, "SoundFont for stem rendering (default: assets/instruments/MuseScore_General.sf3)", "",
       text(&Flags::soundfont), {}},
      {"max-usd", F::Float, "hard spend cap across sessions (ledger total)", "1",
       [](Flags& fl, const std::string& v) { fl.maxUSD = std::stod(v); }, {}},
      {"ledger", F::Text, "spend ledger", f.ledger, text(&Flags::ledger), {}},
      {"healthcheck", F::Text, "probe this URL and exit 0 if it answers 200 (for container health checks)", "",
       text(&Flags::healthcheck), {}},
      {"plugins", F::Text, "folder of effect plugins (*.wasm)", f.plugins, text(&Flags::plugins), {}},
      {"tls-cert", F::Text, "serve HTTPS with this certificate (PEM; with -tls-key)", "", text(&Flags::tlsCert), {}},
      {"tls-key", F::Text, "the certificate's private key (PEM)", "", text(&Flags::tlsKey), {}},
      {"tls-self-signed", F::Text, "serve HTTPS with a self-signed certificate kept in this folder (made once)", "",
       text(&Flags::tlsSelfSigned), {}},
      {"tls-hosts", F::Text,
       "self-signed: extra host names/IPs the certificate must cover, comma-separated (e.g. the server's DNS name)", "",
       text(&Flags::tlsHosts), {}},
      {"workspaces", F::Text, "browser storage: scratch folder for open projects", f.workspaces, text(&Flags::workspaces), {}},
      {"projects", F::Text, "browser storage: folder projects on this machine that browsers can open a copy of", "",
       text(&Flags::projects), {}},
      {"instruments", F::Text, "folder of SoundFont instruments (*.sf2, *.sf3): imported and sample-built ones",
       f.instruments, text(&Flags::instruments), {}},
      {"site", F::Bool,
       "serve the website: the landing page at /, the download page, the DAW at /studio (needs a build with the "
       "website files)",
       "", {}, boolean(&Flags::site)},
      {"downloads", F::Text, "with -site: the folder of installers (and manifest.json) the download page offers", "",
       text(&Flags::downloads), {}},
      // The default comes from the environment and is never shown.
      {"desktop-token", F::Text,
       "the desktop app: projects are folders the user picks, and every API request needs this secret (default "
       "$MARBULON_DESKTOP_TOKEN)",
       "", text(&Flags::desktopToken), {}},
      {"engine", F::Text, "a native audio engine for the UI to play through (ws://…; the desktop app sets this)", "",
       text(&Flags::engine), {}},
      {"lifeline", F::Bool, "exit when standard input closes (the desktop app starts the server this way)", "", {},
       boolean(&Flags::lifeline)},
  };
}

// Text defaults are quoted and Float defaults are not: max-usd gives "-max-usd float", then its
// help on the next line ending in "(default 1)". Bool flags show no type word.
std::string usageText(const std::vector<FlagDef>& table) {
  std::string u = "Usage of marbulon-server:\n";
  for (const auto& d : table) {
    u += "  -" + d.name;
    if (d.kind == FlagDef::Text) u += " string";
    if (d.kind == FlagDef::Float) u += " float";
    u += "\n    \t" + d.help;
    if (!d.shownDefault.empty())
      u += d.kind == FlagDef::Text ? " (default " + base::Quote(d.shownDefault) + ")" : " (default " + d.shownDefault + ")";
    u += "\n";
  }
  return u;
}

}  // namespace

// Leaves exitCode at -1 when the server should start, 0 when help was asked for and 2 on a bad
// flag; usage is filled in the last two cases only. Flags are applied from left to right, so a
// repeated flag keeps its last value.
Flags ParseFlags(const std::vector<std::string>& args, int& exitCode, std::string& usage) {
  Flags f;
  // These defaults depend on the machine, so they are set before flagTable copies them for the
  // usage text and before the arguments can override them.
  f.ledger = appdir::Config() + "/spend.jsonl";
  f.plugins = appdir::Data() + "/plugins";
  f.instruments = appdir::Data() + "/instruments";
  f.workspaces = tempDir() + "/marbulon-workspaces";
  if (const char* t = std::getenv("MARBULON_DESKTOP_TOKEN")) f.desktopToken = t;
  auto table = flagTable(f);
  exitCode = -1;
  // Used as "return bad(...)": puts the message above the usage text, sets code 2 and gives back
  // the flags read so far.
  auto bad = [&](const std::string& msg) {
    usage = msg + "\n" + usageText(table);
    exitCode = 2;
    return f;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // The first argument that is not a flag ends the parsing, as does a lone "-" or "--"; what
    // follows is not read.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    // One or two dashes mean the same. "---dir" leaves "-dir" here and is refused by the next
    // check, as is "-=x", which has no name.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first '=' only, so "-dir=a=b" gives the value "a=b". "-dir=" gives an empty
    // value, which still counts as given and takes no further argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      usage = usageText(table);
      exitCode = 0;
      return f;
    }
    const FlagDef* d = nullptr;
    for (const auto& t : table)
      if (t.name == name) d = &t;
    if (!d) return bad("flag provided but not defined: -" + name);
    // A Bool flag never takes the next argument. "-site=false" switches it off, while "-site
    // false" switches it on and then ends the parsing at "false".
    if (d->kind == FlagDef::Bool) {
      bool v = true;
      if (value) {
        if (*value == "1" || *value == "t" || *value == "T" || *value == "true" || *value == "TRUE" || *value == "True")
          v = true;
        else if (*value == "0" || *value == "f" || *value == "F" || *value == "false" || *value == "FALSE" ||
                 *value == "False")
          v = false;
        else
          return bad("invalid boolean value " + base::Quote(*value) + " for -" + name + ": parse error");
      }
      d->setBool(f, v);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-dir -site" sets dir to "-site".
      // Moving i on keeps it from being read as a flag too.
      value = args[++i];
    }
    // A trial conversion. The setter uses std::stod, which throws on text it can't convert or a
    // number out of range and ignores trailing characters; here "5x" stops at the 'x' and ends in
    // a usage error.
    if (d->kind == FlagDef::Float) {
      char* end = nullptr;
      errno = 0;
      std::strtod(value->c_str(), &end);
      if (value->empty() || *end != '\0' || errno == ERANGE)
        return bad("invalid value " + base::Quote(*value) + " for flag -" + name + ": parse error");
    }
    d->setText(f, *value);
  }
  return f;
}

// Decides whether run prints its plain-http note. An address without a host, such as ":8080",
// means all interfaces and so is not loopback; one that can't be split isn't either.
bool isLoopback(std::string_view addr) {
  std::string host, port;
  if (!server::SplitHostPort(addr, host, port)) return false;
  if (host.empty()) return false;
  return server::isLoopbackHost(host);
}

// Trims white space around each name and drops empty ones: "a, b,," gives "a" and "b".
std::vector<std::string> splitHosts(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a trailing comma start equals the size, which is still a valid start for substr and
  // yields one last empty part. The loop leaves through the break once no comma is left.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string_view part = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {
// Takes the body without keeping it; by default curl would write it to standard output. Returning
// less than the full count would make curl abort the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
// curl calls this once per header line. From "HTTP/1.1 200 OK" it keeps "200 OK" for probe's
// message; if several responses arrive in one transfer, the last status line stays.
size_t statusLine(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string s = sp == std::string::npos ? "" : line.substr(sp + 1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    *static_cast<std::string*>(user) = s;
  }
  return size * n;
}

// One GET: false when no response came at all.
bool get(const std::string& url, long& code, std::string& status, std::string& err) {
  CURL* c = curl_easy_init();
  if (!c) {
    err = "curl init failed";
    return false;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Limits the whole transfer, not just the connect. As probe may call get twice, a check can take
  // about six seconds.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Neither the certificate's issuer nor its host name is checked, so a server started with
  // -tls-self-signed can be probed through a loopback address.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, statusLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &status);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  // An HTTP error such as 503 is still CURLE_OK, so get returns true and leaves the judgement of
  // the code to probe.
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    // curl may leave errbuf empty for some failures; the general text for the code then stands in.
    err = "Get " + base::Quote(url) + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return false;
  }
  return true;
}
}  // namespace

base::Status probe(const std::string& url) {
  long code = 0;
  std::string status, err;
  bool got = false;
  if (url.size() >= 7 && url.starts_with("http://")) got = get("https://" + url.substr(7), code, status, err);
  if (!got) {
    status.clear();
    if (!get(url, code, status, err)) return Fail(err);
  }
  if (code == 200) return {};
  return Fail("health check: " + status);
}

// Makes this process its own new folder under root and returns its path, after clearing out those
// of processes that have ended.
base::Result<std::string> prepareScratch(const std::string& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Fail("mkdir " + root + ": " + ec.message());
  // Only folders that carry our marker are ever removed, and only when the
  // process that made them is gone: the root may be shared, or user-given.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    // is_directory follows links, so the second test is what passes over a link to a folder.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    std::ifstream marker(entry.path() / ".marbulon-scratch");
    long pid = 0;
    // A missing or unreadable marker leaves the folder alone. Zero and negative numbers must not
    // reach kill, where they stand for groups of processes.
    if (!(marker >> pid) || pid <= 0) continue;
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means it is
    // gone; EPERM means it runs under another user, so its folder stays.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(entry.path(), ec);
  }
  uint8_t rnd[4];
  if (auto st = base::SystemRandomBytes(rnd); !st) return Fail(st.error());
  // Process ids are reused, so four random bytes follow as eight hex digits, for example
  // "4242-0a1b2c3d".
  std::string own = fmt::format("{}/{}-{:02x}{:02x}{:02x}{:02x}", root, getpid(), rnd[0], rnd[1], rnd[2], rnd[3]);
  // Unlike create_directories, mkdir fails when the folder exists, so a folder made by someone
  // else is never taken over.
  if (mkdir(own.c_str(), 0755) != 0) return Fail("mkdir " + own + ": " + std::strerror(errno));
  // The marker by which a later run's sweep knows this folder and its owner.
  std::ofstream m(own + "/.marbulon-scratch");
  m << getpid() << "\n";
  if (!m) return Fail("write " + own + "/.marbulon-scratch: failed");
  return own;
}

namespace {

// A pipe that run reads from at [0]; onSignal and the lifeline thread write to [1]. Which byte
// arrives makes no difference.
int wakeFd[2] = {-1, -1};
// A signal handler may call only a few functions, write among them. Logging and shutdown therefore
// happen in run, after the byte has woken it.
void onSignal(int) {
  char c = 's';
  [[maybe_unused]] auto n = write(wakeFd[1], &c, 1);
}

// Names a new project after its folder: "/music/Song/" gives "Song". The root folder "/" gives an
// empty name.
std::string lastElement(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Opens the project in dir, creating it first if it has no project file, and returns an engine
// that has caught up with the change log. The saved project is loaded first, then the logged lines
// are replayed over it by Recover.
base::Result<std::shared_ptr<commands::Engine>> openFolder(const std::string& dir, const server::Logger& log) {
  std::error_code ec;
  if (!fs::exists(fs::path(dir) / store::ProjectFile, ec)) {
    project::Project p;
    p.Schema = 1;
    p.Name = lastElement(fs::absolute(dir, ec).string());
    // A new project starts with one tempo and one meter event, both at tick 0: 120 beats per
    // minute in 4/4.
    p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}};
    p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}};
    if (auto d = store::Dir::Create(dir, p); !d) return Fail(d.error());
  }
  auto opened = store::Dir::Open(dir);
  if (!opened) return Fail(opened.error());
  auto d = std::make_shared<store::Dir>(std::move(*opened));
  // Runs before the server listens, so no upload of this run can be among the files removed.
  if (int gone = d->RemoveLeftovers(); gone > 0) log(fmt::format("removed {} unfinished file(s) of an earlier run", gone));
  auto p = d->Load();
  if (!p) return Fail(p.error());
  auto lines = d->ReadLog();
  if (!lines) return Fail(lines.error());
  std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
  std::shared_ptr<commands::Engine> e(commands::NewEngine(
      std::move(*p), ids, commands::SystemClock(), commands::WithSink(commands::FolderSink(d)),
      commands::WithWarnings([log](const std::string& w) { log(w); })));
  auto n = e->Recover(*lines);
  if (!n) return Fail(n.error());
  if (*n > 0) log(fmt::format("recovered {} logged change(s)", *n));
  std::error_code ignored;
  // A failure here is ignored: the project still opens without its assets folder.
  fs::create_directories(fs::path(dir) / store::AssetsDir, ignored);
  return e;
}

// The producer shared by every workspace, or none when chat is off or no
// key is found. A key comes only from the environment or the key file and
// is never logged.
std::shared_ptr<server::chatSetup> chatSetup(const Flags& f, const std::string& projectDir, const server::Logger& log) {
  // A provider other than "openai" is treated as Anthropic below; run has refused unknown names
  // before it calls this.
  auto setup = std::make_shared<server::chatSetup>();
  setup->Cfg = orchestrator::DefaultConfig();
  setup->Cfg.PlannerModel = f.planner;
  setup->Cfg.FastModel = f.fast;
  if (f.provider == "openai") {
    const char* key = std::getenv("OPENAI_API_KEY");
    // A missing key is no error here, as a local server may not ask for one.
    setup->Provider = llm::openai_compat::New(f.baseURL, key ? key : "");
    setup->Cfg.PlannerModel = "local:" + setup->Cfg.PlannerModel;
    setup->Cfg.FastModel = "local:" + setup->Cfg.FastModel;
  } else {
    const char* key = std::getenv("ANTHROPIC_API_KEY");
    std::error_code ec;
    // An empty variable counts as no key. Without a key file either, the server still starts, just
    // without chat.
    if (!(key && *key) && !fs::exists(llm::anthropic::KeyFile(), ec)) {
      log("no Anthropic key found; chat disabled (set ANTHROPIC_API_KEY or write " + llm::anthropic::KeyFile() + ")");
      return nullptr;
    }
    setup->Provider = llm::anthropic::New("", {});
  }
  setup->Meter = std::make_shared<llm::Meter>();
  setup->Meter->SessionBudget = 300000;
  setup->Meter->MaxUSD = f.maxUSD;
  setup->Meter->LedgerPath = f.ledger;
  // A project kept in a folder gets its usage log beside it; with browser storage there is no such
  // folder and the path stays unset.
  if (!projectDir.empty()) setup->Meter->UsageLogPath = (fs::path(projectDir) / "usage.jsonl").string();
  setup->Seed = server::seed;
  log(fmt::format("chat: {} (planner {}, fast {}), cap ${:.2f}", setup->Provider->Name(), setup->Cfg.PlannerModel,
                  setup->Cfg.FastModel, f.maxUSD));
  return setup;
}

// The instrument library's General MIDI font: -soundfont when given, else
// the first render candidate that exists, as an absolute path; "" for none.
std::string generalMIDIFont(const std::string& flag) {
  // Passed on as given, without a check that the file exists.
  if (!flag.empty()) return flag;
  for (const std::string& c : render::SoundFontCandidates()) {
    std::error_code ec;
    if (fs::exists(c, ec)) return fs::absolute(c, ec).lexically_normal().string();
  }
  return "";
}

base::Status run(const Flags& f) {
  // Comes first so that a health check opens no project, loads no plugins and binds no port.
  if (!f.healthcheck.empty()) return probe(f.healthcheck);
  server::Logger log = server::StderrLogger();
  server::loadPluginsAtStart(f.plugins, log);

  // The project.
  std::shared_ptr<commands::Engine> engine;
  std::string exportRoot, assetsDir;
  // -synthetic wins over -fixture, which wins over -dir.
  const std::string dir = f.fixture.empty() ? f.dir : f.fixture;
  // Sets engine and the two folders, or leaves all three empty when no project was named; the
  // empty engine later selects browser storage.
  if (f.synthetic) {
    auto s = openSynthetic(tempDir());
    engine = s.engine;
    exportRoot = s.exportRoot;
    assetsDir = s.assetsDir;
  } else if (!dir.empty()) {
    if (!f.fixture.empty())
      if (auto st = prepareFixture(f.fixture); !st) return Fail(st.error());
    auto e = openFolder(dir, log);
    if (!e) return Fail(e.error());
    engine = *e;
    exportRoot = (fs::path(dir) / "exports").string();
    assetsDir = (fs::path(dir) / "assets").string();
  }
  // -synthetic switches chat off as -no-chat does.
  if (!f.noChat && !f.synthetic && f.provider != "anthropic" && f.provider != "openai")
    return Fail("unknown provider " + base::Quote(f.provider));

  server::Options o;
  // Chat is a null pointer when it is switched off or no key was found, so later uses must test
  // it.
  if (!f.noChat && !f.synthetic) o.Chat = chatSetup(f, !dir.empty() && !f.synthetic ? dir : "", log);
  o.Engine = engine;
  o.Log = log;
  o.ExportRoot = exportRoot;
  o.AssetsDir = assetsDir;
  o.NativeEngine = f.engine;
  o.DesktopToken = f.desktopToken;
  o.ProjectsDir = f.projects;
  o.Instruments = std::make_shared<sfont::Library>(f.instruments, generalMIDIFont(f.soundfont));
  if (f.webDir.empty()) {
    o.Web = server::MemoryTree(webfiles::Files());
  } else {
    // Turns on DevWeb as well, which the embedded files do not.
    o.Web = server::DirTree(f.webDir);
    o.DevWeb = true;
  }
  o.Downloads = f.downloads;
  if (f.site) {
    // Null in a build without the website files; -site then stops the start instead of serving
    // without them.
    const auto* files = sitefiles::Files();
    if (!files)
      return Fail("-site: this server was built without the website (configure the build with "
                  "-DMARBULON_SITE_DIR=<folder with index.html and download.html>)");
    auto site = server::LoadSite(*server::MemoryTree(*files));
    if (!site) return Fail(site.error());
    o.Site = std::move(*site);
  }
  // Without an engine the projects live in the browsers, and the server needs only a scratch
  // folder for those that are open.
  if (!engine) {
    auto own = prepareScratch(f.workspaces);
    if (!own) return Fail(own.error());
    o.Workspaces = *own;
    log("storage: in each browser (scratch space " + *own + ")");
  }
  // The offline renderer: without one the server runs without stems and
  // without the rendered mix estimate.
  if (auto r = render::NewFluidSynth(f.soundfont); !r) {
    log("stems disabled: " + r.error().message());
  } else {
    auto synth = std::make_shared<const render::FluidSynth>(std::move(*r));
    o.Renderer = synth;
    // Every producer, the default workspace's and later ones, listens to its
    // own renders.
    if (o.Chat) o.Chat->NewMix = [synth] { return std::make_shared<const render::MixEstimator>(synth); };
    log("stems: FluidSynth with " + synth->SoundFont);
  }
  // The plug-in scan compiles modules (or takes them from the cache) and
  // says so in the server's log; which runtime that is, once.
  wasmrt::SetLog([log](const std::string& line) { log(line); });
  wasmrt::LogRuntimeOnce();
  // Moves the options away, so they must be complete by now and not be read afterwards.
  auto srv = server::Server::New(std::move(o));

  auto l = server::Listener::Listen(f.addr);
  if (!l) return Fail(l.error());
  std::unique_ptr<server::Listener> owned = std::move(*l);
  auto& listener = *owned;
  std::string scheme = "http";
  // Either flag alone leads here, so half a pair goes to LoadPair and does not quietly mean plain
  // http. A given certificate wins over -tls-self-signed.
  if (!f.tlsCert.empty() || !f.tlsKey.empty()) {
    auto pair = tlsutil::LoadPair(f.tlsCert, f.tlsKey);
    if (!pair) return Fail(base::Wrap("tls", pair.error()));
    if (auto st = listener.UseTLS(pair->CertPEM, pair->KeyPEM); !st) return Fail(base::Wrap("tls", st.error()));
    scheme = "https";
  } else if (!f.tlsSelfSigned.empty()) {
    auto pair = tlsutil::SelfSigned(f.tlsSelfSigned, splitHosts(f.tlsHosts));
    if (!pair) return Fail(base::Wrap("tls", pair.error()));
    if (auto st = listener.UseTLS(pair->CertPEM, pair->KeyPEM); !st) return Fail(base::Wrap("tls", st.error()));
    log("tls: self-signed (" + tlsutil::Describe(*pair) + "); browsers will ask once to trust it");
    scheme = "https";
  }
  // Asks the listener and not the flag: with port 0 the system picks the number when the socket is
  // bound.
  srv->SetListenAddr(listener.Addr());

  // Must exist before the handlers are installed, or an early signal would write to descriptor -1.
  // O_CLOEXEC keeps both ends out of programs started later.
  if (pipe2(wakeFd, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto handler = srv->handler();
  auto limit = [srv](std::string_view m, std::string_view p) { return srv->bodyLimit(m, p); };
  // hardware_concurrency may return 0 when the count is unknown; four is the least: 2 cores give 4
  // threads, 16 give 16.
  int threads = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  listener.Serve(handler, limit, threads);
  log("Marbulon on " + scheme + "://" + listener.Addr());
  if (scheme == "http" && !isLoopback(f.addr))
    log("note: over plain http, browsers on other machines turn off audio, MIDI and the microphone; use "
        "-tls-self-signed DIR or -tls-cert/-tls-key (or a reverse proxy with HTTPS)");

  if (f.lifeline) {
    // Reads and discards input until it ends or fails, then wakes run just as a signal would.
    // Detached because it may sit in read when a signal ends the server, and joining it would then
    // hang.
    std::thread([] {
      char buf[4096];
      while (true) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      char c = 'l';
      [[maybe_unused]] auto w = write(wakeFd[1], &c, 1);
    }).detach();
  }
  char c;
  // A signal can interrupt this read. Its handler has written a byte by then, so the next attempt
  // returns at once.
  while (read(wakeFd[0], &c, 1) < 0 && errno == EINTR) {
  }
  log("shutting down");
  // Gives the listener five seconds. A failure here becomes run's result and so exit code 1.
  auto st = listener.Shutdown(std::chrono::seconds(5));
  // Ends the WebSocket sessions and joins the transport's threads before
  // the server they call into goes.
  owned.reset();
  return st;
}

}  // namespace

int Main(int argc, char** argv) {
  // A write to a connection the client has closed would otherwise kill the process; now it fails
  // with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  // Done before other threads start, since curl's global set-up is not thread-safe in every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = -1;
  std::string usage;
  Flags f = ParseFlags(args, code, usage);
  // Help and flag errors both print to standard error and differ only in the code, 0 or 2.
  if (code >= 0) {
    std::fputs(usage.c_str(), stderr);
    return code;
  }
  auto st = run(f);
  curl_global_cleanup();
  if (!st) {
    std::fprintf(stderr, "server: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace marbulon::servercmd
