/*
 * Runs a real server on a local port with a fresh project and a temporary directory, and drives
 * the audio routes over HTTP. Takes are synthesised, varied with the sox tools and uploaded, and
 * the replies, the files on disk and the engine's project are then compared. The later fixtures
 * cut the server to one I/O thread and hold a take back, either behind a named pipe or in the
 * decode hook, so that a route working on that thread would block every other request. Another
 * tool, aubiopitch, measures the pitch of tuned renders.
 */
#include "internal/server/audio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/project/codec.h"
#include "internal/project/ids.h"
#include "internal/server/listener.h"
#include "internal/server/testclient.h"
#include "internal/project/lookup.h"
#include "internal/tune/testsignal.h"
#include "internal/tune/tuned.h"

#include <fmt/format.h>

namespace marbulon::server {
namespace {

namespace fs = std::filesystem;
using testing::request;

// A file that cannot be opened gives an empty string, so a missing file shows up in the callers'
// comparisons.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Derived fixtures change ioThreads and beforeDecode in their constructors, which run before SetUp
// reads them; a later change has no effect on the running server.
struct AudioServer : ::testing::Test {
  std::string dir, assets;
  std::shared_ptr<commands::Engine> eng;
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr;
  int ioThreads = 2;
  std::function<void()> beforeDecode;

  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/audio-routes-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    assets = dir + "/assets";
    project::Project p;
    p.Schema = 1;
    p.Name = "Takes";
    // A steady 120 BPM makes 1920 ticks a second, which the tick positions in the tests below rely
    // on.
    p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}};
    p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}};
    for (const char* id : {"lead", "double"}) {
      project::Track t;
      t.ID = id;
      t.Name = id;
      t.Role = "vocal";
      t.Input = "audio";
      p.Tracks.push_back(t);
    }
    std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
    eng = std::shared_ptr<commands::Engine>(commands::NewEngine(std::move(p), ids, commands::SystemClock()));
    Options o;
    o.Engine = eng;
    o.AssetsDir = assets;
    o.BeforeTakeDecode = beforeDecode;
    srv = Server::New(std::move(o));
    // Port 0 lets the system choose a free port, so the address is known only after listening has
    // begun.
    auto r = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(r);
    l = std::move(*r);
    addr = l->Addr();
    srv->SetListenAddr(addr);
    auto s = srv;
    // The limit callback holds its own reference to the server. It is asked by method and path,
    // which is how the upload route gets a larger limit than others.
    l->Serve(srv->handler(), [s](std::string_view m, std::string_view p) { return s->bodyLimit(m, p); }, ioThreads);
  }
  void TearDown() override {
    (void)l->Shutdown(std::chrono::seconds(2));
    // Comes after the shutdown, so the directory is not pulled away from under a server still
    // taking requests.
    fs::remove_all(dir);
  }

  // args stand between the two file names, where sox reads them as the format of the output. The
  // converted file stays in the test directory, so each call needs a name of its own.
  std::string sox(const std::string& in, const std::string& args, const std::string& name) {
    const std::string out = dir + "/" + name;
    const std::string cmd = "sox -q " + in + " " + args + " " + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readAll(out);
  }
  // Writes the 2.6 s take on first use and reuses it for the rest of the test, so later
  // comparisons work on the same bytes.
  std::string takeFile() {
    const std::string path = dir + "/take.wav";
    if (!fs::exists(path))
      EXPECT_TRUE(render::WriteWAV(path, tune::testsignal::Take(tune::testsignal::Phrase(), 2.6, 44100)));
    return path;
  }
  // Refusals go through here too, so an error reply must also be valid JSON.
  base::json::Any post(const std::string& target, const std::string& body, int want = 200) {
    auto r = request(addr, "POST", target, body);
    EXPECT_EQ(r.status, want) << target << ": " << r.body;
    base::json::Any v;
    EXPECT_TRUE(base::json::Unmarshal(r.body, v)) << r.body;
    return v;
  }
  size_t assetFiles() {
    if (!fs::exists(assets)) return 0;
    size_t n = 0;
    // Counts regular files directly in the directory; the cache folder and what is in it are left
    // out.
    for (const auto& e : fs::directory_iterator(assets)) n += e.is_regular_file();
    return n;
  }
};

// A value of another type gives a shared empty object, so a wrong reply is noticed at the missing
// key and not through a null pointer. arr does the same for lists.
const base::json::Any::Object& obj(const base::json::Any& v) {
  static const base::json::Any::Object none;
  auto* o = std::get_if<base::json::Any::Object>(&v.v);
  return o ? *o : none;
}
const base::json::Any::Array& arr(const base::json::Any& v) {
  static const base::json::Any::Array none;
  auto* a = std::get_if<base::json::Any::Array>(&v.v);
  return a ? *a : none;
}
double num(const base::json::Any& v) {
  auto* d = std::get_if<double>(&v.v);
  // NaN fails any comparison made with it, so a missing number cannot pass as a zero.
  return d ? *d : NAN;
}
std::string text(const base::json::Any& v) {
  auto* t = std::get_if<std::string>(&v.v);
  return t ? *t : "";
}
std::string str(const base::json::Any& v, const char* key) { return text(obj(v).at(key)); }

TEST_F(AudioServer, UploadsKeepTheBytesAndRefuseTheRest) {
  const std::string src = takeFile();
  struct Ok {
    std::string args;
    int64_t rate, channels;
  } oks[] = {{"-b 16", 44100, 1}, {"-b 24", 44100, 1},     {"-e floating-point -b 32", 44100, 1},
             {"-c 6", 44100, 6},  {"-r 8000", 8000, 1},     {"-r 384000", 384000, 1}};
  int n = 0;
  for (const auto& c : oks) {
    const std::string bytes = sox(src, c.args, "ok" + std::to_string(n++) + ".wav");
    // n was already raised on the line before, so takes start at ticks 20000, 40000 and so on.
    // Each is about 4992 ticks long, so none overlaps and replaces the one before.
    auto v = post("/api/audio?trackId=lead&startTick=" + std::to_string(n * 20000) + "&name=t", bytes);
    const std::string id = str(v, "assetId");
    EXPECT_EQ(id.size(), 27u);
    // The six-channel and 24-bit files must come back byte for byte, which would fail if the
    // server stored a re-encoded copy.
    EXPECT_EQ(readAll(assets + "/" + id + ".wav"), bytes) << c.args;
    EXPECT_NEAR(num(obj(v).at("seconds")), 2.6, 0.001) << c.args;
    const auto p = eng->Snapshot();
    const auto& a = p.Assets.at(id);
    EXPECT_EQ(a.SampleRate, c.rate);
    EXPECT_EQ(a.Channels, c.channels);
    EXPECT_EQ(a.Path, id + ".wav");
    EXPECT_EQ(a.Name, "t");
    EXPECT_FALSE(str(v, "clipId").empty());
  }
  const size_t files = assetFiles();

  // A valid header with no samples: it decodes without error and is refused only when the command
  // is built.
  const std::string empty = *render::EncodeWAV(render::PCM{44100, 1, {}});
  struct Bad {
    std::string target, body;
    int status;
    std::string error;
  } bads[] = {
      {"/api/audio?trackId=lead", sox(src, "-b 8", "u8.wav"), 400,
       "audio upload: unsupported WAV encoding (format 1, 8 bits); use 16/24-bit PCM or 32-bit float"},
      {"/api/audio?trackId=lead", sox(src, "-B", "rifx.wav"), 400, "audio upload: not a RIFF/WAVE file"},
      {"/api/audio?trackId=lead", empty, 400, "the audio is empty"},
      {"/api/audio?trackId=nope", sox(src, "-b 16", "again.wav"), 404, "RecordClip: not found: track \"nope\""},
  };
  // The unknown track is the one case that gets as far as writing its file, so the file count
  // below also covers the removal after a failed submit.
  for (const auto& b : bads) {
    auto v = post(b.target, b.body, b.status);
    EXPECT_EQ(str(v, "error"), b.error);
  }
  EXPECT_EQ(assetFiles(), files);  // nothing left behind by a refusal
  // Uploading alone must not start an analysis, which would have created the cache folder.
  EXPECT_EQ(fs::exists(assets + "/cache") ? 1 : 0, 0);
}

TEST_F(AudioServer, UploadLimitIsHalfAGibibyte) {
  // The announced length decides before any of the body is read, so the
  // limit can be tried at its real size.
  auto head = [&](uint64_t length) {
    return "POST /api/audio?trackId=lead HTTP/1.1\r\nHost: " + addr +
           "\r\nContent-Type: audio/wav\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string wav = readAll(takeFile());
  auto over = server::testing::exchange(addr, head((512ull << 20) + 1) + wav, false);
  EXPECT_EQ(over.reply.status, 400);
  EXPECT_NE(over.reply.body.find("\"error\":\"audio is larger than 512 MB\""), std::string::npos) << over.reply.body;

  // Exactly the limit is read: the body is then short, which is no refusal
  // by size (the connection just ends).
  int fd = server::testing::dial(addr);
  ASSERT_GE(fd, 0);
  // Announces the full limit but sends just the small take.
  server::testing::sendAll(fd, head(512ull << 20) + wav);
  // Closes the sending side, so the server sees the body end early and does not wait for the
  // remaining megabytes.
  shutdown(fd, SHUT_WR);
  std::string buf;
  auto exact = server::testing::readReply(fd, buf);
  close(fd);
  EXPECT_EQ(exact.body.find("larger than"), std::string::npos) << exact.body;
  EXPECT_EQ(assetFiles(), 0u);
}

TEST_F(AudioServer, PitchIsAnalysedOnceThenRead) {
  auto v = post("/api/audio?trackId=lead", readAll(takeFile()));
  const std::string clip = str(v, "clipId"), asset = str(v, "assetId");
  auto r = request(addr, "GET", "/api/clips/" + clip + "/pitch");
  ASSERT_EQ(r.status, 200) << r.body;
  base::json::Any a;
  ASSERT_TRUE(base::json::Unmarshal(r.body, a));
  const auto& o = obj(a);
  EXPECT_EQ(num(o.at("rate")), 44100);
  EXPECT_EQ(num(o.at("slowFrames")), 20);
  EXPECT_NEAR(num(o.at("duration")), 2.6, 1e-6);
  const auto& notes = arr(o.at("notes"));
  ASSERT_EQ(notes.size(), 3u);
  const double want[] = {57, 60, 62};
  // MIDI note numbers, so the tolerance of 0.15 is 15 cents.
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(num(obj(notes[i]).at("pitch")), want[i], 0.15);
  const auto& sounds = arr(o.at("sounds"));
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_NEAR(num(obj(sounds[1]).at("start")), 1.10, 0.02);
  // Position 1 is right after the opening brace, which also pins the order of the first fields.
  EXPECT_EQ(r.body.find("\"rate\":44100,\"hop\":0.005,\"midi\":["), 1u);

  // The second request reads the cache file: a marked note comes back.
  const std::string cached = assets + "/cache/" + asset + ".pitch.json";
  std::string text = readAll(cached);
  ASSERT_FALSE(text.empty());
  tune::Analysis stored;
  ASSERT_TRUE(base::json::Unmarshal(text, stored));
  // Far from the 57, 60 and 62 that the take contains, so a reply with 42 can only come from the
  // stored file.
  stored.Notes[0].Pitch = 42;
  // The temporary stream closes at the end of the statement, so the request below finds the whole
  // file.
  std::ofstream(cached) << *base::json::Marshal(stored);
  auto again = request(addr, "GET", "/api/clips/" + clip + "/pitch");
  EXPECT_NE(again.body.find("\"pitch\":42"), std::string::npos);

  auto missing = request(addr, "GET", "/api/clips/nope/pitch");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not found: audio clip \"nope\"","kind":"not_found"})" "\n");
}

TEST_F(AudioServer, AlignFollowsTheReferenceAndChangesNothing) {
  const std::string bytes = readAll(takeFile());
  auto lead = post("/api/audio?trackId=lead&startTick=1920", bytes);
  // The double starts 100 ms later (192 ticks at 120 BPM).
  auto dbl = post("/api/audio?trackId=double&startTick=2112", bytes);
  const std::string clip = str(dbl, "clipId");
  const std::string before = request(addr, "GET", "/api/project").body;
  // Both tracks hold the same recording, so every note has to move back by exactly the 0.1 s
  // between the two starts.
  auto v = post("/api/clips/" + clip + "/align", R"({"ref":"lead"})");
  const auto& notes = arr(obj(v).at("notes"));
  ASSERT_EQ(notes.size(), 3u);
  for (const auto& n : notes) {
    EXPECT_NEAR(num(obj(n).at("dStart")), -0.1, 0.02);
    EXPECT_NEAR(num(obj(n).at("dEnd")), -0.1, 0.02);
  }
  ASSERT_EQ(arr(obj(v).at("sounds")).size(), 2u);
  // Targets in take order stay 10 ms apart.
  std::vector<std::pair<double, double>> edges;
  // Collects each edge as a pair of its time in the take and its target time, with notes and
  // sounds together, since the spacing rule holds across both lists.
  for (const char* key : {"notes", "sounds"})
    for (const auto& n : arr(obj(v).at(key))) {
      const auto& o = obj(n);
      // A shift of zero is left out of the JSON, so an absent field reads as 0.
      auto field = [&](const char* k) { return o.count(k) ? num(o.at(k)) : 0.0; };
      edges.push_back({field("start"), field("start") + field("dStart")});
      edges.push_back({field("end"), field("end") + field("dEnd")});
    }
  // A stable sort keeps edges at the same take time in the order they were listed.
  std::stable_sort(edges.begin(), edges.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // The small allowance covers rounding in the reply's numbers.
  for (size_t i = 1; i < edges.size(); ++i) EXPECT_GE(edges[i].second - edges[i - 1].second, 0.01 - 1e-4);
  EXPECT_EQ(request(addr, "GET", "/api/project").body, before);

  // Only note 2 when asked for it.
  auto one = post("/api/clips/" + clip + "/align", R"({"ref":"lead","notes":[2]})");
  // The reply still lists the notes that were not picked; they just carry no shift. Index 2 is the
  // third note.
  const auto& only = arr(obj(one).at("notes"));
  EXPECT_EQ(obj(only[0]).count("dStart"), 0u);
  // Its start may not cross the unaligned note before it; its end moves.
  EXPECT_NEAR(num(obj(only[2]).at("dEnd")), -0.1, 0.02);

  EXPECT_EQ(str(post("/api/clips/" + clip + "/align", R"({"ref":"none"})", 404), "error"), "not found: track \"none\"");
}


// One I/O thread: a route that worked on it would hold up every other
// request.
struct OneIOThread : AudioServer {
  OneIOThread() { ioThreads = 1; }

  // Puts a named pipe where the asset's file was: whoever reads the take
  // waits there until the test writes it.
  std::string pipeFor(const std::string& asset) {
    const std::string path = assets + "/" + asset + ".wav";
    // mkfifo fails if the path exists, so the take's file has to go first.
    fs::remove(path);
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    return path;
  }
  // The write end of the pipe, once a reader has opened it. The take's own
  // bytes then go back in the pipe's place for whoever opens it next.
  int writerOf(const std::string& pipe, const std::string& bytes) {
    // Opening a pipe for writing without blocking fails until some reader has it open, so success
    // means that the server has begun to read the take. 6000 tries of 5 ms allow at least 30
    // seconds.
    for (int i = 0; i < 6000; ++i) {  // a hang guard, far over any real wait
      int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        // Back to blocking writes: a take is larger than a pipe's buffer, and a non-blocking write
        // would fail as soon as the buffer filled.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const std::string real = dir + "/real.wav";
        std::ofstream(real, std::ios::binary) << bytes;
        // The rename swaps the directory entry in one step. The reader already waiting keeps the
        // pipe it opened, while the next one to open the path gets the regular file.
        fs::rename(real, pipe);
        return fd;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "nobody read " << pipe;
    return -1;
  }
  static void writeAndClose(int fd, std::string_view bytes) {
    // A write may take part of the bytes, so the rest is offered again. It stops when a write
    // fails, for instance because the reader has gone.
    while (!bytes.empty()) {
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Closing the last write end is what tells the reader that the file is over.
    close(fd);
  }
};

TEST_F(OneIOThread, ReadingATakeHoldsUpNoOtherRequest) {
  const std::string bytes = readAll(takeFile());
  struct Case {
    const char* name;
    // Makes the clips and returns the request that reads the piped take.
    std::function<std::pair<std::string, std::string>(const std::string& clip)> target;
    std::function<void(const testing::Reply&)> check;
  } cases[] = {
      {"pitch", [](const std::string& clip) { return std::pair{"GET", "/api/clips/" + clip + "/pitch"}; },
       [](const testing::Reply& r) { EXPECT_NE(r.body.find("\"notes\":[{"), std::string::npos) << r.body; }},
      {"align",
       [&](const std::string& clip) {
         // Gives the align request a recording to follow on the other track; that one stays a
         // regular file.
         post("/api/audio?trackId=double", bytes);
         return std::pair{"POST", "/api/clips/" + clip + "/align"};
       },
       [](const testing::Reply& r) { EXPECT_NE(r.body.find("\"notes\":[{"), std::string::npos) << r.body; }},
      {"tuned render",
       [&](const std::string& clip) {
         // The edit raises one note by a semitone, so the clip has a tuned id whose render does
         // not exist yet and has to read the take.
         post("/api/commands", R"({"baseRev":-1,"type":"SetTune","cmd":{"clipId":")" + clip +
                                   R"(","notes":[{"start":0.2,"end":0.7,"pitch":57,"shift":1}]}})");
         const auto p = eng->Snapshot();
         const auto* c = project::FindClip(p, clip).clip;
         return std::pair{"GET", "/api/assets/" + tune::TunedID(c->AudioRef, c->Tune)};
       },
       [&](const testing::Reply& r) {
         EXPECT_EQ(r.body.substr(0, 4), "RIFF");
         // Tuning keeps the length, and both files are 16-bit mono at one rate, so the sizes are
         // equal.
         EXPECT_EQ(r.body.size(), bytes.size());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = post("/api/audio?trackId=lead", bytes);
    const std::string clip = str(v, "clipId");
    // Called before the pipe goes in, as it may post clips or edits of its own.
    auto [method, target] = c.target(clip);
    const std::string body = method == std::string("POST") ? R"({"ref":"double"})" : "";
    const std::string pipe = pipeFor(str(v, "assetId"));
    testing::Reply slow;
    // The two names from the structured binding are copied into the thread, while slow is written
    // by reference and must not be read before the join.
    std::thread t([&, method = method, target = target] { slow = request(addr, method, target, body); });
    const int fd = writerOf(pipe, bytes);
    // The take is being read and is not there yet: the server still answers.
    EXPECT_EQ(request(addr, "GET", "/api/project").status, 200);
    writeAndClose(fd, bytes);
    t.join();
    EXPECT_EQ(slow.status, 200) << slow.body;
    c.check(slow);
  }
}

// The upload's decode waits in the server's hook until the test lets it
// go; the take is in memory by then, so only where the decode runs decides
// whether the one I/O thread is free.
struct HeldDecode : OneIOThread {
  // Guards decoding and go, which the server's worker and the test thread both use.
  std::mutex mu;
  std::condition_variable cv;
  bool decoding = false, go = false;
  HeldDecode() {
    beforeDecode = [this] {
      std::unique_lock lk(mu);
      decoding = true;
      cv.notify_all();
      // Waiting gives the mutex up, so the test can see decoding and later set go while the worker
      // is held here.
      cv.wait_for(lk, std::chrono::seconds(60), [this] { return go; });  // a hang guard
    };
  }
  void release() {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  }
};

TEST_F(HeldDecode, AnUploadIsDecodedOffTheIOThread) {
  const std::string bytes = readAll(takeFile());
  testing::Reply upload;
  std::thread t([&] { upload = request(addr, "POST", "/api/audio?trackId=lead", bytes); });
  bool started;
  {
    // The lock ends with this block. release takes the same mutex, and calling it with the lock
    // still held would deadlock.
    std::unique_lock lk(mu);
    started = cv.wait_for(lk, std::chrono::seconds(60), [this] { return decoding; });  // a hang guard
  }
  if (!started) {
    // Both calls come before FAIL, which returns from the test: a thread still joinable when
    // destroyed ends the whole process.
    release();
    t.join();
    FAIL() << "the upload's decode never started: " << upload.status << " " << upload.body;
  }
  // Decoding inline would hold the one I/O thread here and this request
  // would go unanswered.
  const auto other = request(addr, "GET", "/api/project");
  release();
  t.join();
  // Checked only after the join, so a failure here leaves no worker waiting in the hook.
  EXPECT_EQ(other.status, 200) << "not answered while the upload's decode was held";
  ASSERT_EQ(upload.status, 200) << upload.body;
  base::json::Any v;
  ASSERT_TRUE(base::json::Unmarshal(upload.body, v)) << upload.body;
  EXPECT_EQ(readAll(assets + "/" + str(v, "assetId") + ".wav"), bytes);
}

TEST_F(OneIOThread, HangingUpStopsTheAnalysis) {
  const std::string bytes = readAll(takeFile());
  auto v = post("/api/audio?trackId=lead", bytes);
  const std::string clip = str(v, "clipId"), asset = str(v, "assetId");
  const std::string pipe = pipeFor(asset);
  // A raw connection, because the test has to drop it without waiting for the reply.
  int sock = testing::dial(addr);
  ASSERT_GE(sock, 0);
  testing::sendAll(sock, "GET /api/clips/" + clip + "/pitch HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  const int fd = writerOf(pipe, bytes);
  // The client is gone before the pipe delivers anything, so the hang-up comes ahead of the
  // analysis.
  close(sock);
  // The reader of the pipe gets ten minutes of audio, whose analysis the
  // hang-up stops long before its end.
  writeAndClose(fd, *render::EncodeWAV(render::PCM{8000, 1, std::vector<float>(8000 * 600, 0.25f)}));

  // Analyses of one take wait for one another: this one starts once the
  // first has given up, finds nothing stored and analyses the real take.
  auto r = request(addr, "GET", "/api/clips/" + clip + "/pitch");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("{\"rate\":44100,"), 0u) << r.body.substr(0, 40);
  tune::Analysis stored;
  // An abandoned analysis must not be stored either, or the cache would hold 8000 here.
  ASSERT_TRUE(base::json::Unmarshal(readAll(assets + "/cache/" + asset + ".pitch.json"), stored));
  EXPECT_EQ(stored.Rate, 44100);
}
}  // namespace
}  // namespace marbulon::server

namespace marbulon::server {
namespace {

// Median pitch (MIDI) aubiopitch finds in [t0, t1) seconds of a file.
double aubioPitch(const std::string& file, double t0, double t1) {
  const std::string cmd = "aubiopitch -p yin -u midi -i " + file + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  std::vector<double> v;
  double t, m;
  while (fscanf(f, "%lf %lf", &t, &m) == 2)
    if (t >= t0 && t < t1 && m > 0) v.push_back(m);
  pclose(f);
  if (v.empty()) return 0;
  // Puts just the middle value in its place without a full sort. For an even count this is the
  // upper of the two middle values: index 2 of four.
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Returns the tool's one-line answer without its newline, or an empty string when it could not
// run.
std::string soxi(const std::string& flag, const std::string& file) {
  FILE* f = popen(("soxi " + flag + " " + file).c_str(), "r");
  char buf[64] = {0};
  if (f) {
    if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
    pclose(f);
  }
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST_F(AudioServer, AssetsAndTunedRenders) {
  const std::string bytes = readAll(takeFile());
  auto v = post("/api/audio?trackId=lead", bytes);
  const std::string clip = str(v, "clipId"), asset = str(v, "assetId");

  auto whole = request(addr, "GET", "/api/assets/" + asset);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header["content-type"], "audio/wav");
  EXPECT_EQ(whole.header["cache-control"], "private, max-age=31536000, immutable");
  auto head = request(addr, "HEAD", "/api/assets/" + asset);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // Both ends of a byte range are included, so 0-11 is twelve bytes.
  auto part = request(addr, "GET", "/api/assets/" + asset, "", {"Range: bytes=0-11"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(0, 12));
  auto cond = request(addr, "GET", "/api/assets/" + asset, "", {"If-Modified-Since: " + whole.header["last-modified"]});
  EXPECT_EQ(cond.status, 304);
  auto none = request(addr, "GET", "/api/assets/nope");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  // Shift the middle note up a whole tone and fetch the render by its id.
  auto pitch = request(addr, "GET", "/api/clips/" + clip + "/pitch");
  base::json::Any a;
  ASSERT_TRUE(base::json::Unmarshal(pitch.body, a));
  const auto notes = arr(obj(a).at("notes"));
  ASSERT_EQ(notes.size(), 3u);
  // Sends back the notes the analysis found, with the shift on the middle one alone, so the other
  // two show whether the render leaves its neighbours in place.
  auto setTune = [&](double shift) {
    std::string list;
    for (size_t i = 0; i < notes.size(); ++i) {
      const auto& o = obj(notes[i]);
      list += fmt::format("{}{{\"start\":{},\"end\":{},\"pitch\":{}{}}}", i ? "," : "", num(o.at("start")),
                          num(o.at("end")), num(o.at("pitch")), i == 1 ? fmt::format(",\"shift\":{}", shift) : "");
    }
    post("/api/commands", R"({"baseRev":-1,"type":"SetTune","cmd":{"clipId":")" + clip + R"(","notes":[)" + list + "]}}");
  };
  setTune(2);
  const auto p = eng->Snapshot();
  // The id is derived from the recording and the edits, so other edits give another id.
  const std::string id = tune::TunedID(asset, project::FindClip(p, clip).clip->Tune);
  ASSERT_FALSE(id.empty());
  auto tuned = request(addr, "GET", "/api/assets/" + id);
  ASSERT_EQ(tuned.status, 200) << tuned.body;
  const std::string out = dir + "/tuned.wav";
  std::ofstream(out, std::ios::binary) << tuned.body;
  EXPECT_EQ(soxi("-r", out), "44100");
  EXPECT_EQ(soxi("-c", out), "1");
  // Compares sample counts: moving the pitch must not change the length.
  EXPECT_EQ(soxi("-s", out), soxi("-s", takeFile()));
  const std::string src = takeFile();
  for (size_t i = 0; i < 3; ++i) {
    const auto& o = obj(notes[i]);
    // Leaves out 80 ms at each end of the note, where the pitch may glide into its neighbour.
    const double t0 = num(o.at("start")) + 0.08, t1 = num(o.at("end")) - 0.08;
    // Measuring the source the same way cancels the tool's own bias. The difference is in
    // semitones, so times 100 it is in cents: a whole tone is 200.
    const double moved = aubioPitch(out, t0, t1) - aubioPitch(src, t0, t1);
    EXPECT_NEAR(moved * 100, i == 1 ? 200 : 0, 10) << "note " << i;
  }
  // Served from the cache: the file is not rendered again.
  const std::string cached = assets + "/cache/" + [&] {
    std::string n = id;
    // The cache writes the id's tildes as underscores in file names.
    std::replace(n.begin(), n.end(), '~', '_');
    return n;
  }() + ".wav";
  const auto when = fs::last_write_time(cached);
  EXPECT_EQ(request(addr, "GET", "/api/assets/" + id).body, tuned.body);
  // An unchanged time shows that the second request did not write the file again.
  EXPECT_EQ(fs::last_write_time(cached), when);

  // Changing the shift gives the clip a new id, so the old one is refused although its render was
  // served a moment ago.
  setTune(3);
  auto stale = request(addr, "GET", "/api/assets/" + id);
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(stale.body.find(R"({"error":"not found: no clip has the edits of)"), 0u) << stale.body;
}

}  // namespace
}  // namespace marbulon::server
