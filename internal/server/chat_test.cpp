#include "internal/server/chat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/commands/kinds_testkit.h"
#include "internal/llm/anthropic/anthropic.h"
#include "internal/llm/fakemodel/fakemodel.h"
#include "internal/server/listener.h"
#include "internal/server/server.h"
#include "internal/server/testclient.h"
#include "internal/server/testserver.h"
#include "internal/store/testfiles.h"

namespace marbulon::server {
namespace {

namespace fake = llm::fakemodel;
using testing::request;

struct ChatRig {
  std::unique_ptr<fake::Server> model = fake::Server::Start();
  std::shared_ptr<commands::Engine> engine;
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr;

  std::string scratch;

  // scratch: a folder for workspaces opened through the routes.
  explicit ChatRig(bool withChat, std::string scratchDir = "") : scratch(std::move(scratchDir)) {
    engine = std::shared_ptr<commands::Engine>(commands::NewEngine(
        commands::kindkit::Song(), std::make_shared<commands::testkit::CountingIDs>(),
        commands::testkit::ClockOf(std::make_shared<commands::testkit::FakeTime>())));
    Options o;
    o.Engine = engine;
    o.Workspaces = scratch;
    if (withChat) {
      auto setup = std::make_shared<chatSetup>();
      llm::HTTPLimits lim;
      lim.Idle = std::chrono::milliseconds(400);
      lim.Total = std::chrono::seconds(20);
      setup->Provider = llm::anthropic::New("sk-ant-SENTINEL", {llm::anthropic::WithBaseURL(model->BaseURL()),
                                                                llm::anthropic::WithLimits(lim)});
      setup->Meter = std::make_shared<llm::Meter>();
      setup->Meter->MaxUSD = 1;
      setup->Cfg = orchestrator::DefaultConfig();
      o.Chat = setup;
    }
    srv = Server::New(std::move(o));
    l = testing::ServeOnLoopback(srv, addr);
  }
  ~ChatRig() {
    (void)l->Shutdown(std::chrono::seconds(2));
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
  }

  // Hub messages up to and including the turn's last one.
  static std::vector<std::string> untilEnd(testing::WS& ws) {
    std::vector<std::string> got;
    while (auto m = ws.Text(15000)) {
      if (m->find("\"type\":\"chat.") == std::string::npos) continue;
      got.push_back(*m);
      if (m->find("chat.done") != std::string::npos || m->find("chat.error") != std::string::npos) break;
    }
    return got;
  }
};

std::string typeOf(const std::string& m) {
  size_t at = m.find("\"type\":\"") + 8;
  return m.substr(at, m.find('"', at) - at);
}

TEST(Chat, EveryProducerGetsItsOwnMixEstimate) {
  chatSetup setup;
  setup.Provider = llm::anthropic::New("sk-ant-SENTINEL", {});
  setup.Meter = std::make_shared<llm::Meter>();
  setup.Cfg = orchestrator::DefaultConfig();
  workspace a, b;
  for (workspace* w : {&a, &b}) {
    w->e = std::shared_ptr<commands::Engine>(commands::NewEngine(
        commands::kindkit::Song(), std::make_shared<commands::testkit::CountingIDs>(),
        commands::testkit::ClockOf(std::make_shared<commands::testkit::FakeTime>())));
    w->hub = std::make_shared<hub>();
  }
  EXPECT_EQ(newChat(setup, a)->env->Mix, nullptr);  // none: the tools fall back to the note estimate
  setup.NewMix = [] { return std::make_shared<const analysis::NoteEstimator>(); };
  auto ca = newChat(setup, a), cb = newChat(setup, b);
  ASSERT_NE(ca->env->Mix, nullptr);
  ASSERT_NE(cb->env->Mix, nullptr);
  // Each keeps its own answers: one estimator per producer, not one shared.
  EXPECT_NE(ca->env->Mix, cb->env->Mix);
}

TEST(Chat, TurnThroughTheHubAndTheRoutes) {
  ChatRig r(true);
  testing::WS ws;
  ASSERT_EQ(ws.Open(r.addr, "/ws").status, 101);
  r.model->Push(fake::Anthropic(
      {.Text = {"On it. "},
       .Calls = {{"t1", "set_tempo", R"({"bpm":96})"},
                 {"t2", "add_track", R"({"name":"Strings","role":"strings"})"},
                 {"t3", "add_section", R"({"name":"Bridge","start_bar":5,"end_bar":6})"},
                 {"t4", "propose_chords",
                  R"({"start_bar":5,"end_bar":6,"options":[{"label":"lift","chords":"F | G"},{"label":"dark","chords":"Am|Em","rationale":"minor"}]})"},
                 {"t5", "nosuch", R"({"x":1},"injected":true)"}}}));
  r.model->Push(fake::Anthropic({.Text = {"Staged c1 and c2."}, .Use = {100, 0, 0, 20}}));

  auto first = request(r.addr, "POST", "/api/chat", R"({"message":"set up a bridge","selection":{"startTick":0,"endTick":3840}})");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "{\"accepted\":true}\n");
  auto second = request(r.addr, "POST", "/api/chat", R"({"message":"again"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"error\":\"the producer is still answering the previous message\"}\n");

  auto msgs = ChatRig::untilEnd(ws);
  std::vector<std::string> types;
  for (const auto& m : msgs) types.push_back(typeOf(m));
  EXPECT_EQ(types, (std::vector<std::string>{"chat.text", "chat.tool", "chat.toolResult", "chat.tool", "chat.toolResult",
                                             "chat.tool", "chat.toolResult", "chat.tool", "chat.toolResult", "chat.tool",
                                             "chat.toolResult", "chat.text", "chat.done"}));
  ASSERT_EQ(msgs.size(), 13u);
  EXPECT_EQ(msgs[1], R"({"type":"chat.tool","name":"set_tempo","input":{"bpm":96}})");
  EXPECT_EQ(msgs[2], R"j({"type":"chat.toolResult","name":"set_tempo","result":"tempo 96 from bar 1 (rev 1)","error":false})j");
  EXPECT_EQ(msgs[6], R"j({"type":"chat.toolResult","name":"add_section","result":"section Bridge added at bars 5-6 (rev 3)","error":false})j");
  // Bytes that are not one JSON value go out as text, never as members.
  EXPECT_EQ(msgs[9], R"({"type":"chat.tool","name":"nosuch","input":"{\"x\":1},\"injected\":true"})");
  EXPECT_TRUE(msgs[12].starts_with(R"({"type":"chat.done","role":"planner","model":"claude-sonnet-5-5","steps":2,)")) << msgs[12];
  EXPECT_NE(msgs[12].find(R"("chordOptions":[{"id":"c1","label":"lift","startBar":5,"endBar":6,"bars":["F","G"]},{"id":"c2","label":"dark","startBar":5,"endBar":6,"bars":["Am","Em"],"rationale":"minor"}])"),
            std::string::npos)
      << msgs[12];

  auto log = r.engine->Log(-1);
  ASSERT_EQ(log.size(), 3u);
  for (const auto& e : log) {
    EXPECT_EQ(e->Env.Actor, "llm");
    EXPECT_EQ(e->Env.Group, log[0]->Env.Group);
  }
  EXPECT_TRUE(log[0]->Env.Group.starts_with("turn-"));

  // The turn clears busy just after it sends chat.done.
  auto state = request(r.addr, "GET", "/api/chat/state");
  for (int i = 0; i < 500 && state.body.find(R"("busy":true)") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = request(r.addr, "GET", "/api/chat/state");
  }
  EXPECT_EQ(state.status, 200);
  EXPECT_TRUE(state.body.starts_with(R"({"enabled":true,"busy":false,"chordOptions":[{"id":"c1")")) << state.body;
  EXPECT_NE(state.body.find(R"("maxUsd":1,"planner":"claude-sonnet-5-5","fast":"claude-haiku-5-5"})"), std::string::npos);
  EXPECT_NE(request(r.addr, "GET", "/api/project").body.find(R"("chatEnabled":true)"), std::string::npos);

  auto applied = request(r.addr, "POST", "/api/chords/apply", R"({"optionId":"c2"})");
  EXPECT_EQ(applied.status, 200);
  EXPECT_EQ(applied.body, "{\"rev\":4}\n");
  EXPECT_EQ(r.engine->Log(-1).back()->Env.Actor, "user");
  auto missing = request(r.addr, "POST", "/api/chords/apply", R"({"optionId":"c9"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not found: chord option \\\"c9\\\"\",\"kind\":\"not_found\"}\n");

  // Strict bodies: refused without marking the producer busy.
  auto bad = request(r.addr, "POST", "/api/chat", R"({"message":"x","extra":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(request(r.addr, "GET", "/api/chat/state").body.find(R"("busy":false)"), std::string::npos);
}

TEST(Chat, StalledStreamEndsInAnErrorAndClearsBusy) {
  ChatRig r(true);
  testing::WS ws;
  ASSERT_EQ(ws.Open(r.addr, "/ws").status, 101);
  fake::Reply stall = fake::Anthropic({.Text = {"thinking"}});
  stall.Body = stall.Body.substr(0, stall.Body.find("event: message_delta"));
  stall.Stall = true;
  r.model->Push(stall);
  ASSERT_EQ(request(r.addr, "POST", "/api/chat", R"({"message":"hello"})").status, 202);
  auto msgs = ChatRig::untilEnd(ws);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), R"({"type":"chat.text","text":"thinking"})");
  EXPECT_TRUE(msgs.back().starts_with(R"({"type":"chat.error","error":"anthropic: Post )")) << msgs.back();
  EXPECT_EQ(msgs.back().find("SENTINEL"), std::string::npos);
  // The busy mark is cleared right after the message is queued.
  for (int i = 0; i < 100; ++i) {
    if (request(r.addr, "GET", "/api/chat/state").body.find(R"("busy":false)") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "still busy";
}

// A workspace opened through the routes gets a producer of its own, and
// with its assets folder the aligner: the tool then gets past its first
// refusal to the track lookup. The default workspace here has no assets.
TEST(Chat, OpenedWorkspacesGetAProducerAndTheAligner) {
  ChatRig r(true, store::testing::tempDir());
  auto opened = request(r.addr, "POST", "/api/workspaces", "{}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string id = opened.body.substr(opened.body.find("\"id\":\"") + 6);
  id = id.substr(0, id.find('"'));
  const std::vector<std::string> hdr{"X-Marbulon-Workspace: " + id};
  EXPECT_NE(request(r.addr, "GET", "/api/project", "", hdr).body.find(R"("chatEnabled":true)"), std::string::npos);

  struct Row {
    std::vector<std::string> headers;
    std::string path, want;
  } rows[] = {
      {hdr, "/ws?ws=" + id, R"j("result":"error: no track \"Vox\" (tracks: ); use add_track to create one","error":true})j"},
      {{}, "/ws", R"j("result":"error: aligning needs the project's recordings, which aren't available here","error":true})j"},
  };
  for (const auto& row : rows) {
    testing::WS ws;
    ASSERT_EQ(ws.Open(r.addr, row.path).status, 101);
    r.model->Push(fake::Anthropic({.Calls = {{"a1", "align_vocals", R"({"track":"Vox","to":"Keys"})"}}}));
    r.model->Push(fake::Anthropic({.Text = {"Done."}}));
    ASSERT_EQ(request(r.addr, "POST", "/api/chat", R"({"message":"align the vocals"})", row.headers).status, 202);
    auto msgs = ChatRig::untilEnd(ws);
    std::string result;
    for (const auto& m : msgs)
      if (typeOf(m) == "chat.toolResult") result = m;
    EXPECT_NE(result.find(row.want), std::string::npos) << result;
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(typeOf(msgs.back()), "chat.done");
    for (int i = 0; i < 200 && request(r.addr, "GET", "/api/chat/state", "", row.headers).body.find(R"("busy":true)") != std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Chat, WithoutAProducer) {
  ChatRig r(false);
  auto post = request(r.addr, "POST", "/api/chat", R"({"message":"hi"})");
  EXPECT_EQ(post.status, 503);
  EXPECT_EQ(post.body, "{\"error\":\"chat is disabled (start the server with an API key or -provider openai)\"}\n");
  EXPECT_EQ(request(r.addr, "GET", "/api/chat/state").body, "{\"enabled\":false}\n");
  EXPECT_EQ(request(r.addr, "POST", "/api/chords/apply", R"({"optionId":"c1"})").status, 503);
}

}  // namespace
}  // namespace marbulon::server
