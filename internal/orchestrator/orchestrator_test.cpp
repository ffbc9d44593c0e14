/*
 * Drives whole producer turns against a fake model service and checks both ends: the turn's
 * result, history and hooks on one side, the raw request bodies on the other. Rig joins the
 * service, the tool environment, the meter and the orchestrator, and records what the hooks
 * report. The Loop cases run once per wire form, so shared expectations sit beside ones that
 * depend on GetParam. Replies are queued in the order the model calls will use them, so they must
 * be pushed before the Turn that needs them.
 */
#include "internal/orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/commands/kinds_testkit.h"
#include "internal/llm/anthropic/anthropic.h"
#include "internal/llm/fakemodel/fakemodel.h"
#include "internal/llm/openai_compat/openai_compat.h"

namespace marbulon::orchestrator {
namespace {

namespace fake = llm::fakemodel;
namespace fs = std::filesystem;

// Route is called on a bare orchestrator without provider, engine or meter, so routing has to work
// from the message and Cfg alone.
TEST(Route, Table) {
  Orchestrator o;
  // The rows mark the borders of the fast route: leading spaces do not matter, "set up" goes to
  // the planner unless "please" stands before it, and a message of 84 characters goes to the
  // planner although it starts with "set".
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"mute the bass", "fast"},
      {"Please set the tempo to 90", "fast"},
      {"  undo", "fast"},
      {"set up a verse", "planner"},
      {"make it more dreamy", "planner"},
      {"please set up a verse", "fast"},
      {"hello", "planner"},
      {"settle down", "planner"},  // no word boundary after "set"
      {"add an empty track for strings", "fast"},
      {"set " + std::string(80, 'x'), "planner"},
  };
  for (const auto& c : cases) EXPECT_EQ(o.Route(c.msg), c.want) << c.msg;
  // A forced role wins over the message: "hello" went to the planner in the table above.
  o.Cfg.ForceRole = "fast";
  EXPECT_EQ(o.Route("hello"), "fast");
}

// One fake service and one producer per case, talking either wire form.
struct Rig {
  // Chooses the provider in the constructor and the encoding of replies in push; the two must
  // agree or the provider could not read the reply.
  bool anthropic;
  // Members are destroyed in reverse order, so the orchestrator goes before the service it talks
  // to.
  std::unique_ptr<fake::Server> srv = fake::Server::Start();
  std::shared_ptr<tools::Env> env = std::make_shared<tools::Env>();
  std::shared_ptr<llm::Meter> meter = std::make_shared<llm::Meter>();
  std::unique_ptr<Orchestrator> o;
  std::vector<std::string> texts, calls, done;

  // The configuration is taken by value because the second wire form rewrites its model names.
  explicit Rig(bool a, Config cfg = DefaultConfig()) : anthropic(a) {
    env->Engine = std::shared_ptr<commands::Engine>(commands::NewEngine(
        commands::kindkit::Song(), std::make_shared<commands::testkit::CountingIDs>(),
        commands::testkit::ClockOf(std::make_shared<commands::testkit::FakeTime>())));
    std::shared_ptr<llm::Provider> p;
    if (a) {
      llm::HTTPLimits l;
      l.Idle = std::chrono::seconds(5);
      p = llm::anthropic::New("sk-test", {llm::anthropic::WithBaseURL(srv->BaseURL()), llm::anthropic::WithLimits(l)});
    } else {
      p = llm::openai_compat::New(srv->BaseURL() + "/v1", "");
      // The prefix belongs to the configured name; the compaction test shows that the request
      // carries the name without it.
      cfg.PlannerModel = "local:" + cfg.PlannerModel;
      cfg.FastModel = "local:" + cfg.FastModel;
    }
    o = New(p, env, meter, cfg);
    // The hooks capture this, so a Rig has to stay where it was built. They copy the views into
    // strings to keep them after the call.
    o->Hooks.OnText = [this](std::string_view t) { texts.emplace_back(t); };
    o->Hooks.OnToolCall = [this](std::string_view n, std::string_view in) { calls.push_back(std::string(n) + " " + std::string(in)); };
    o->Hooks.OnToolDone = [this](std::string_view n, std::string_view r, bool e) {
      done.push_back(std::string(n) + (e ? " ERR " : " OK ") + std::string(r));
    };
  }
  void push(const fake::Turn& t) { srv->Push(anthropic ? fake::Anthropic(t) : fake::OpenAI(t)); }
  // The messages of the n-th request as the service got them.
  std::string body(size_t n) { return srv->Requests().at(n).Body; }
};

class Loop : public ::testing::TestWithParam<bool> {};

// With a cap of one model call the requested tool still runs and its result waits in the history.
// The next turn must send that result along with the new message, since both services expect an
// answer to a tool call.
TEST_P(Loop, StepCapThenTrailingResultsJoinTheNextMessage) {
  Config cfg;
  cfg.MaxSteps = 1;
  Rig r(GetParam(), cfg);
  // An unknown tool name gives a fixed error text and leaves the song alone.
  r.push({.Text = {"working"}, .Calls = {{"c1", "nosuch", R"({"a":1})"}}});
  auto [res, err] = r.o->Turn({}, "hello");
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(res->Steps, 1);
  EXPECT_EQ(res->ToolCalls, 1);
  EXPECT_EQ(res->Text, "working");
  EXPECT_EQ(res->Role, "planner");
  EXPECT_EQ(res->Warning, "stopped after 1 model calls this turn (step cap); say 'continue' to let it carry on");
  EXPECT_EQ(r.calls, std::vector<std::string>{R"(nosuch {"a":1})"});
  EXPECT_EQ(r.done, std::vector<std::string>{R"(nosuch ERR error: unknown tool "nosuch")"});
  EXPECT_EQ(r.srv->Requests().size(), 1u);
  // The user message, the reply with its call, and the tool result.
  ASSERT_EQ(r.o->history().size(), 3u);
  EXPECT_EQ(r.o->history()[2].ToolResults.size(), 1u);

  r.push({.Text = {"done"}});
  auto [res2, err2] = r.o->Turn({}, "continue");
  ASSERT_FALSE(err2);
  // The results and the new message went out as one user message.
  ASSERT_EQ(r.o->history().size(), 4u);
  // Entry 2 now holds both the old result and the new text, which is why the count is four (three
  // plus the new reply) and not five.
  EXPECT_EQ(r.o->history()[2].ToolResults.size(), 1u);
  EXPECT_TRUE(r.o->history()[2].Text.ends_with("</context>\n\ncontinue"));
  // Requests count from 0 over the whole rig, so this is the second turn's request.
  std::string b = r.body(1);
  if (GetParam()) {
    EXPECT_NE(b.find(R"("is_error":true},{"type":"text","text":"\u003ccontext)"), std::string::npos);
  } else {
    // This form has no error flag on a tool message, so the failure shows as a prefix in its
    // content, and the user text follows as a message of its own.
    EXPECT_NE(b.find(R"({"role":"tool","content":"ERROR: error: unknown tool \"nosuch\"","tool_call_id":"c1"},{"role":"user","content":"\u003ccontext)"),
              std::string::npos);
  }
}

// The same meter refusal is a warning once the turn has done work, but an error without a result
// when it comes before the first model call. A failing usage log is an error that still returns
// the finished step.
TEST_P(Loop, MidTurnMeterRefusalAndRecordFailure) {
  Rig r(GetParam());
  r.meter->SessionBudget = 5;  // 15 tokens per reply: the second check refuses
  r.push({.Calls = {{"c1", "nosuch", "{}"}}, .Use = {10, 0, 0, 5}});
  auto [res, err] = r.o->Turn({}, "hello");
  ASSERT_FALSE(err);
  EXPECT_EQ(res->Steps, 1);
  EXPECT_EQ(res->Warning, "llm budget exceeded: session used 15 tokens (hard stop at 2x the 5-token budget)");
  // No reply is queued for this turn, because the refusal comes before a request is made.
  auto [none, refused] = r.o->Turn({}, "again");
  EXPECT_FALSE(none);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Is(llm::ErrBudgetExceeded()));

  Rig w(GetParam());
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  char t[] = "/tmp/orch-XXXXXX";
  fs::path dir = mkdtemp(t);
  w.meter->UsageLogPath = dir.string();  // a folder: the append fails
  w.push({.Text = {"hi"}, .Use = {1000, 0, 0, 1000}});
  auto [partial, werr] = w.o->Turn({}, "hello");
  ASSERT_TRUE(werr);
  EXPECT_TRUE(werr->message().starts_with("usage log: ")) << werr->message();
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Steps, 1);
  // The local models have no price here, so their cost stays 0.
  EXPECT_EQ(partial->CostUSD, GetParam() ? llm::Cost("claude-sonnet-5-5", {1000, 0, 0, 1000}) : 0);
  // The session total includes the 2000 tokens although writing the log failed.
  EXPECT_EQ(w.meter->Session().first.Total(), 2000);
  fs::remove_all(dir);
}

TEST_P(Loop, ErrorAfterTextFailsTheTurnAndKeepsTheMessage) {
  Rig r(GetParam());
  if (GetParam()) {
    // Cuts the encoded stream before its closing events and adds an error event, so the failure
    // arrives after both pieces of text were delivered.
    fake::Reply rep = fake::Anthropic({.Text = {"so ", "far"}});
    rep.Body = rep.Body.substr(0, rep.Body.find("event: message_delta")) +
               "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
    r.srv->Push(rep);
  } else {
    r.srv->Push(fake::Status(503, "busy"));
  }
  auto [res, err] = r.o->Turn({}, "hello");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), GetParam() ? "anthropic: overloaded_error: Overloaded" : "openai_compat: HTTP 503: busy");
  if (GetParam()) EXPECT_EQ(r.texts, (std::vector<std::string>{"so ", "far"}));
  ASSERT_EQ(r.o->history().size(), 1u);  // the user message stays; the next one replaces it
  r.push({.Text = {"ok"}});
  ASSERT_FALSE(r.o->Turn({}, "second").second);
  EXPECT_TRUE(r.o->history()[0].Text.ends_with("second"));
}

// Twelve turns pass with one request each; the thirteenth first folds the history into a summary
// and then answers, which takes two requests.
TEST_P(Loop, ThirteenthMessageCompacts) {
  Rig r(GetParam());
  for (int i = 0; i < 12; ++i) {
    r.push({.Text = {"reply " + std::to_string(i)}});
    ASSERT_FALSE(r.o->Turn({}, "message " + std::to_string(i)).second);
  }
  // Order matters: the summary call takes the first reply and the turn itself the second. The
  // spaces around the text check that the summary is trimmed.
  r.push({.Text = {"  the summary  "}});
  r.push({.Text = {"fresh"}});
  auto [res, err] = r.o->Turn({}, "thirteen");
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(r.o->summary(), "the summary");
  ASSERT_EQ(r.o->history().size(), 2u);
  EXPECT_TRUE(r.o->history()[0].Text.starts_with("<summary of earlier conversation>\nthe summary\n</summary of earlier conversation>\n<context>\n"));
  // Requests 0 to 11 were the twelve turns, so 12 is the summary call.
  std::string compaction = r.body(12);
  // The doubled backslash matches the escaped newline in the JSON text. The old messages appear
  // without their context frame.
  EXPECT_NE(compaction.find("User: message 0\\nProducer: reply 0\\nUser: message 1"), std::string::npos);
  EXPECT_EQ(compaction.find("\"tools\""), std::string::npos);
  EXPECT_NE(compaction.find("\"model\":\"claude-haiku-5-5\""), std::string::npos);  // the fast model, prefix stripped on the wire
}

TEST(LoopAnthropic, CutOffCallsAndRefusalWithCalls) {
  Rig r(true);
  // Only the first call's input is broken, yet the complete "undo" must not run either: after a
  // cut-off reply, all its calls are answered with an error.
  r.push({.Calls = {{"c1", "nosuch", R"({"a":)"}, {"c2", "undo", "{}"}}, .StopReason = "max_tokens"});
  r.push({.Text = {"shorter now"}});
  auto [res, err] = r.o->Turn({}, "hello");
  ASSERT_FALSE(err);
  EXPECT_EQ(res->Steps, 2);
  EXPECT_EQ(r.done, (std::vector<std::string>{
                        "nosuch ERR error: your output was cut off before this call was complete; retry with a shorter call",
                        "undo ERR error: your output was cut off before this call was complete; retry with a shorter call"}));
  // The cut input went back as an empty object, so the request stays valid.
  EXPECT_NE(r.body(1).find(R"("id":"c1","name":"nosuch","input":{}})"), std::string::npos);

  Rig d(true);
  // The declined reply also asks for a valid tool, to show that a refusal stops the call before
  // the hook hears of it.
  d.push({.Text = {"no"}, .Calls = {{"c1", "undo", "{}"}}, .StopReason = "refusal"});
  auto [dres, derr] = d.o->Turn({}, "hello");
  ASSERT_FALSE(derr);
  EXPECT_EQ(dres->Warning, "the model declined this request");
  EXPECT_TRUE(d.calls.empty());
  d.push({.Text = {"fine"}});
  ASSERT_FALSE(d.o->Turn({}, "something else").second);
  // Every call of the declined reply got an answer before the next message.
  std::string b = d.body(1);
  EXPECT_NE(b.find(R"({"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"error: not run: the model declined this request"}],"is_error":true},{"type":"text","text":"\u003ccontext)"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Providers, Loop, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "anthropic" : "openai"; });

}  // namespace
}  // namespace marbulon::orchestrator
