/*
 * Drives the MIDI routes over real HTTP on a loopback port: each test starts its own server, sends
 * requests and checks both the replies and the engine's project behind them. One test imports a
 * file and reads the export back, the other sends input that must be refused and checks that the
 * project did not change.
 */
#include <gtest/gtest.h>

#include "internal/midi/smftest.h"
#include "internal/midi/song.h"
#include "internal/project/ids.h"
#include "internal/server/listener.h"
#include "internal/server/midiroutes.h"
#include "internal/server/testclient.h"

namespace marbulon::server {
namespace {

using namespace midi::smftest;
using testing::request;

// The project starts at 120 BPM in 4/4, unlike the test file's 100 BPM in 3/4, so a test can tell
// whose maps are in force.
struct MIDIServer {
  std::shared_ptr<commands::Engine> engine;
  std::shared_ptr<Server> srv;
  // Declared after the engine and the server, so it is destroyed first and its threads are joined
  // while both still exist.
  std::unique_ptr<Listener> l;
  std::string addr;

  MIDIServer() {
    project::Project p;
    p.Schema = 1;
    p.Name = "Test";
    p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}};
    p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}};
    std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
    engine = std::shared_ptr<commands::Engine>(commands::NewEngine(std::move(p), ids, commands::SystemClock()));
    Options o;
    o.Engine = engine;
    srv = Server::New(std::move(o));
    // Port 0 takes any free port, so tests can run side by side; Addr() then tells which.
    auto r = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(r.has_value());
    l = std::move(*r);
    addr = l->Addr();
    srv->SetListenAddr(addr);
    auto s = srv;
    l->Serve(srv->handler(), [s](std::string_view m, std::string_view p) { return s->bodyLimit(m, p); }, 2);
  }
  ~MIDIServer() { (void)l->Shutdown(std::chrono::seconds(2)); }
};

// The tempo bytes 09 27 C0 are 600000 microseconds per quarter note, 100 BPM; the meter bytes 3, 2
// mean 3 over 2 to the power 2, 3/4.
const std::string kFile =
    SMF(1, 480, {Trk({Meta(0, 0x03, "Imported"), Meta(0, 0x51, B({0x09, 0x27, 0xC0})), Meta(0, 0x58, B({3, 2}))}),
                 Trk({Meta(0, 0x03, "Piano"), Ev(0, {0xC0, 0}), Ev(0, {0x90, 60, 100}), Ev(480, {0x80, 60, 0}),
                      Ev(0, {0x90, 64, 90}), Ev(240, {0x80, 64, 0})}),
                 Trk({Ev(0, {0x99, 36, 120}), Ev(120, {0x89, 36, 0})})});

TEST(MIDIRoutes, ImportThenExport) {
  MIDIServer s;
  auto r = request(s.addr, "POST", "/api/import/midi?maps=1", kFile);
  ASSERT_EQ(r.status, 200) << r.body;
  // Two tracks out of three: the first holds only meta events and no notes.
  EXPECT_EQ(r.body, "{\"rev\":1,\"tracks\":2}\n");
  const project::Project p = s.engine->Snapshot();
  ASSERT_EQ(p.Tracks.size(), 2u);
  EXPECT_EQ(p.Tracks[0].Name, "Piano");
  EXPECT_EQ(p.Tracks[1].Role, "drums");
  EXPECT_EQ(*p.TempoMap, (std::vector<project::TempoEvent>{{0, 100, false}}));
  EXPECT_EQ(*p.MeterMap, (std::vector<project::MeterEvent>{{0, 3, 4}}));

  auto e = request(s.addr, "GET", "/api/export/midi");
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.header["content-type"], "audio/midi");
  EXPECT_EQ(e.header["content-disposition"], "attachment; filename=\"arrangement.mid\"");
  auto song = midi::Read(e.body);
  ASSERT_TRUE(song.has_value()) << song.error().message();
  ASSERT_EQ(song->Tracks.size(), 2u);
  ASSERT_EQ(song->Tracks[0].Notes.size(), 2u);
  // The file counts 480 ticks to the quarter note, the export 960, so the second note moves from
  // tick 480 to 960 and its length grows from 240 to 480.
  EXPECT_EQ(song->Tracks[0].Notes[1].Tick, 960);
  EXPECT_EQ(song->Tracks[0].Notes[1].Dur, 480);
  EXPECT_EQ(song->Tracks[1].Channel, 9);
  EXPECT_EQ(song->TempoMap, *p.TempoMap);

  auto one = request(s.addr, "GET", "/api/export/midi?track=" + p.Tracks[1].ID);
  ASSERT_EQ(one.status, 200);
  auto drums = midi::Read(one.body);
  ASSERT_TRUE(drums.has_value());
  ASSERT_EQ(drums->Tracks.size(), 1u);
  EXPECT_EQ(drums->Tracks[0].Channel, 9);

  // Without maps the project's timing stays.
  auto again = request(s.addr, "POST", "/api/import/midi",
                       SMF(0, 960, {Trk({Meta(0, 0x51, B({0x07, 0xA1, 0x20})), Ev(0, {0x90, 60, 1}), Ev(1, {0x80, 60, 0})})}));
  ASSERT_EQ(again.status, 200) << again.body;
  // This file asks for 500000 microseconds per quarter note, 120 BPM, but the 100 BPM of the first
  // import must remain.
  EXPECT_EQ(s.engine->Snapshot().TempoMap, p.TempoMap);
}

TEST(MIDIRoutes, Refusals) {
  MIDIServer s;
  // The track data alone fills the limit, so the headers before it push the body over.
  std::string big = Header(0, 1, 960) + Chunk("MTrk", std::string(kMIDIImportLimit, '\0'));
  struct Case {
    std::string method, target, body;
    int status;
    std::string body_;
  } cases[] = {
      {"POST", "/api/import/midi", "not a midi file", 400,
       "{\"error\":\"read midi: missing MThd header\",\"kind\":\"invalid\"}\n"},
      {"POST", "/api/import/midi", SMF(0, 960, {Trk({Meta(0, 0x03, "x")})}), 400,
       "{\"error\":\"import midi: file contains no notes\",\"kind\":\"invalid\"}\n"},
      {"POST", "/api/import/midi", big, 400, "{\"error\":\"read midi: file is larger than 16 MiB\",\"kind\":\"invalid\"}\n"},
      {"GET", "/api/export/midi?track=nope", "", 400,
       "{\"error\":\"export track: unknown track \\\"nope\\\"\",\"kind\":\"invalid\"}\n"},
  };
  for (const Case& c : cases) {
    auto r = request(s.addr, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body_) << c.target;
  }
  // A successful import would have raised the revision to 1.
  EXPECT_EQ(s.engine->Snapshot().Rev, 0);
}

}  // namespace
}  // namespace marbulon::server
