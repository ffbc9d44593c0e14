/*
 * Drives the export routes over real loopback connections and checks the replies, the files on
 * disk and what happens when a client hangs up. Most tests start an ExportServer, which puts a
 * one-track song and a fake renderer behind a real server in a temporary folder. The fake makes a
 * tone at once or blocks until cancelled, so the timing of an export is in the test's hands. Two
 * tests use the real synthesizer instead and skip themselves where it or its fonts and tools are
 * absent. The last one exports a song with many kinds of track and measures the result with
 * outside programs.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/json_value.h"
#include "internal/export/exporttest.h"
#include "internal/fixture/fixture.h"
#include "internal/project/ids.h"
#include "internal/project/ops.h"
#include "internal/render/wav.h"
#include "internal/server/export.h"
#include "internal/server/testclient.h"
#include "internal/server/testserver.h"
#include "internal/tune/testsignal.h"
#include "internal/tune/tune.h"

namespace marbulon::server {
namespace {

namespace fs = std::filesystem;
using testing::request;

// Renders a short tone, or, with `hold`, waits until its cancel fires.
class toneRenderer : public render::Renderer {
 public:
  // Atomic because the test thread changes it while an export thread reads it.
  std::atomic<bool> hold{false};
  // The two counters are mutable since Render is const. `running` is raised on entry and lowered
  // on both ways out, so zero means that no render is under way.
  mutable std::atomic<int> running{0};
  mutable std::atomic<int> cancelled{0};
  base::Status Check() const override { return {}; }
  std::string Describe() const override { return "Engine: tone, invoked as a separate program.\nSoundFont: tone.sf2\n"; }
  std::string Name() const override { return "tone"; }
  // The tone is a tenth of a second in stereo, 2205 frames at 22050 Hz, far shorter than the song.
  // With `hold` set, a context without a cancel would keep the loop going for ever, so such a
  // render must come with one.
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

// One bar of 3840 ticks holding a single note. With the bar of tail that an export adds, this
// makes the 4 seconds expected below.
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

// Members are filled in the order they depend on each other: folder, engine, options, server,
// listener. The engine and renderer stay reachable here, so a test can steer them while the server
// runs.
struct ExportServer {
  std::string root;
  std::shared_ptr<toneRenderer> renderer = std::make_shared<toneRenderer>();
  std::shared_ptr<commands::Engine> engine;
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr;

  // `more` runs after the defaults are in place and before the server is made, so it can replace
  // any of them, the renderer included.
  explicit ExportServer(bool withRoot = true, project::Project p = Song(), const std::function<void(Options&)>& more = {}) {
    std::string tmpl = (fs::temp_directory_path() / "marbulon-export-routes-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own buffer and not a
    // constant.
    root = ::mkdtemp(tmpl.data());
    std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
    engine = std::shared_ptr<commands::Engine>(commands::NewEngine(std::move(p), ids, commands::SystemClock()));
    Options o;
    o.Engine = engine;
    // Only the name is given; the folder is not created here. exportID takes a missing root as
    // having every id free.
    if (withRoot) o.ExportRoot = root + "/exports";
    o.Renderer = renderer;
    if (more) more(o);
    srv = Server::New(std::move(o));
    l = testing::ServeOnLoopback(srv, addr);
  }
  // Connections end before the folder goes, so that no export is still writing into a tree that is
  // being removed.
  ~ExportServer() {
    (void)l->Shutdown(std::chrono::seconds(5));
    l.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The workspace that a request with nothing in it leads to. Tests use it to take the export lock
  // or to swap the renderer behind the routes.
  std::shared_ptr<workspace> def() { return srv->space(Request{}); }
};

// A body that does not parse fails the test but does not end it; the body is printed with the
// failure.
base::json::Value Parse(const std::string& body) {
  base::json::Value v;
  EXPECT_TRUE(base::json::Unmarshal(body, v)) << body;
  return v;
}

// Without a root an export is refused with 503, while the info route still answers 200 and names
// the renderer. The archive id at the end is well formed, so its 404 comes from the missing root.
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
  // The inner folder is the project name "Export Song" in lower case with a dash.
  EXPECT_EQ(v["dir"].Str(), s.root + "/exports/" + id + "/export-song");
  EXPECT_EQ(v["zipUrl"].Str(), "/api/export/zip/" + id);
  EXPECT_TRUE(v["warnings"].IsNull()) << r.body;
  // One bar of music and one of tail, at two seconds each.
  EXPECT_DOUBLE_EQ(v["seconds"].Num().d, 4);
  std::vector<std::string> files;
  for (const auto& f : v["files"].Arr()) files.push_back(f.Str());
  // Compared as a whole, so the order counts as well as the names. The body did not mention MIDI,
  // chart, stems or mixdown, so their presence also checks the defaults.
  EXPECT_EQ(files, (std::vector<std::string>{"README.txt", "chart.md", "chart.pdf", "midi/01-piano.mid",
                                             "midi/full-arrangement.mid", "project.json", "stems/01-piano.wav",
                                             "stems/mixdown.wav"}));
  auto stem = render::ReadWAV(v["dir"].Str() + "/stems/01-piano.wav");
  ASSERT_TRUE(stem);
  EXPECT_EQ(stem->Rate, 22050);
  // The renderer wrote only 2205 frames; the stem has 88200, so the export must have filled it up
  // to the full length.
  EXPECT_EQ(stem->Frames(), 4 * 22050);

  auto zip = request(s.addr, "GET", "/api/export/zip/" + id);
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header["content-type"], "application/zip");
  EXPECT_EQ(zip.header["content-disposition"], "attachment; filename=\"export-song.zip\"");
  // The archive is tested by an outside program where there is one; elsewhere this step is left
  // out and the rest still runs.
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
  // Holds even when both exports fall in the same second: the first one's folder exists by then,
  // so the second id gets a counter.
  EXPECT_NE(pv["id"].Str(), id);
  EXPECT_EQ(request(s.addr, "GET", "/api/export/zip/" + pv["id"].Str()).status, 404);

  // In turn: too short, a letter among the digits, an empty counter, a leading letter, and a path.
  // The path is under 15 characters whether or not the router decodes it, so it fails on length.
  for (std::string bad : {"2026-12-15", "20261215-10101a", "20261215-101010-", "x20261215-101010", "..%2F..%2Fetc"}) {
    auto nf = request(s.addr, "GET", "/api/export/zip/" + bad);
    EXPECT_EQ(nf.status, 404) << bad;
    EXPECT_EQ(nf.body, "404 page not found\n") << bad;
  }
  // Two archives in one export folder: not one to serve.
  std::ofstream(s.root + "/exports/" + id + "/extra.zip") << "x";
  EXPECT_EQ(request(s.addr, "GET", "/api/export/zip/" + id).status, 404);
}

// The test itself holds the export lock, so a refusal that waited for it would get no reply. The
// workspace is declared before the guard and outlives it, and the lock is released before the
// server shuts down.
TEST(ExportRoutes, BadBodiesAreRefusedBeforeTheLock) {
  ExportServer s;
  auto ws = s.def();
  ASSERT_TRUE(ws);
  std::lock_guard busy(*ws->exports.mu);  // an export in progress
  struct Case {
    std::string body, prefix;
  };
  // The first body fails in readJSON, the other three in the sample rate check; both come before
  // the job is made.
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
    // Only the start is compared, which leaves the rest of each message free to change.
    EXPECT_TRUE(v["error"].Str().starts_with(c.prefix)) << v["error"].Str();
  }
}

// The clock stands still, so only the counter can tell the ids apart. The folders are made by hand
// because exportID does not create what it returns.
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
  // A path below a plain file fails with ENOTDIR, not ENOENT. Taken as "free" it would give an id
  // that no folder can have; taken as "in use" the search would not end.
  EXPECT_FALSE(exportID(root + "/file", now));
  fs::remove_all(root);
}

// The quick MIDI route takes a track id as a filter. A known id gives a MIDI file, which starts
// with "MThd", and an unknown one is refused rather than answered with an empty file.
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
  // Set before the request goes out, so that the first render is sure to block.
  s.renderer->hold = true;
  // A raw socket rather than the request helper: the test has to hang up in the middle of an
  // export, without reading a reply.
  const int fd = testing::dial(s.addr);
  ASSERT_GE(fd, 0);
  const std::string body = "{}";
  ASSERT_TRUE(testing::sendAll(fd, "POST /api/export HTTP/1.1\r\nHost: " + s.addr + "\r\nContent-Length: 2\r\n\r\n" + body));
  // Hanging up before a render has begun would prove nothing about stopping it, so this waits up
  // to about 10 seconds, 5000 rounds of 2 ms, for the start.
  for (int i = 0; i < 5000 && s.renderer->running == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(s.renderer->running.load(), 0);
  // Meanwhile other requests are answered: the export holds no I/O thread.
  EXPECT_EQ(request(s.addr, "GET", "/api/export/info").status, 200);
  ::close(fd);
  // Nothing but the cancel can end the held render, so `running` falling to zero shows that the
  // hang-up reached it.
  for (int i = 0; i < 5000 && s.renderer->running > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.renderer->running.load(), 0);
  // One and not more: after the cancelled render the export did not go on to start another.
  EXPECT_EQ(s.renderer->cancelled.load(), 1);
  // The lock is free again for the next export.
  s.renderer->hold = false;
  // If the cancelled export had kept the lock, this one would wait behind it and get no reply.
  EXPECT_EQ(request(s.addr, "POST", "/api/export", R"({"chart":false})").status, 200);
}

// The ids of the running processes whose command is `name`.
std::vector<int> Processes(const std::string& name) {
  std::vector<int> out;
  // Each process has a numbered folder under /proc; entries with other names are passed over. A
  // process may end while it is being read, and its files then give empty lines.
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
    // The command stands in parentheses and may itself contain some, so the last one is the end of
    // it. An empty line, from a process that has just gone, has none.
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the space after it: "412 (fluidsynth) S 400 ..." leaves "S 400
    // ...", the state and then the parent's id.
    std::istringstream rest(st.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    // State Z is a process that has ended but has not been waited for. It no longer runs, so it
    // does not count.
    if (c == name && ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(pid));
  }
  return out;
}

TEST(ExportRoutes, ClientGoneLeavesNoSynthesizerRunning) {
  const std::string lite = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";
  auto fluid = render::NewFluidSynth(fs::exists(lite) ? lite : "");
  if (!fluid) GTEST_SKIP() << fluid.error().message();
  ExportServer s(true, fixture::Synthetic(4, 4000));
  // Swapped after the server was made. This works because postExport copies the workspace's
  // renderer for each request.
  s.def()->exports.renderer = std::make_shared<render::FluidSynth>(*fluid);
  const int fd = testing::dial(s.addr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::sendAll(fd, "POST /api/export HTTP/1.1\r\nHost: " + s.addr + "\r\nContent-Length: 2\r\n\r\n{}"));
  bool seen = false;
  // Waits up to about 15 seconds for the synthesizer to appear as a child of this program.
  for (int i = 0; i < 3000 && !seen; ++i) {
    seen = !Processes("fluidsynth").empty();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  // Checked only after the socket is closed, so that a failure here does not leave the connection
  // open.
  ASSERT_TRUE(seen) << "no render started";
  bool gone = false;
  // Ending a process takes a moment, so it is given about 10 seconds. The export would otherwise
  // go on to later renders, and a single empty look could fall between two of them.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = Processes("fluidsynth").empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "a synthesizer outlived its export";
}

// A song with every part an export mixes: two tracks on the default font
// (one with volume automation), drums, strings layered from two library
// fonts, a sung take with a tuned note and clip pitch 1.5, a bass whose
// send after its compressor feeds a reverb bus, a muted track, a bus that
// nothing feeds, a key change, and a master chain of a switched-off
// compressor and a limiter.
project::Project FullSong(const std::string& assets) {
  using exports::testkit::MidiTrack;
  using exports::testkit::NotesClip;
  project::Project p = project::New("Full Export");
  // The song has 15360 ticks, four bars, so the key and the chord change at 7680, exactly half
  // way.
  p.Keys = {{0, "C", "major", "user"}, {7680, "A", "minor", "user"}};
  p.Chords = {{0, 7680, "C", "user"}, {7680, 7680, "Am", "user"}};
  // Starts are `every` ticks apart and pitches cycle through 0, 4 and 8 above the given one. Notes
  // last three quarters of the step: notes(60, 960, 16) gives 720 ticks each, the last from 14400
  // to 15120, inside the clip.
  auto notes = [](int64_t pitch, int64_t every, int64_t count) {
    std::vector<project::Note> out;
    for (int64_t i = 0; i < count; ++i) out.push_back({i * every, every * 3 / 4, pitch + (i % 3) * 4, 96, {}});
    return out;
  };
  project::Track piano = MidiTrack("trk-piano", "Piano", "keys", 0);
  piano.Clips.push_back(NotesClip("c-piano", 0, 15360, notes(60, 960, 16)));
  piano.Automation.push_back({"lane-vol", "volume", std::vector<project::AutoPoint>{{0, 0.2}, {15360, 1}}, false});
  project::Track organ = MidiTrack("trk-organ", "Organ", "keys", 19);
  organ.Mix.Pan = 0.5;
  organ.Clips.push_back(NotesClip("c-organ", 0, 15360, notes(48, 1920, 8)));
  project::Track drums = MidiTrack("trk-drums", "Drums", "drums", 0);
  drums.Clips.push_back(NotesClip("c-drums", 0, 15360, notes(36, 480, 32)));
  project::Track strings = MidiTrack("trk-strings", "Strings", "strings", 48);
  // The middle part of a patch is a font's name in the instrument library. It has to match the
  // file names the test links there, timgm6mb.sf2 and fluidr3.sf2.
  strings.Instrument.Patch = "sf:timgm6mb:0:48";
  strings.Layers = {project::InstrumentRef{.ID = "lay-1", .Bank = "gm", .Program = 49, .Patch = "sf:fluidr3:0:49"}};
  strings.Clips.push_back(NotesClip("c-strings", 0, 15360, notes(67, 3840, 4)));
  project::Track bass = MidiTrack("trk-bass", "Bass", "bass", 33);
  bass.Chain = {project::Device{"dev-comp", "compressor", true, {{"threshold", -18}, {"ratio", 3}}, {}},
                project::Device{"dev-eq", "eq", true, {{"lowGain", 3}}, {}}};
  // The send names the compressor, so it leaves the chain ahead of the eq: the reverb gets the
  // bass without the low boost.
  bass.Sends = {{"snd-verb", "trk-verb", "dev-comp", -3, false}};
  bass.Clips.push_back(NotesClip("c-bass", 0, 15360, notes(36, 1920, 8)));
  project::Track muted = MidiTrack("trk-muted", "Muted Lead", "lead", 80);
  muted.Mix.Mute = true;
  // A muted track that also feeds the reverb: its send must be silenced with it, which the
  // comparison of the mixdown with its stems would show.
  muted.Sends = {{"snd-muted", "trk-verb", "", 0, false}};
  muted.Clips.push_back(NotesClip("c-muted", 0, 15360, notes(72, 960, 16)));

  // The take, written where the server keeps the project's recordings.
  const render::PCM take = tune::testsignal::Take(tune::testsignal::Phrase(), 2.6, 22050);
  EXPECT_TRUE(render::WriteWAV(assets + "/take.wav", take));
  // The path is written relative to the project, while the file lies directly in `assets`; the
  // server has to be given that folder as its AssetsDir to find the take.
  p.Assets["aud-1"] = project::Asset{.ID = "aud-1", .Kind = "audio", .Path = "assets/take.wav", .Name = "take",
                                     .SampleRate = 22050, .Channels = 1, .DurationSec = 2.6};
  project::Track vocal = MidiTrack("trk-vocal", "Vocal", "vocal", 52);
  vocal.Input = std::string(project::InputAudio);
  project::Clip sung;
  sung.ID = "c-take";
  sung.Start = 1920;
  // 7680 ticks are 4 seconds at 120 BPM, longer than the take of 2.6 seconds, so the clip outlasts
  // its audio.
  sung.Len = 7680;
  sung.AudioRef = "aud-1";
  sung.Origin = "human";
  sung.Pitch = 1.5;
  project::Tune tuned;
  // Analysed from the file just written and not from `take`, so the notes fit the samples that the
  // export will read.
  tuned.Notes = tune::Analyze(*render::ReadWAV(assets + "/take.wav")).Notes;
  EXPECT_FALSE(tuned.Notes->empty());
  // Only the first note is moved. The guard keeps a failed analysis a plain test failure, since
  // front() on an empty list is undefined.
  if (!tuned.Notes->empty()) tuned.Notes->front().Shift = 1;
  sung.Tune = tuned;
  vocal.Clips.push_back(sung);

  project::Track verb = MidiTrack("trk-verb", "Reverb", "other", 0);
  verb.Input = std::string(project::InputBus);
  verb.Chain = {project::Device{"dev-verb", "reverb", true, {{"size", 0.6}, {"mix", 1}}, {}}};
  project::Track unfed = MidiTrack("trk-unfed", "Spare Bus", "other", 0);
  unfed.Input = std::string(project::InputBus);

  // This order numbers the stems, from 01-piano to 09-spare-bus, and the names expected below
  // depend on it. Tracks are copied in, so changes to the locals after this line would have no
  // effect.
  for (auto* t : {&piano, &organ, &drums, &strings, &bass, &muted, &vocal, &verb, &unfed}) p.Tracks.push_back(*t);
  p.MasterChain = {project::Device{"dev-mcomp", "compressor", false, {{"threshold", -12}}, {}},
                   project::Device{"dev-lim", "limiter", true, {{"ceiling", -1.5}}, {}}};
  return p;
}

// Stems that reach the master and those that do not, as FullSong routes them.
const std::vector<std::string> kToMaster = {"01-piano", "02-organ", "03-drums", "04-strings",
                                            "05-bass",  "07-vocal", "08-reverb"};

TEST(ExportRoutes, FullExportMeasuredWithSox) {
  using exports::testkit::Have;
  using exports::testkit::Shell;
  // Each missing tool or font skips the test instead of failing it, since the machine and not the
  // code is at fault.
  for (const char* tool : {"sox", "soxi", "unzip"})
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string lite = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";
  const std::string tim = "/usr/share/sounds/sf2/TimGM6mb.sf2", fluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  for (const auto& f : {lite, tim, fluidR3})
    if (!fs::exists(f)) GTEST_SKIP() << f << " is not installed";
  auto fluid = render::NewFluidSynth(lite);
  if (!fluid) GTEST_SKIP() << fluid.error().message();

  exports::testkit::TempDir folder;
  const std::string assets = folder / "assets", instruments = folder / "instruments";
  fs::create_directories(assets);
  fs::create_directories(instruments);
  // Links give the fonts the short names that the patches in FullSong use, without copying the
  // files.
  fs::create_symlink(tim, instruments + "/timgm6mb.sf2");
  fs::create_symlink(fluidR3, instruments + "/fluidr3.sf2");
  const project::Project withMaster = FullSong(assets);
  // The same song without its master chain. Only there is the mixdown a plain sum of stems, which
  // can be checked sample by sample; the limiter would change it.
  project::Project dry = withMaster;
  dry.MasterChain.clear();

  constexpr int64_t rate = 22050;
  for (const project::Project& p : {withMaster, dry}) {
    const bool master = !p.MasterChain.empty();
    SCOPED_TRACE(master ? "with the master chain" : "without the master chain");
    // The server gets the same assets folder that FullSong wrote the take to, and the library of
    // linked fonts with the lite font beside it.
    ExportServer s(true, p, [&](Options& o) {
      o.AssetsDir = assets;
      o.Instruments = std::make_shared<sfont::Library>(instruments, lite);
      o.Renderer = std::make_shared<render::FluidSynth>(*fluid);
    });
    // Real renders of three fonts: a loaded machine can take far longer than the usual reply guard.
    auto r = request(s.addr, "POST", "/api/export", R"({"zip":true,"sampleRate":22050})", {}, 180000);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = Parse(r.body);
    const std::string dir = v["dir"].Str();
    const double seconds = v["seconds"].Num().d;
    EXPECT_DOUBLE_EQ(seconds, 10);  // four bars and a bar of tail at 120 BPM
    std::vector<std::string> files;
    for (const auto& f : v["files"].Arr()) files.push_back(f.Str());
    std::vector<std::string> stems;
    // Cuts "stems/" (6 characters) and ".wav" (4): "stems/01-piano.wav" has 18, so 8 are kept from
    // the sixth on, "01-piano".
    for (const auto& f : files)
      if (f.starts_with("stems/")) stems.push_back(f.substr(6, f.size() - 10));
    // Every track and the fed bus, no file for the unfed one.
    EXPECT_EQ(stems, (std::vector<std::string>{"01-piano", "02-organ", "03-drums", "04-strings", "05-bass",
                                               "06-muted-lead", "07-vocal", "08-reverb", "mixdown"}));
    const std::string readme = exports::testkit::ReadFile(dir + "/README.txt");
    // The bus that nothing feeds has no file but still a line in the readme, with the level of
    // silence.
    EXPECT_NE(readme.find("  stems/09-spare-bus.wav  peak -Inf dBFS (bus)\n"), std::string::npos) << readme;
    EXPECT_NE(readme.find("  stems/06-muted-lead.wav  peak "), std::string::npos) << readme;
    EXPECT_NE(readme.find(" (muted: not in mixdown)\n"), std::string::npos) << readme;
    // Only the master chain's levelling may have had something to say.
    if (!master) {
      EXPECT_TRUE(v["warnings"].IsNull()) << r.body;
    } else if (!v["warnings"].IsNull()) {
      for (const auto& w : v["warnings"].Arr()) {
        EXPECT_TRUE(w.Str().starts_with("stems peaked above") || w.Str().starts_with("the master output peaked"))
            << w.Str();
      }
    }

    // The files as sox reads them: 16-bit stereo at the rate, all as long.
    const int64_t frames = std::llround(seconds * rate);
    for (const auto& stem : stems) {
      const std::string wav = dir + "/stems/" + stem + ".wav";
      auto info = Shell("soxi -b '" + wav + "' && soxi -c '" + wav + "' && soxi -r '" + wav + "' && soxi -s '" + wav + "'");
      ASSERT_EQ(info.status, 0) << info.out;
      // The four calls print one line each: bits, channels, rate and number of samples, here 16,
      // 2, 22050 and 220500.
      EXPECT_EQ(info.out, fmt::format("16\n2\n{}\n{}\n", rate, frames)) << stem;
    }
    // Sounding stems, the muted one included: its file holds what it plays.
    for (const std::string stem : {"01-piano", "04-strings", "06-muted-lead", "07-vocal", "08-reverb", "mixdown"}) {
      auto pcm = render::ReadWAV(dir + "/stems/" + stem + ".wav");
      ASSERT_TRUE(pcm);
      EXPECT_GT(pcm->Peak(), 0.01) << stem;
    }

    if (!master) {
      // The mixdown is the sum of the stems that reach the master, to one
      // step of 16 bits per stem: the muted stem and its send stay out.
      std::string cmd = "sox -D -m";
      for (const auto& stem : kToMaster) cmd += " -v 1 '" + dir + "/stems/" + stem + ".wav'";
      auto diff = Shell(cmd + " -v -1 '" + dir + "/stems/mixdown.wav' -n stat");
      ASSERT_EQ(diff.status, 0) << diff.out;
      // Reads the number after the label's colon in `diff`, which it holds by reference. A missing
      // label is a failure by itself, and the 1.0 returned is far above the limit.
      auto amplitude = [&](std::string_view label) {
        const size_t at = diff.out.find(label);
        EXPECT_NE(at, std::string::npos) << diff.out;
        return at == std::string::npos ? 1.0 : std::stod(diff.out.substr(diff.out.find(':', at) + 1));
      };
      // Rounding to 16 bits can shift each of the seven stems and the mixdown, so eight steps are
      // allowed: 8 / 32768, about 0.00024.
      const double lsb = 1.0 / 32768, limit = static_cast<double>(kToMaster.size() + 1) * lsb;
      EXPECT_LE(amplitude("Maximum amplitude"), limit) << diff.out;
      EXPECT_GE(amplitude("Minimum amplitude"), -limit) << diff.out;
      // With the muted stem in, the sum is off by far more.
      std::string withMuted = cmd + " -v 1 '" + dir + "/stems/06-muted-lead.wav' -v -1 '" + dir + "/stems/mixdown.wav' -n stat";
      auto off = Shell(withMuted);
      ASSERT_EQ(off.status, 0) << off.out;
      // `amplitude` looks at `diff`, so the new output has to be put there before it is asked
      // again.
      diff = off;
      EXPECT_GT(amplitude("Maximum amplitude"), 100 * lsb) << off.out;
    }

    // The archive: sound, one folder, the files in the order listed.
    auto zip = request(s.addr, "GET", v["zipUrl"].Str());
    ASSERT_EQ(zip.status, 200);
    const std::string got = folder / "got.zip";
    // Both rounds write the same name; the second archive replaces the first.
    exports::testkit::WriteFile(got, zip.body);
    EXPECT_EQ(Shell("unzip -tq '" + got + "'").status, 0);
    auto listed = Shell("unzip -Z1 '" + got + "'");
    ASSERT_EQ(listed.status, 0) << listed.out;
    // The listing has one name per line. Comparing it as a whole also rules out extra entries,
    // such as one for the folder itself.
    std::string want;
    for (const auto& f : files) want += "full-export/" + f + "\n";
    EXPECT_EQ(listed.out, want);
  }
}

}  // namespace
}  // namespace marbulon::server
