#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/json_value.h"
#include "internal/fixture/fixture.h"
#include "internal/project/ids.h"
#include "internal/project/ops.h"
#include "internal/render/wav.h"
#include "internal/server/export.h"
#include "internal/server/testclient.h"
#include "internal/server/testserver.h"

namespace marbulon::server {
namespace {

namespace fs = std::filesystem;
using testing::request;

// Renders a short tone, or, with `hold`, waits until its cancel fires.
class toneRenderer : public render::Renderer {
 public:
  std::atomic<bool> hold{false};
  mutable std::atomic<int> running{0};
  mutable std::atomic<int> cancelled{0};
  base::Status Check() const override { return {}; }
  std::string Describe() const override { return "Engine: tone, invoked as a separate program.\nSoundFont: tone.sf2\n"; }
  std::string Name() const override { return "tone"; }
  base::Status Render(const render::Context& ctx, const std::string&, const std::string& wav,
                      const render::Options& o) const override {
    ++running;
    if (hold) {
      while (!(ctx.Cancel && ctx.Cancel->Fired())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++cancelled;
      --running;
      return base::Fail("tone: killed: context canceled");
    }
    render::PCM pcm{o.SampleRate, 2, {}};
    for (int64_t i = 0; i < o.SampleRate / 10; ++i) {
      const float v = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 0.05));
      pcm.Samples.insert(pcm.Samples.end(), {v, v});
    }
    auto st = render::WriteWAV(wav, pcm);
    --running;
    return st;
  }
};

project::Project Song() {
  project::Project p = project::New("Export Song");
  project::Track t;
  t.ID = "trk-piano";
  t.Name = "Piano";
  t.Role = "keys";
  t.Instrument = project::DefaultInstrument("keys");
  t.Mix.Volume = 1;
  project::Clip c;
  c.ID = "clip-1";
  c.Len = 3840;
  c.Origin = "human";
  c.Notes = {{0, 960, 60, 100, {}}};
  t.Clips.push_back(c);
  p.Tracks.push_back(t);
  return p;
}

struct ExportServer {
  std::string root;
  std::shared_ptr<toneRenderer> renderer = std::make_shared<toneRenderer>();
  std::shared_ptr<commands::Engine> engine;
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr;

  explicit ExportServer(bool withRoot = true, project::Project p = Song()) {
    std::string tmpl = (fs::temp_directory_path() / "marbulon-export-routes-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
    engine = std::shared_ptr<commands::Engine>(commands::NewEngine(std::move(p), ids, commands::SystemClock()));
    Options o;
    o.Engine = engine;
    if (withRoot) o.ExportRoot = root + "/exports";
    o.Renderer = renderer;
    srv = Server::New(std::move(o));
    l = testing::ServeOnLoopback(srv, addr);
  }
  ~ExportServer() {
    (void)l->Shutdown(std::chrono::seconds(5));
    l.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::shared_ptr<workspace> def() { return srv->space(Request{}); }
};

base::json::Value Parse(const std::string& body) {
  base::json::Value v;
  EXPECT_TRUE(base::json::Unmarshal(body, v)) << body;
  return v;
}

TEST(ExportRoutes, NotConfigured) {
  ExportServer s(false);
  auto r = request(s.addr, "POST", "/api/export", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"export is not configured\"}\n");
  auto info = request(s.addr, "GET", "/api/export/info");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.body,
            "{\"enabled\":false,\"root\":\"\",\"renderer\":\"Engine: tone, invoked as a separate program.\\nSoundFont: "
            "tone.sf2\\n\"}\n");
  EXPECT_EQ(request(s.addr, "GET", "/api/export/zip/20261215-101010").status, 404);
}

TEST(ExportRoutes, ExportAndDownload) {
  ExportServer s;
  auto r = request(s.addr, "POST", "/api/export", R"({"zip":true,"sampleRate":22050})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = Parse(r.body);
  const std::string id = v["id"].Str();
  EXPECT_TRUE(validExportID(id)) << id;
  EXPECT_EQ(v["dir"].Str(), s.root + "/exports/" + id + "/export-song");
  EXPECT_EQ(v["zipUrl"].Str(), "/api/export/zip/" + id);
  EXPECT_TRUE(v["warnings"].IsNull()) << r.body;
  EXPECT_DOUBLE_EQ(v["seconds"].Num().d, 4);
  std::vector<std::string> files;
  for (const auto& f : v["files"].Arr()) files.push_back(f.Str());
  EXPECT_EQ(files, (std::vector<std::string>{"README.txt", "chart.md", "chart.pdf", "midi/01-piano.mid",
                                             "midi/full-arrangement.mid", "project.json", "stems/01-piano.wav",
                                             "stems/mixdown.wav"}));
  auto stem = render::ReadWAV(v["dir"].Str() + "/stems/01-piano.wav");
  ASSERT_TRUE(stem);
  EXPECT_EQ(stem->Rate, 22050);
  EXPECT_EQ(stem->Frames(), 4 * 22050);

  auto zip = request(s.addr, "GET", "/api/export/zip/" + id);
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header["content-type"], "application/zip");
  EXPECT_EQ(zip.header["content-disposition"], "attachment; filename=\"export-song.zip\"");
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    const std::string path = s.root + "/got.zip";
    std::ofstream(path, std::ios::binary) << zip.body;
    EXPECT_EQ(std::system(("unzip -tq " + path + " >/dev/null").c_str()), 0);
  }

  // Without the archive: no zipUrl, and the route has nothing for its id.
  auto plain = request(s.addr, "POST", "/api/export", R"({"stems":false,"mixdown":false})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto pv = Parse(plain.body);
  EXPECT_FALSE(pv.Obj().contains("zipUrl"));
  EXPECT_NE(pv["id"].Str(), id);
  EXPECT_EQ(request(s.addr, "GET", "/api/export/zip/" + pv["id"].Str()).status, 404);

  for (std::string bad : {"2026-12-15", "20261215-10101a", "20261215-101010-", "x20261215-101010", "..%2F..%2Fetc"}) {
    auto nf = request(s.addr, "GET", "/api/export/zip/" + bad);
    EXPECT_EQ(nf.status, 404) << bad;
    EXPECT_EQ(nf.body, "404 page not found\n") << bad;
  }
  // Two archives in one export folder: not one to serve.
  std::ofstream(s.root + "/exports/" + id + "/extra.zip") << "x";
  EXPECT_EQ(request(s.addr, "GET", "/api/export/zip/" + id).status, 404);
}

TEST(ExportRoutes, BadBodiesAreRefusedBeforeTheLock) {
  ExportServer s;
  auto ws = s.def();
  ASSERT_TRUE(ws);
  std::lock_guard busy(*ws->exports.mu);  // an export in progress
  struct Case {
    std::string body, prefix;
  };
  const std::vector<Case> cases = {
      {R"({"midi":true,"colour":"red"})", "bad request body: json: unknown field \"colour\""},
      {R"({"sampleRate":-44100})", "export: sample rate -44100"},
      {R"({"sampleRate":1000000000})", "export: sample rate 1000000000"},
      {R"({"sampleRate":7999})", "export: sample rate 7999"},
  };
  for (const auto& c : cases) {
    auto r = request(s.addr, "POST", "/api/export", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    auto v = Parse(r.body);
    EXPECT_EQ(v["kind"].Str(), "invalid");
    EXPECT_TRUE(v["error"].Str().starts_with(c.prefix)) << v["error"].Str();
  }
}

TEST(ExportRoutes, IDsCountUpWithinASecond) {
  std::string tmpl = (fs::temp_directory_path() / "marbulon-export-ids-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  auto now = [] { return std::string("20261215-101010"); };
  auto first = exportID(root, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "20261215-101010");
  fs::create_directory(root + "/" + *first);
  EXPECT_EQ(*exportID(root, now), "20261215-101010-2");
  fs::create_directory(root + "/20261215-101010-2");
  EXPECT_EQ(*exportID(root, now), "20261215-101010-3");
  // A root that cannot be looked into ends the search.
  std::ofstream(root + "/file") << "x";
  EXPECT_FALSE(exportID(root + "/file", now));
  fs::remove_all(root);
}

TEST(ExportRoutes, MIDIOfOneTrack) {
  ExportServer s;
  auto r = request(s.addr, "GET", "/api/export/midi?bake=1&track=trk-piano");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header["content-type"], "audio/midi");
  EXPECT_EQ(r.header["content-disposition"], "attachment; filename=\"arrangement.mid\"");
  EXPECT_TRUE(r.body.starts_with("MThd"));
  EXPECT_EQ(request(s.addr, "GET", "/api/export/midi?track=nope").status, 400);
}

TEST(ExportRoutes, ClientGoneCancelsTheRenders) {
  ExportServer s;
  s.renderer->hold = true;
  const int fd = testing::dial(s.addr);
  ASSERT_GE(fd, 0);
  const std::string body = "{}";
  ASSERT_TRUE(testing::sendAll(fd, "POST /api/export HTTP/1.1\r\nHost: " + s.addr + "\r\nContent-Length: 2\r\n\r\n" + body));
  for (int i = 0; i < 5000 && s.renderer->running == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(s.renderer->running.load(), 0);
  // Meanwhile other requests are answered: the export holds no I/O thread.
  EXPECT_EQ(request(s.addr, "GET", "/api/export/info").status, 200);
  ::close(fd);
  for (int i = 0; i < 5000 && s.renderer->running > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.renderer->running.load(), 0);
  EXPECT_EQ(s.renderer->cancelled.load(), 1);
  // The lock is free again for the next export.
  s.renderer->hold = false;
  EXPECT_EQ(request(s.addr, "POST", "/api/export", R"({"chart":false})").status, 200);
}

// The ids of the running processes whose command is `name`.
std::vector<int> Processes(const std::string& name) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    std::ifstream stat(e.path() / "stat");
    std::string st;
    std::getline(stat, st);
    // Only children of this test program count.
    const size_t close = st.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(st.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (c == name && ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(pid));
  }
  return out;
}

TEST(ExportRoutes, ClientGoneLeavesNoSynthesizerRunning) {
  const std::string lite = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";
  auto fluid = render::NewFluidSynth(fs::exists(lite) ? lite : "");
  if (!fluid) GTEST_SKIP() << fluid.error().message();
  ExportServer s(true, fixture::Synthetic(4, 4000));
  s.def()->exports.renderer = std::make_shared<render::FluidSynth>(*fluid);
  const int fd = testing::dial(s.addr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::sendAll(fd, "POST /api/export HTTP/1.1\r\nHost: " + s.addr + "\r\nContent-Length: 2\r\n\r\n{}"));
  bool seen = false;
  for (int i = 0; i < 3000 && !seen; ++i) {
    seen = !Processes("fluidsynth").empty();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  ASSERT_TRUE(seen) << "no render started";
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = Processes("fluidsynth").empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "a synthesizer outlived its export";
}

}  // namespace
}  // namespace marbulon::server
