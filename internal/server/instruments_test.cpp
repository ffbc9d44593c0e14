/*
 * Drives the instrument routes over real HTTP on the loopback interface and checks replies, hub
 * messages and the files left on disk. Fixture makes a temporary folder, a library and a project
 * as the test asks, and starts a server over them. Small helpers build a font, sine waves and
 * multipart bodies whose right answers can be worked out by hand. The last tests compare with
 * FluidSynth where it is installed and walk through the presets of real fonts.
 */
#include "internal/server/instruments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/json.h"
#include "internal/base/run_testkit.h"
#include "internal/midi/song.h"
#include "internal/project/ids.h"
#include "internal/render/wav.h"
#include "internal/server/testclient.h"
#include "internal/server/testserver.h"
#include "internal/sfont/realfonts.h"
#include "internal/sfont/sfonttest.h"
#include "internal/tune/tune.h"

namespace marbulon::server {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using testing::request;

std::string TinyFont() {
  using namespace sfont::sftest;
  std::string pcm;
  // Each 16-bit word holds its own index, so the bytes of a fetched sample show exactly which
  // range was cut out.
  for (int i = 0; i < 300; i++) pcm += LE(static_cast<uint16_t>(i), 2);
  return Build({{"Kit", 0, 128, {{{{41, 0}}}}}, {"Five", 5, 0, {{{{41, 1}}}}}},
               {{"K", {{{{53, 0}}}, {{{53, 0}, {43, 60 << 8}}}}}, {"F", {{{{53, 1}}}}}},
               {{"a", 0, 100, 10, 90, 22050, 60, 0, 1}, {"b", 100, 250, 110, 240, 44100, 60, 0, 1}}, pcm, "Tiny");
}

// Writes the same wave at amplitude 0.5 to all channels, interleaved. A mono mix of it is
// therefore the same wave, and the peak to expect is known.
render::PCM Sine(double hz, double seconds, int64_t rate = 44100, int64_t channels = 1) {
  render::PCM p;
  p.Rate = rate;
  p.Channels = channels;
  const int64_t n = static_cast<int64_t>(seconds * static_cast<double>(rate));
  for (int64_t i = 0; i < n; i++)
    for (int64_t c = 0; c < channels; c++)
      p.Samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
  return p;
}
// Equal temperament with key 69 at 440 Hz: key 60 gives about 261.6.
double Hz(double midi) { return 440 * std::pow(2.0, (midi - 69) / 12); }

// Starts with a field named "other", which the server must skip. With no files, the body is still
// a well-formed form, one that holds no samples.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& files, const std::string& boundary) {
  std::string b;
  b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nignored\r\n";
  for (const auto& [name, bytes] : files)
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: audio/wav\r\n\r\n" + bytes + "\r\n";
  return b + "--" + boundary + "--\r\n";
}

struct Fixture {
  fs::path root;
  std::shared_ptr<sfont::Library> lib;
  std::shared_ptr<commands::Engine> engine;
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr;

  // withLib: a library over root/instruments (gm: its General MIDI font);
  // project: a default workspace whose assets folder is root/assets.
  Fixture(bool withLib, bool project, std::string gm = "", bool desktop = false) {
    // The process id and the test name keep parallel runs apart. A second fixture in the same test
    // gets the same folder and empties it, so the first one's files must not be needed any more.
    root = fs::temp_directory_path() /
           ("instr-routes-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "assets");
    Options o;
    if (withLib) o.Instruments = lib = std::make_shared<sfont::Library>((root / "instruments").string(), gm);
    if (project) {
      project::Project p;
      p.Schema = 1;
      p.Name = "Test";
      p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}};
      p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}};
      project::Track t;
      t.ID = "t1";
      t.Name = "Vox";
      t.Role = "vocal";
      // 32 beats at 120 BPM: 16 s of clip over a 3 s take.
      t.Clips.push_back({.ID = "c1", .Start = 0, .Len = 960 * 32, .AudioRef = "a1", .AudioOffset = 0.5, .GainDB = -6});
      // c2 starts 9 s into a 3 s take, so nothing is left to cut. c3 has no AudioRef and so is not
      // an audio clip. Both are there for the refusals.
      t.Clips.push_back({.ID = "c2", .Start = 0, .Len = 960, .AudioRef = "a1", .AudioOffset = 9});
      t.Clips.push_back({.ID = "c3", .Start = 0, .Len = 960});
      p.Tracks.push_back(t);
      p.Assets["a1"] = {.ID = "a1", .Kind = "audio", .Path = "assets/take.wav", .Name = "Take"};
      std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
      engine = std::shared_ptr<commands::Engine>(commands::NewEngine(std::move(p), ids, commands::SystemClock()));
      o.Engine = engine;
      o.AssetsDir = (root / "assets").string();
    }
    // Setting a token makes this a desktop server; requests to it then send the same value in
    // X-Marbulon-Token.
    if (desktop) o.DesktopToken = "secret";
    srv = Server::New(std::move(o));
    l = testing::ServeOnLoopback(srv, addr);
  }
  // The listener stops before the folder goes, so a request still running does not lose its files.
  ~Fixture() {
    (void)l->Shutdown(std::chrono::seconds(2));
    fs::remove_all(root);
  }
  std::vector<std::string> Dir() {
    std::vector<std::string> out;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception. Directory order is unspecified, hence the sort.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root / "instruments", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

json::Any Parse(const std::string& body) {
  json::Any v;
  // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After a
  // failure the caller goes on with what v holds.
  EXPECT_TRUE(json::Unmarshal(body, v).has_value()) << body;
  return v;
}

TEST(InstrumentRoutes, PresetsAndSamples) {
  Fixture f(true, false);
  // The font is written after the server has started, so the library has to find it by itself,
  // under the id "tiny" from its file name.
  fs::create_directories(f.root / "instruments");
  std::ofstream(f.root / "instruments" / "tiny.sf2", std::ios::binary) << TinyFont();

  // The first two rows show the fallback for a missing preset: program 25 in bank 128 gives the
  // kit at program 0, and bank 8 gives the same program in bank 0. Program 6 exists in no bank and
  // is a 404. A malformed sample number is 400, while a well-formed one that is not there is 404.
  struct Case {
    std::string target;
    int status;
    std::string want;  // a piece of the body
  } cases[] = {
      {"/api/instruments/tiny/preset?bank=128&program=25", 200, R"({"name":"Kit","bank":128,"program":0,"zones":[)"},
      {"/api/instruments/tiny/preset?bank=8&program=5", 200, R"({"name":"Five","bank":0,"program":5,)"},
      {"/api/instruments/tiny/preset?bank=8&program=6", 404, R"({"error":"no preset 8:6 in tiny"})"},
      {"/api/instruments/tiny/preset?bank=x&program=5", 200, R"("name":"Five")"},
      {"/api/instruments/nope/preset", 404, R"({"error":"no instrument library \"nope\""})"},
      {"/api/instruments/tiny/samples/x", 400, R"("kind":"invalid")"},
      {"/api/instruments/tiny/samples/9", 404, R"({"error":"no sample 9"})"},
  };
  for (const Case& c : cases) {
    auto r = request(f.addr, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.target << ": " << r.body;
  }

  // The kit's two zones share sample 0: it is listed once.
  auto kit = request(f.addr, "GET", "/api/instruments/tiny/preset?bank=128&program=0");
  ASSERT_EQ(kit.status, 200);
  EXPECT_EQ(kit.header["cache-control"], "private, max-age=300");
  EXPECT_NE(kit.body.find(R"("samples":{"0":{"name":"a","rate":22050,"frames":100,"ogg":false}})"), std::string::npos)
      << kit.body;

  auto s = request(f.addr, "GET", "/api/instruments/tiny/samples/1");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.header["content-type"], "application/octet-stream");
  EXPECT_EQ(s.header["x-sample-rate"], "44100");
  EXPECT_EQ(s.header["cache-control"], "private, max-age=86400");
  // Sample 1 covers words 100 to 249, so the reply must be those 150 words as 300 little-endian
  // bytes.
  std::string want;
  for (int i = 100; i < 250; i++) want += sfont::sftest::LE(static_cast<uint16_t>(i), 2);
  EXPECT_EQ(s.body, want);
}

TEST(InstrumentRoutes, NoLibrary) {
  Fixture f(false, false);
  // Reading the list still works, uploads get 503 for the missing folder, and linking gets 404
  // because the desktop test comes before the folder test.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/instruments", 200, "[]"},
      {"GET", "/api/instruments/gm/preset", 404, R"({"error":"no instruments"})"},
      {"GET", "/api/instruments/gm/samples/0", 404, R"({"error":"no instruments"})"},
      {"POST", "/api/instruments?name=a.sf2", 503, R"({"error":"no instruments folder on this server"})"},
      {"POST", "/api/instruments/sampler", 503, R"({"error":"no instruments folder on this server"})"},
      {"POST", "/api/instruments/link", 404, R"({"error":"importing by path is for the desktop app"})"},
  };
  for (const Case& c : cases) {
    auto r = request(f.addr, c.method, c.target, c.method == "POST" ? "x" : "");
    EXPECT_EQ(r.status, c.status) << c.target;
    // Error and list replies alike end in a newline.
    EXPECT_EQ(r.body, c.body + "\n") << c.target;
  }
}

// Counts the "instruments" messages a hub client receives until quiet.
int InstrumentsMessages(testing::WS& ws) {
  int n = 0;
  // Other messages are passed over. The count ends only when one wait runs out with nothing
  // received, so each call costs at least that wait.
  for (;;) {
    auto m = ws.Text(1500);
    if (!m) return n;
    if (m->find(R"("type":"instruments")") != std::string::npos) n++;
  }
}

TEST(InstrumentRoutes, UploadLinkAndAnnounce) {
  Fixture f(true, true);
  testing::WS ws;
  // The client connects before the first upload, so that no announcement can be missed.
  ASSERT_EQ(ws.Open(f.addr, "/ws").status, 101);
  // %5C is a backslash: a full Windows path is sent, and only "Piano.sf2" may survive in the reply
  // and on disk.
  auto a = request(f.addr, "POST", "/api/instruments?name=C:%5Cfonts%5CPiano.sf2", TinyFont());
  ASSERT_EQ(a.status, 200) << a.body;
  auto reply = Parse(a.body);
  EXPECT_NE(a.body.find(R"({"id":"piano","list":[{"id":"piano","name":"Tiny","file":"Piano.sf2","presets":[)"),
            std::string::npos)
      << a.body;
  // The same name again must not replace the first font. It gets the id "piano-2" and the file
  // "Piano 2.sf2".
  auto b = request(f.addr, "POST", "/api/instruments?name=Piano.sf2", TinyFont());
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_TRUE(b.body.starts_with(R"({"id":"piano-2",)")) << b.body;
  // Refusals carry the library's texts and write nothing.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"x.sf2", "RIFFnope", "x.sf2: not a SoundFont (RIFF sfbk)"},
      {"x.txt", TinyFont(), "not a SoundFont (.sf2, .sf3) or SFZ instrument (.sfz)"},
      {"x.sfz", "<region>", "an SFZ instrument plays its samples from its own folder"},
  };
  for (const Case& c : cases) {
    auto r = request(f.addr, "POST", "/api/instruments?name=" + c.name, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("kind":"invalid")"), std::string::npos) << r.body;
  }
  // The space sorts before the dot, so the numbered copy comes first. The three refused uploads
  // left no file.
  EXPECT_EQ(f.Dir(), (std::vector<std::string>{"Piano 2.sf2", "Piano.sf2"}));
  // Two uploads succeeded and three were refused, so two messages show that a refusal announces
  // nothing.
  EXPECT_EQ(InstrumentsMessages(ws), 2);
}

// Names the file system cannot hold as given: each is refused with a text
// that says why, and nothing (no temporary file either) stays behind.
TEST(InstrumentRoutes, NamesThatCannotBeFiles) {
  Fixture f(true, true);
  const std::string wav = *render::EncodeWAV(Sine(Hz(60), 0.1));
  const std::string boundary = "xXbOuNdArYXx";
  const std::string form = "multipart/form-data; boundary=" + boundary;
  // The lengths in the texts include the ".sf2" ending: 256 + 4 is 260, 300 + 4 is 304 and 5000 +
  // 4 is 5004. In the last two rows the query has no name, so it comes from the uploaded file.
  struct Case {
    std::string target, body, ctype, want;
  } cases[] = {
      {"/api/instruments?name=" + std::string(256, 'n') + ".sf2", TinyFont(), "", "instrument name is too long: 260 bytes"},
      {"/api/instruments?name=a%00b.sf2", TinyFont(), "", "query values must not contain a NUL byte"},
      {"/api/instruments/sampler?name=" + std::string(300, 's'), Multipart({{"C4.wav", wav}}, boundary), form,
       "instrument name is too long: 304 bytes"},
      {"/api/instruments/sampler", Multipart({{std::string(5000, 'f') + ".wav", wav}}, boundary), form,
       "instrument name is too long: 5004 bytes"},
      {"/api/instruments/sampler", Multipart({{std::string("x\0y.wav", 7), wav}}, boundary), form,
       "instrument name must not contain a NUL byte"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    if (!c.ctype.empty()) headers.push_back("Content-Type: " + c.ctype);
    auto r = request(f.addr, "POST", c.target, c.body, headers);
    EXPECT_EQ(r.status, 400) << c.want;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body.substr(0, 300);
    // The reply must stay short even for a name of 5000 bytes, so the text may give the length but
    // not repeat the name.
    EXPECT_LT(r.body.size(), 400u) << c.want;
  }
  EXPECT_EQ(f.Dir(), std::vector<std::string>{});
  // The longest name that fits is taken, and so is its numbered copy.
  const std::string longest = std::string(236, 'm') + ".sf2";
  // The name is 240 bytes with its ending and the second copy 242, since " 2" is added. Both
  // uploads send the same name.
  for (const char* want : {".sf2", " 2.sf2"}) {
    auto r = request(f.addr, "POST", "/api/instruments?name=" + longest, TinyFont());
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_TRUE(fs::exists(f.root / "instruments" / (std::string(236, 'm') + want))) << want;
  }
  EXPECT_EQ(f.Dir().size(), 2u);
}

TEST(InstrumentRoutes, LinkOnTheDesktop) {
  Fixture f(true, false, "", true);
  const fs::path kit = f.root / "kits" / "drums.sfz";
  fs::create_directories(kit.parent_path());
  // The sample path is relative to the SFZ file. Playback works only because the file is linked in
  // place, next to kick.wav.
  std::ofstream(kit) << "<region> sample=kick.wav";
  std::ofstream(kit.parent_path() / "kick.wav", std::ios::binary) << sfont::sftest::MakeWAV({});
  std::ofstream(f.root / "other.sf2", std::ios::binary) << TinyFont();
  const std::vector<std::string> token = {"X-Marbulon-Token: secret"};
  // The unknown key "extra" must be ignored, as the body is read leniently.
  auto r = request(f.addr, "POST", "/api/instruments/link", R"({"path":")" + kit.string() + R"(","extra":1})", token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"id":"drums",)")) << r.body;
  // A SoundFont given by path goes through the import branch, not the link branch, yet the reply
  // has the same form.
  auto sf = request(f.addr, "POST", "/api/instruments/link", R"({"path":")" + (f.root / "other.sf2").string() + R"("})",
                    token);
  ASSERT_EQ(sf.status, 200) << sf.body;
  EXPECT_TRUE(sf.body.starts_with(R"({"id":"other",)")) << sf.body;
  auto bad = request(f.addr, "POST", "/api/instruments/link", "", token);
  EXPECT_EQ(bad.status, 400) << bad.body;
  // The SFZ sample is served as its whole file.
  auto s = request(f.addr, "GET", "/api/instruments/drums/samples/0", "", token);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.header["content-type"], "audio/wav");
  EXPECT_EQ(s.body, sfont::sftest::MakeWAV({}));
}

TEST(InstrumentRoutes, RootsFromNames) {
  // Some rows worked out: "bass-Fsharp2" skips the b, as no octave follows it, and gives 12 * 3 +
  // 5 + 1 = 42. "Aflat0" gives 12 + 9 - 1 = 20, and "Cb-1" is clamped from -1 to 0. In "take1" the
  // a and the e follow other letters, so no note is found, and the stem is not a number either.
  struct Case {
    std::string name;
    int64_t want;
  } cases[] = {{"Piano_C4.wav", 60}, {"Bb3.wav", 58},  {"bass-Fsharp2.wav", 42}, {"c-1.wav", 0},   {"Cb-1.wav", 0},
               {"G8.wav", 115},      {"Csharp4", 61},  {"69.wav", 69},           {" 70 .wav", 70}, {"128.wav", -1},
               {"take1.wav", -1},    {"C45.wav", -1},  {"dir.v2/E2.take.wav", 40}, {"Ds3.wav", 51}, {"Aflat0.wav", 20}};
  for (const Case& c : cases) EXPECT_EQ(rootFromName(c.name), c.want) << c.name;
}

TEST(InstrumentRoutes, SamplerFromFiles) {
  Fixture f(true, true);
  // Sent out of order and with one stereo file, to test both the sort by root and the mix to mono.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"C2.wav", *render::EncodeWAV(Sine(Hz(36), 0.8))},
      {"C4.wav", *render::EncodeWAV(Sine(Hz(60), 0.8, 44100, 2))},
      {"C3.wav", *render::EncodeWAV(Sine(Hz(48), 0.8))},
  };
  const std::string boundary = "xXbOuNdArYXx";
  auto r = request(f.addr, "POST", "/api/instruments/sampler", Multipart(files, boundary),
                   {"Content-Type: multipart/form-data; boundary=" + boundary});
  ASSERT_EQ(r.status, 200) << r.body;
  // The id comes from the first file sent, and the roots are sorted although C3 came last.
  EXPECT_TRUE(r.body.starts_with(R"({"id":"c2","roots":[36,48,60],"list":[)")) << r.body;
  auto font = f.lib->Font("c2");
  ASSERT_TRUE(font.has_value()) << font.error().message();
  const auto& z = (*font)->Presets.at(0).Zones;
  ASSERT_EQ(z.size(), 3u);
  EXPECT_EQ(z[0].Root, 36);
  EXPECT_EQ(z[1].Root, 48);
  EXPECT_EQ(z[2].Root, 60);
  // C4 was sent second but is third in the font: samples are stored in root order.
  EXPECT_EQ((*font)->Samples[2].Name, "C4");

  struct Case {
    std::string body, ctype, want;
  } cases[] = {
      {Multipart({}, boundary), "multipart/form-data; boundary=" + boundary, "no samples"},
      {Multipart({{"notes.wav", "hello"}}, boundary), "multipart/form-data; boundary=" + boundary, "notes.wav: "},
      {"junk", "multipart/form-data; boundary=" + boundary, "multipart"},
      {R"({"clipId":"c9"})", "application/json", R"(\"c9\" is not an audio clip)"},
  };
  for (const Case& c : cases) {
    auto e = request(f.addr, "POST", "/api/instruments/sampler?name=x", c.body, {"Content-Type: " + c.ctype});
    EXPECT_EQ(e.status, 400) << c.want;
    EXPECT_NE(e.body.find(c.want), std::string::npos) << e.body;
  }
  // The refused requests asked for the name "x", and no such file may exist.
  EXPECT_EQ(f.Dir(), (std::vector<std::string>{"C2.sf2"}));

  // FluidSynth plays the built font without complaint, each root at its pitch.
  if (!testkit::HaveProgram("/usr/bin/fluidsynth")) GTEST_SKIP() << "fluidsynth missing";
  midi::Song song;
  song.TempoMap = {{0, 120, false}};
  song.MeterMap = {{0, 4, 4}};
  midi::SongTrack t;
  t.Program = 0;
  // At 120 BPM, 1920 ticks are one second, so the notes start at 0, 1 and 2 s and sound for half a
  // second each, at the three roots 36, 48 and 60.
  for (int i = 0; i < 3; i++) t.Notes.push_back({.Tick = i * 1920, .Dur = 960, .Pitch = 36 + 12 * i, .Vel = 100});
  song.Tracks.push_back(t);
  std::ofstream(f.root / "notes.mid", std::ios::binary) << *midi::Bytes(song);
  const fs::path out = f.root / "out.wav";
  // Renders to a file without shell or MIDI input. Reverb and chorus are off, so that they do not
  // disturb the measured pitch.
  auto run = testkit::RunProgram({"/usr/bin/fluidsynth", "-n", "-i", "-q", "-r", "44100", "-R", "0", "-C", "0", "-F", out.string(),
                                        (f.root / "instruments" / "C2.sf2").string(), (f.root / "notes.mid").string()},
                                       60000);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Leaves out the first letter to match both "Error" and "error".
  EXPECT_EQ(run.err.find("rror"), std::string::npos) << run.err;
  auto pcm = render::ReadWAV(out.string());
  ASSERT_TRUE(pcm.has_value()) << pcm.error().message();
  // Each note sounds for half a second from its start: its frequency there,
  // from the upward zero crossings of the left channel.
  for (int i = 0; i < 3; i++) {
    // The window runs from 0.05 s to 0.45 s after the start of the note, clear of its attack and
    // its end.
    const int64_t ch = pcm->Channels, from = static_cast<int64_t>((i + 0.05) * pcm->Rate);  // 1920 ticks: 1 s
    const int64_t to = from + static_cast<int64_t>(0.4 * pcm->Rate);
    ASSERT_LE(to * ch, static_cast<int64_t>(pcm->Samples.size()));
    double first = -1, last = -1;
    int crossings = 0;
    for (int64_t k = from; k + 1 < to; k++) {
      const float a = pcm->Samples[k * ch], b = pcm->Samples[(k + 1) * ch];
      if (a >= 0 || b < 0) continue;
      // Draws a straight line between the two samples to place the crossing: a = -0.2 and b = 0.3
      // give k + 0.4. Whole frames would be a coarser measure.
      const double t = static_cast<double>(k) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      crossings++;
    }
    ASSERT_GT(crossings, 10) << "note " << i;
    // The first and last of n crossings span n - 1 periods. At key 36, about 65 Hz, the 0.4 s
    // window holds some 26 of them.
    const double hz = (crossings - 1) / ((last - first) / static_cast<double>(pcm->Rate));
    // One percent is well below a semitone, which is about six percent, so a zone with a root one
    // key off would fail.
    EXPECT_NEAR(hz / Hz(36 + 12 * i), 1, 0.01) << "note " << i << ": " << hz << " Hz";
  }
}

TEST(InstrumentRoutes, SamplerFromAClip) {
  Fixture f(true, true);
  // A 3 s take at 440 Hz: the clip starts 0.5 s in and is 16 s long, so
  // the sample is the 2.5 s left, scaled by -6 dB.
  ASSERT_TRUE(render::WriteWAV((f.root / "assets" / "take.wav").string(), Sine(440, 3)).has_value());
  // The asset's name "Take" gives the id, and as it holds no note, the root 69 must come from the
  // pitch heard.
  auto r = request(f.addr, "POST", "/api/instruments/sampler", R"({"clipId":"c1"})", {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"id":"take","roots":[69],)")) << r.body;
  auto font = f.lib->Font("take");
  ASSERT_TRUE(font.has_value()) << font.error().message();
  // Frames 22050 to 132300 of the take, which makes 110250.
  EXPECT_EQ((*font)->Samples.at(0).Frames, static_cast<int64_t>(2.5 * 44100));
  auto bytes = (*font)->SampleData(0);
  ASSERT_TRUE(bytes.has_value());
  int peak = 0;
  // Joins each pair of bytes into one signed 16-bit value, low byte first.
  for (size_t i = 0; i + 1 < bytes->size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int16_t>(uint8_t((*bytes)[i]) | (uint8_t((*bytes)[i + 1]) << 8))));
  // The sine's peak of 0.5 times about 0.501 for -6 dB gives roughly 0.25.
  EXPECT_NEAR(peak / 32767.0, 0.5 * std::pow(10, -6 / 20.0), 0.01);

  // c2 would start at frame 396900 of a take with 132300.
  struct Case {
    std::string clip, want;
  } cases[] = {{"c2", "the clip has no audio"}, {"c3", R"(\"c3\" is not an audio clip)"}};
  for (const Case& c : cases) {
    auto e = request(f.addr, "POST", "/api/instruments/sampler", R"({"clipId":")" + c.clip + R"("})",
                     {"Content-Type: application/json"});
    EXPECT_EQ(e.status, 400);
    EXPECT_NE(e.body.find(c.want), std::string::npos) << e.body;
  }

  // No default workspace: the bare one serves the request.
  Fixture bare(true, false);
  // This fixture has a library but no engine, so the request passes the folder check and fails
  // only when the clip is looked up.
  auto b = request(bare.addr, "POST", "/api/instruments/sampler", R"({"clipId":"c1"})",
                   {"Content-Type: application/json"});
  EXPECT_EQ(b.status, 400);
  EXPECT_NE(b.body.find("no open project"), std::string::npos) << b.body;
}

TEST(InstrumentRoutes, RealFontsThroughTheAPI) {
  for (const char* path : sfont::realfonts::kFonts) {
    if (!fs::exists(path)) {
      // A missing font fails the test, but the loop goes on to the others.
      ADD_FAILURE() << path << " missing (scripts/install-deps.sh installs it)";
      continue;
    }
    // The instruments folder starts empty, so the list holds just the built-in font under the id
    // "gm".
    Fixture f(true, false, path);
    auto list = request(f.addr, "GET", "/api/instruments");
    ASSERT_EQ(list.status, 200);
    std::vector<sfont::Info> infos;
    ASSERT_TRUE(json::Unmarshal(list.body, infos).has_value()) << list.body.substr(0, 200);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].builtin);
    EXPECT_EQ(infos[0].id, "gm");
    // Sets, so that the comparison with FluidSynth does not depend on the order of the presets.
    std::set<std::tuple<int64_t, int64_t, std::string>> ours;
    for (const auto& p : infos[0].presets) ours.insert({p.bank, p.program, p.name});
    if (testkit::HaveProgram("/usr/bin/fluidsynth"))
      EXPECT_EQ(ours, sfont::realfonts::FluidSynthPresets(path)) << path;

    // Every preset document: zones keep their invariants and name exactly
    // the samples sent. Samples of the piano and the standard kit are fetched.
    for (const auto& p : infos[0].presets) {
      auto r = request(f.addr, "GET",
                       fmt::format("/api/instruments/gm/preset?bank={}&program={}", p.bank, p.program));
      ASSERT_EQ(r.status, 200) << p.name;
      json::Any d = Parse(r.body);
      auto& obj = std::get<json::Any::Object>(d.v);
      EXPECT_EQ(std::get<double>(obj.at("bank").v), p.bank);
      EXPECT_EQ(std::get<double>(obj.at("program").v), p.program);
      const auto& samples = std::get<json::Any::Object>(obj.at("samples").v);
      std::set<std::string> named;
      for (const auto& zv : std::get<json::Any::Array>(obj.at("zones").v)) {
        const auto& z = std::get<json::Any::Object>(zv.v);
        auto num = [&](const char* k) { return std::get<double>(z.at(k).v); };
        EXPECT_LE(num("keyLo"), num("keyHi"));
        EXPECT_LE(num("velLo"), num("velHi"));
        EXPECT_EQ(z.count("pedalHi"), 0u);  // an SF2 zone plays whatever the pedal
        const std::string key = fmt::format("{}", static_cast<int64_t>(num("sample")));
        named.insert(key);
        // ASSERT, because the lookup below would throw for a sample that was not sent.
        ASSERT_TRUE(samples.count(key)) << p.name << " sample " << key;
        const auto& s = std::get<json::Any::Object>(samples.at(key).v);
        const bool ogg = std::get<bool>(s.at("ogg").v);
        if (!ogg) {
          const double frames = std::get<double>(s.at("frames").v);
          EXPECT_LE(0, num("start"));
          EXPECT_LE(num("start"), num("end"));
          EXPECT_LE(num("end"), frames);
          EXPECT_LE(num("loopEnd"), frames);
        } else {
          // For a compressed sample the document gives -1 as the end instead of a frame number, so
          // the range checks above do not apply.
          EXPECT_EQ(num("end"), -1);
        }
        if (num("loop") != 0) EXPECT_GE(num("loopEnd") - num("loopStart"), 2) << p.name;
      }
      std::set<std::string> sent;
      for (const auto& [k, v] : samples) sent.insert(k);
      // Equality works both ways: no zone names a missing sample, and no sample is sent that no
      // zone uses.
      EXPECT_EQ(sent, named) << p.name;
      if (!((p.bank == 0 && p.program == 0) || (p.bank == 128 && p.program == 0))) continue;
      auto font = f.lib->Font("gm");
      ASSERT_TRUE(font.has_value());
      for (const std::string& k : sent) {
        auto s = request(f.addr, "GET", "/api/instruments/gm/samples/" + k);
        ASSERT_EQ(s.status, 200) << k;
        const sfont::Sample& meta = (*font)->Samples.at(std::stoul(k));
        EXPECT_EQ(s.header["x-sample-rate"], std::to_string(meta.Rate));
        if (meta.Ogg) {
          EXPECT_EQ(s.header["content-type"], "audio/ogg");
          // The decoded audio must reach the loop's end, or the loop would run past the data.
          EXPECT_GE(sfont::realfonts::DecodedFrames(s.body), meta.LoopEnd) << path << " " << meta.Name;
        } else {
          // Uncompressed samples are 16-bit mono, two bytes a frame.
          EXPECT_EQ(static_cast<int64_t>(s.body.size()), 2 * meta.Frames);
        }
      }
    }
  }
}

}  // namespace
}  // namespace marbulon::server
