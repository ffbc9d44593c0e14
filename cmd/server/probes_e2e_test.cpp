// Input a careless or hostile client sends to a running marbulon-server:
// names the file system cannot hold, NULs inside names, map events past the
// last bar, ids and names of megabytes, chunked bodies with bare LF line
// ends. Each is answered (most refused, a few mended), the server stays
// responsive, and SIGTERM still ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/server/child_testkit.h"
#include "internal/render/wav.h"
#include "internal/sfont/sfonttest.h"

namespace marbulon::servercmd {
namespace {

namespace fs = std::filesystem;
using server::testing::Reply;
using server::testing::request;
using testing::Child;
using testing::post;
using testing::projectOf;
using testing::tempFolder;

std::string TinyFont() {
  using namespace sfont::sftest;
  std::string pcm;
  for (int i = 0; i < 300; i++) pcm += LE(static_cast<uint16_t>(i), 2);
  return Build({{"Five", 5, 0, {{{{41, 0}}}}}}, {{"F", {{{{53, 0}}}}}}, {{"a", 0, 100, 10, 90, 22050, 60, 0, 1}}, pcm,
               "Tiny");
}

std::string Wav() {
  render::PCM p;
  p.Rate = 44100;
  p.Channels = 1;
  p.Samples.assign(4410, 0.25f);
  return *render::EncodeWAV(p);
}

std::string Form(const std::string& fileName, const std::string& bytes) {
  return "--bOuNd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\nContent-Type: audio/wav\r\n\r\n" + bytes + "\r\n--bOuNd--\r\n";
}

std::string VLQ(uint64_t v) {
  std::string out(1, static_cast<char>(v & 0x7F));
  while (v >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
  return out;
}

// A one-track Standard MIDI File: the track's name, then one note.
std::string NamedSMF(const std::string& name) {
  std::string trk = std::string("\x00\xFF\x03", 3) + VLQ(name.size()) + name;
  trk += std::string("\x00\x90\x3C\x64", 4) + VLQ(480) + std::string("\x80\x3C\x00", 3) + std::string("\x00\xFF\x2F\x00", 4);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  return "MThd" + be32(6) + std::string("\x00\x00\x00\x01\x01\xE0", 6) + "MTrk" + be32(static_cast<uint32_t>(trk.size())) + trk;
}

TEST(Probes, EachIsAnsweredAndTheServerStaysResponsive) {
  const fs::path base = tempFolder("probes");
  const fs::path dir = base / "Song", instruments = base / "instruments", web = base / "web";
  fs::create_directories(dir / "assets");
  fs::create_directories(instruments);
  fs::create_directories(web);
  std::ofstream(web / "index.html") << "<html></html>";
  std::ofstream(web / "style.css") << "body{}";
  // An upload a kill -9 cut short, and a whole take no clip names.
  std::ofstream(dir / "assets" / ".tmp-aud0123.wav-42") << "half a take";
  std::ofstream(dir / "assets" / "aud0123.wav") << "an earlier take";

  Child c({"-dir", dir.string(), "-addr", "127.0.0.1:0", "-no-chat", "-instruments", instruments.string(), "-web-dir",
           web.string()});
  const std::string addr = c.addr();
  ASSERT_FALSE(addr.empty()) << c.log;
  EXPECT_FALSE(fs::exists(dir / "assets" / ".tmp-aud0123.wav-42"));
  EXPECT_TRUE(fs::exists(dir / "assets" / "aud0123.wav"));
  ASSERT_EQ(request(addr, "POST", "/api/commands", post("AddTrack", R"({"id":"t1","name":"Keys"})")).status, 200);

  const std::string huge(1 << 20, 'h');
  const std::string form = "Content-Type: multipart/form-data; boundary=bOuNd";
  const std::string max = "9223372036854775807";
  struct Case {
    std::string method, target, body;
    std::vector<std::string> headers;
    int status;
    std::string want;  // a part of the reply
  };
  const std::vector<Case> cases = {
      {"POST", "/api/instruments?name=" + std::string(256, 'n') + ".sf2", TinyFont(), {}, 400, "instrument name is too long"},
      {"POST", "/api/instruments/sampler?name=" + std::string(300, 's'), Form("C4.wav", Wav()), {form}, 400,
       "instrument name is too long"},
      {"POST", "/api/instruments/sampler", Form(std::string(5000, 'f') + ".wav", Wav()), {form}, 400,
       "instrument name is too long"},
      {"POST", "/api/instruments?name=a%00b.sf2", TinyFont(), {}, 400, "NUL"},
      {"GET", "/style.css%00.html", "", {}, 404, "404 page not found"},
      {"GET", "/style.css", "", {}, 200, "body{}"},
      {"POST", "/api/commands", post("SetTempo", R"({"tick":)" + max + R"(,"bpm":100})"), {}, 400, "past the last bar"},
      {"POST", "/api/commands", post("SetTempo", R"({"tick":768007680,"bpm":100})"), {}, 400, "past the last bar"},
      {"POST", "/api/commands", post("SetMeter", R"({"tick":1920000000000,"num":3,"den":4})"), {}, 400,
       "past the last bar"},
      {"POST", "/api/commands", post("SetKey", R"({"tick":)" + max + R"(,"tonic":"D","mode":"minor"})"), {}, 400,
       "past the last bar"},
      {"POST", "/api/commands", post("AddTrack", R"({"id":")" + huge + R"(","name":"x"})"), {}, 400,
       "must be 1-64 bytes"},
      {"POST", "/api/commands", post("AddSection", R"({"id":"s1","name":")" + huge + R"(","startTick":0,"endTick":3840})"),
       {}, 400, "name must be 1-80 characters"},
      {"POST", "/api/commands",
       post("AddClip", R"({"trackId":"t1","clip":{"id":")" + huge + R"(","start":0,"len":3840,"origin":"human"}})"), {},
       400, "must be 1-64 bytes"},
      {"POST", "/api/commands", post("RenameTrack", R"({"trackId":")" + huge + R"(","name":"y"})"), {}, 404,
       "not found: track"},
      {"POST", "/api/import/midi", NamedSMF(std::string(10 << 20, 'm')), {}, 200, ""},
  };
  for (const Case& k : cases) {
    Reply r = request(addr, k.method, k.target, k.body, k.headers);
    const std::string what = k.method + " " + k.target.substr(0, 60);
    EXPECT_EQ(r.status, k.status) << what << ": " << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(k.want), std::string::npos) << what << ": " << r.body.substr(0, 300);
    // A refusal names an oversized value by a short prefix only.
    EXPECT_LT(r.body.size(), 1000u) << what;
  }

  // A chunked body whose lines end in a bare LF is refused and the
  // connection closed.
  std::ostringstream len;
  const std::string cmd = post("RenameTrack", R"({"trackId":"t1","name":"z"})");
  len << std::hex << cmd.size();
  auto x = server::testing::exchange(addr, "POST /api/commands HTTP/1.1\r\nHost: " + addr +
                                               "\r\nTransfer-Encoding: chunked\r\n\r\n" + len.str() + "\n" + cmd + "\n0\n\n");
  EXPECT_EQ(x.reply.status, 400);
  EXPECT_TRUE(x.closed);

  // The imported track's name was cut to the longest a track may have;
  // nothing refused reached the project, so every export still works.
  Reply proj = request(addr, "GET", "/api/project");
  ASSERT_EQ(proj.status, 200);
  const project::Project p = projectOf(proj.body);
  ASSERT_EQ(p.Tracks.size(), 2u);
  EXPECT_EQ(p.Tracks[0].Name, "Keys");
  EXPECT_EQ(p.Tracks[1].Name, std::string(80, 'm'));
  EXPECT_EQ(p.TempoMap->size(), 1u);
  EXPECT_EQ(p.MeterMap->size(), 1u);
  EXPECT_TRUE(p.Keys.empty());
  EXPECT_TRUE(p.Sections.empty());
  EXPECT_EQ(request(addr, "GET", "/api/export/midi").status, 200);
  EXPECT_EQ(request(addr, "GET", "/healthz").status, 200);

  // No file of a refused name, and no temporary file, stayed behind.
  EXPECT_TRUE(fs::is_empty(instruments)) << fs::directory_iterator(instruments)->path();

  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(60000), 0) << c.log;
  fs::remove_all(base);
}

}  // namespace
}  // namespace marbulon::servercmd
