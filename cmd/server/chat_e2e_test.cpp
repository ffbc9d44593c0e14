// The producer through the running marbulon-server: start-up's choices
// (no key, -no-chat, an unknown provider) and one OpenAI-style turn over a
// project folder against the scripted model service, seen on /ws, in the
// history, the project, the ledger and the folder's usage log. HOME points
// at a fresh folder and the key variables are cleared or sentinels, so no
// real service or key file is reached.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd/server/child_testkit.h"
#include "internal/base/json_value.h"
#include "internal/llm/fakemodel/fakemodel.h"

namespace marbulon::servercmd {
namespace {

namespace fs = std::filesystem;
namespace fake = llm::fakemodel;
namespace json = base::json;
using json::Value;
using server::testing::request;
using testing::Child;
using testing::post;
using testing::projectOf;
using testing::slurp;
using testing::tempFolder;

// Starts the server as a child process and judges it from outside, by its HTTP replies, socket
// messages, log and files. The environment is set first because the child inherits it, and the
// scripted model runs before the child because its address goes on the command line. The second
// test is one long story: a user's clip, a producer's turn, its revert, then a staged option
// applied. Each stage relies on the state left by the one before, so the stages can't be
// reordered. The key holds a word that is easy to search for in everything written.
constexpr const char* kKey = "sk-SENTINEL-e2e";

// Sets the variables the child inherits and puts the old ones back.
class Environ {
 public:
  // A null key removes the variable instead of setting it to an empty string. Build this object
  // before starting a child or any thread: the environment belongs to the whole process, and
  // changing it while another thread reads it is unsafe.
  Environ(const fs::path& home, const char* openaiKey) {
    keep("HOME", home.string().c_str());
    keep("XDG_CONFIG_HOME", nullptr);
    keep("ANTHROPIC_API_KEY", nullptr);
    keep("OPENAI_API_KEY", openaiKey);
  }
  // Variables that were not set before are removed again, not left as empty strings, so a later
  // test sees the same environment as before.
  ~Environ() {
    for (auto& [name, old] : saved_)
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
  }

 private:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // no longer hold it after setenv or unsetenv.
  void keep(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Each name with its former value; nullopt means the variable was not set, which differs from
  // set but empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a parse error
// the test therefore goes on with whatever v holds.
Value parse(const std::string& text) {
  Value v;
  EXPECT_TRUE(json::Unmarshal(text, v)) << text.substr(0, 200);
  return v;
}
// Turns a value of another type into an empty string, so a comparison with the expected text fails
// normally.
std::string str(const Value& v) { return v.IsString() ? v.Str() : std::string(); }

// Skips blank lines, so a trailing newline adds no record: "a\n\nb\n" gives two lines. A last line
// without a newline still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

TEST(ChatServer, StartUpWithoutAProducer) {
  const fs::path base = tempFolder("chat-e2e-off");
  fs::create_directories(base / "home");
  Environ env(base / "home", nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string logLine;
  } cases[] = {
      {{}, "no Anthropic key found; chat disabled (set ANTHROPIC_API_KEY or write " + (base / "home").string() +
               "/.config/marbulon/anthropic_key)"},
      {{"-no-chat", "-provider", "openai"}, ""},
  };
  // The first case has no key for the default provider; the second shows that -no-chat wins even
  // when a provider is named. Its empty logLine means that no particular message is expected. Each
  // child goes out of scope before the next one opens the same folder.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-addr", "127.0.0.1:0", "-dir", (base / "Song").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child ch(args);
    const std::string addr = ch.addr();
    ASSERT_FALSE(addr.empty()) << ch.log;
    if (!c.logLine.empty()) EXPECT_NE(ch.log.find(c.logLine), std::string::npos) << ch.log;
    // "chat: " with the colon begins the line logged when a producer does start, as the next test
    // expects. The "chat disabled" message doesn't contain it.
    EXPECT_EQ(ch.log.find("chat: "), std::string::npos) << ch.log;
    auto r = request(addr, "POST", "/api/chat", R"({"message":"hi"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"error\":\"chat is disabled (start the server with an API key or -provider openai)\"}\n");
    EXPECT_EQ(request(addr, "GET", "/api/chat/state").body, "{\"enabled\":false}\n");
  }
  Child bad({"-addr", "127.0.0.1:0", "-provider", "acme"});
  EXPECT_NE(bad.wait(20000), 0);
  EXPECT_NE(bad.log.find("unknown provider \"acme\""), std::string::npos) << bad.log;
  fs::remove_all(base);
}

TEST(ChatServer, OpenAIStyleTurnOverAProjectFolder) {
  const fs::path base = tempFolder("chat-e2e");
  const fs::path dir = base / "Song", ledger = base / "spend.jsonl";
  fs::create_directories(base / "home");
  Environ env(base / "home", kKey);
  auto model = fake::Server::Start();

  Child ch({"-dir", dir.string(), "-addr", "127.0.0.1:0", "-provider", "openai", "-base-url", model->BaseURL() + "/v1",
            "-ledger", ledger.string()});
  const std::string addr = ch.addr();
  ASSERT_FALSE(addr.empty()) << ch.log;
  EXPECT_NE(ch.log.find("chat: openai_compat (planner local:claude-sonnet-5-5, fast local:claude-haiku-5-5), cap $1.00"),
            std::string::npos)
      << ch.log;
  EXPECT_NE(request(addr, "GET", "/api/project").body.find(R"("chatEnabled":true)"), std::string::npos);

  // The user's own recording, before the producer is asked anything.
  ASSERT_EQ(request(addr, "POST", "/api/commands", post("AddTrack", R"({"id":"P","name":"Piano","role":"keys"})")).status, 200);
  // The clip is 7680 ticks long, two 4/4 bars, and is the one the producer's set_pedal call will
  // later change.
  ASSERT_EQ(request(addr, "POST", "/api/commands",
                    post("AddClip", R"({"trackId":"P","clip":{"id":"h1","start":0,"len":7680,"origin":"human","notes":[{"tick":0,"dur":960,"pitch":60,"vel":90}]}})"))
                .status,
            200);

  // The socket is opened before the chat request, so none of the turn's messages can be sent
  // before the test is listening.
  server::testing::WS ws;
  ASSERT_EQ(ws.Open(addr, "/ws").status, 101);
  // Of the five calls, the first four change the project, while propose_chords only stages an
  // option. That is why the test later counts five tool messages but four history items.
  fake::Turn work{.Text = {"Setting it up. "},
                  .Calls = {{"c1", "set_tempo", R"({"bpm":84})"},
                            {"c2", "add_track", R"({"name":"Strings","role":"strings"})"},
                            {"c3", "add_section", R"({"name":"Verse","start_bar":1,"end_bar":2})"},
                            {"c4", "set_pedal", R"({"track":"Piano","mode":"bars"})"},
                            {"c5", "propose_chords", R"({"start_bar":1,"end_bar":2,"options":[{"label":"plain","chords":"C | G"}]})"}},
                  .Use = {120, 0, 0, 40}};
  fake::Reply first = fake::OpenAI(work);
  first.Delay = std::chrono::milliseconds(300);  // long enough for the second request to meet a busy producer
  // The turn takes two model calls, answered in the order pushed: this one asks for tools, and the
  // next has only text, which ends the turn.
  model->Push(first);
  model->Push(fake::OpenAI({.Text = {"Done: tempo, strings, a verse, pedal, and option c1."}, .Use = {200, 0, 0, 30}}));

  auto accepted = request(addr, "POST", "/api/chat", R"({"message":"add a verse and some sustain on the piano"})");
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, "{\"accepted\":true}\n");
  // Refused while the first turn is still waiting on the delayed reply. The request count checked
  // further down shows that this message never reached the model.
  EXPECT_EQ(request(addr, "POST", "/api/chat", R"({"message":"again"})").status, 409);

  std::vector<std::string> types;
  std::string done;
  // The loop also ends when no message arrives in time, so a stalled turn fails the check on the
  // last type instead of hanging the test.
  while (auto m = ws.Text(20000)) {
    Value v = parse(*m);
    std::string t = str(v["type"]);
    if (!t.starts_with("chat.")) continue;
    types.push_back(t);
    if (t == "chat.done" || t == "chat.error") {
      done = *m;
      break;
    }
  }
  // Must stop the test here, since front() and back() on an empty vector are undefined.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "chat.done") << done;
  EXPECT_EQ(std::count(types.begin(), types.end(), "chat.tool"), 5);
  EXPECT_EQ(std::count(types.begin(), types.end(), "chat.toolResult"), 5);
  EXPECT_EQ(types.front(), "chat.text");
  EXPECT_NE(done.find(R"("steps":2)"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("chordOptions":[{"id":"c1","label":"plain")"), std::string::npos) << done;

  std::string state;
  // Waits for the busy flag to clear, as the final socket message need not mean that it already
  // has. With 200 tries 20 ms apart, the pauses add up to at most 4 seconds.
  for (int i = 0; i < 200; ++i) {
    state = request(addr, "GET", "/api/chat/state").body;
    if (state.find(R"("busy":false)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(state.find(R"("busy":false)"), std::string::npos) << state;

  // What the service got: the model without its prefix, the key only in
  // the header.
  auto got = model->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Path, "/v1/chat/completions");
  EXPECT_EQ(got[0].Header["authorization"], std::string("Bearer ") + kKey);
  Value req0 = parse(got[0].Body);
  EXPECT_FALSE(str(req0["model"]).starts_with("local:")) << got[0].Body.substr(0, 200);
  // An exact count, so a change in the number of tools offered to the model has to be matched
  // here.
  EXPECT_EQ(req0["tools"].Arr().size(), 23u);

  // Every change is the producer's, in one group, and the pedal reached
  // the user's clip because the message asked for sustain.
  Value hist = parse(request(addr, "GET", "/api/history").body);
  const auto& items = hist["items"].Arr();
  ASSERT_GE(items.size(), 4u);
  std::vector<std::string> turnIDs;
  const std::string group = str(items[0]["group"]);
  EXPECT_TRUE(group.starts_with("turn-")) << group;
  // The history lists the newest change first: places 0 to 3 are the turn's pedal, section, track
  // and tempo, and place 4 is the user's own clip.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(str(items[i]["actor"]), "llm");
    EXPECT_EQ(str(items[i]["group"]), group);
    turnIDs.push_back(str(items[i]["id"]));
  }
  EXPECT_EQ(str(items[4]["actor"]), "user");
  auto p = projectOf(request(addr, "GET", "/api/project").body);
  EXPECT_EQ(p.TempoMap->at(0).BPM, 84);
  ASSERT_EQ(p.Tracks.size(), 2u);
  // One span per bar, each starting 120 ticks late and ending on the bar line: 120 + 3720 = 3840
  // and 3960 + 3720 = 7680.
  EXPECT_EQ(p.Tracks[0].Clips[0].Pedal, (std::vector<project::Span>{{120, 3720}, {3960, 3720}}));
  ASSERT_EQ(p.Sections.size(), 1u);

  // One revert takes the whole turn back as one change.
  std::string ids;
  // Joins the IDs as quoted JSON strings, with a comma before each but the first, ready to go
  // between the brackets of the request body.
  for (const auto& id : turnIDs) ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
  auto rev = request(addr, "POST", "/api/history/revert", R"({"baseRev":-1,"ids":[)" + ids + "]}");
  EXPECT_EQ(rev.status, 200) << rev.body;
  auto back = projectOf(request(addr, "GET", "/api/project").body);
  // Only the Strings track goes; the user's piano track and clip stay, with the pedal spans
  // removed from the clip.
  EXPECT_EQ(back.Tracks.size(), 1u);
  EXPECT_TRUE(back.Sections.empty());
  EXPECT_TRUE(back.Tracks[0].Clips[0].Pedal.empty());
  EXPECT_EQ(str(parse(request(addr, "GET", "/api/history").body)["items"].Arr()[0]["actor"]), "user");

  // The staged option applies as the user; an unknown one is 404.
  auto applied = request(addr, "POST", "/api/chords/apply", R"({"optionId":"c1"})");
  // The option was staged during the turn that has just been reverted, so this also shows that a
  // revert leaves staged options usable.
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(str(parse(request(addr, "GET", "/api/history").body)["items"].Arr()[0]["actor"]), "user");
  EXPECT_EQ(request(addr, "POST", "/api/chords/apply", R"({"optionId":"c9"})").status, 404);

  // One line per model call in the ledger and the folder's usage log, with
  // the counts the service reported; the key is nowhere.
  auto spend = lines(slurp(ledger)), usage = lines(slurp(dir / "usage.jsonl"));
  ASSERT_EQ(spend.size(), 2u);
  ASSERT_EQ(usage.size(), 2u);
  // The two files must match line for line, so checking the fields of the ledger's records covers
  // the usage log too.
  EXPECT_EQ(spend, usage);
  Value u0 = parse(spend[0]), u1 = parse(spend[1]);
  EXPECT_EQ(str(u0["provider"]), "openai_compat");
  EXPECT_EQ(u0["usage"]["input"].Num().i, 120);
  EXPECT_EQ(u0["usage"]["output"].Num().i, 40);
  EXPECT_EQ(u1["usage"]["input"].Num().i, 200);
  // The cost is zero although tokens were counted, so these calls take nothing from the spending
  // cap.
  EXPECT_EQ(u0["costUsd"].Num().d, 0.0);
  // Searches for a piece of the key rather than all of it, so a shortened copy containing that
  // word is caught as well.
  for (const auto& text : {slurp(ledger), slurp(dir / "usage.jsonl"), ch.log, slurp(dir / "commands.jsonl")})
    EXPECT_EQ(text.find("SENTINEL"), std::string::npos);
  fs::remove_all(base);
}

}  // namespace
}  // namespace marbulon::servercmd
