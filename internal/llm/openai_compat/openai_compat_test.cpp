/*
 * Runs the provider against a fake server that answers with replies pushed beforehand and records
 * what it was sent. The request test compares whole JSON texts, while the others drain a stream
 * through run or Collect and look at its last event. Because replies are used in the order they
 * were pushed, each one is pushed just before the call it is meant for.
 */
#include "internal/llm/openai_compat/openai_compat.h"

#include <gtest/gtest.h>

#include "internal/llm/fakemodel/fakemodel.h"

namespace marbulon::llm::openai_compat {
namespace {

namespace fake = llm::fakemodel;

// Takes BuildRequest through most of its branches in one conversation: a prefixed model, a system
// text, calls with and without input, and a user message that has both results and text.
ChatRequest sample() {
  ChatRequest r;
  r.Model = "local:qwen3:8b";
  r.System = "be brief";
  Message u;
  u.Role = "user";
  u.Text = "hi";
  Message a;
  a.Role = "assistant";
  a.ToolCalls = {{"t1", "set_tempo", R"({"bpm":90})"}, {"t2", "undo", ""}};
  // Native, like Effort and CacheHints below, is set only to show that it leaves no trace in the
  // body.
  a.Native = std::string("ignored");
  Message res;
  res.Role = "user";
  res.ToolResults = {{"t1", "tempo set", false}, {"t2", "nothing", true}};
  res.Text = "and now?";
  r.Messages = {u, a, res};
  ToolDef t;
  t.Name = "undo";
  t.Description = "Revert";
  t.Schema = {{"type", "object"}, {"properties", base::json::Any::Object{}}};
  r.Tools = {t};
  r.Effort = "high";
  r.CacheHints = {"system"};
  return r;
}

TEST(OpenAI, RequestFieldByField) {
  auto body = BuildRequest(sample());
  ASSERT_TRUE(body);
  // Key order counts, as the text is compared whole. The schema is given with "type" first but is
  // written with "properties" first, and the empty input of t2 stays an empty string.
  EXPECT_EQ(*body,
            R"({"model":"qwen3:8b","messages":[)"
            R"({"role":"system","content":"be brief"},{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":"","tool_calls":[)"
            R"({"id":"t1","type":"function","function":{"name":"set_tempo","arguments":"{\"bpm\":90}"}},)"
            R"({"id":"t2","type":"function","function":{"name":"undo","arguments":""}}]},)"
            R"({"role":"tool","content":"tempo set","tool_call_id":"t1"},)"
            R"({"role":"tool","content":"ERROR: nothing","tool_call_id":"t2"},)"
            R"({"role":"user","content":"and now?"}],)"
            R"("tools":[{"type":"function","function":{"name":"undo","description":"Revert",)"
            R"("parameters":{"properties":{},"type":"object"}}}]})");
  // With nothing set, "messages" is still there as an empty array, while tools and the system
  // message are absent.
  ChatRequest bare;
  bare.Model = "m";
  bare.MaxOutputTokens = 7;
  EXPECT_EQ(*BuildRequest(bare), R"({"model":"m","messages":[],"max_tokens":7})");
}

TEST(OpenAI, Truncate) {
  EXPECT_EQ(truncate(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(truncate(std::string(301, 'a')), std::string(300, 'a') + "...");
}

struct Got {
  std::string text;
  ChatEvent last;
  std::vector<ToolCall> calls;
};
// Reads until the stream ends instead of stopping at the done event, joining text pieces and
// keeping the final event for the checks.
Got run(Provider& p, ChatRequest r = sample()) {
  auto s = p.Chat({}, r);
  EXPECT_TRUE(s);
  Got g;
  while (auto e = (*s)->Next()) {
    if (e->Type == EventText) g.text += e->Text;
    if (e->Type == EventToolCall) g.calls.push_back(*e->Call);
    if (e->Type == EventDone || e->Type == EventError) g.last = *e;
  }
  return g;
}

TEST(OpenAI, RepliesBecomeEvents) {
  auto srv = fake::Server::Start();
  auto p = New(srv->BaseURL() + "/v1//", "sk-SENTINEL");
  EXPECT_EQ(p->BaseURL, srv->BaseURL() + "/v1");
  // A non-empty err means the case must end in an error event, and then only its message is
  // compared. Cases that give no Use expect 10 and 5, the fake's own defaults. In "calls win over
  // length" the first call has no ID and gets "call_0", and the blank input " \n" becomes "{}".
  struct Case {
    std::string name;
    fake::Reply reply;
    std::string text, stop, model, err;
    std::vector<ToolCall> calls;
    Usage use;
  } cases[] = {
      {"text", fake::OpenAI({.Model = "qwen3", .Text = {"hello ", "there"}, .Use = {12, 0, 0, 3}}), "hello there",
       "end_turn", "local:qwen3", "", {}, {12, 0, 0, 3}},
      {"length", fake::OpenAI({.Model = "q", .Text = {"cut"}, .StopReason = "length"}), "cut", "max_tokens", "local:q", "", {},
       {10, 0, 0, 5}},
      {"calls win over length",
       fake::OpenAI({.Model = "q", .Calls = {{"", "undo", ""}, {"x9", "describe", " \n"}}, .StopReason = "length"}), "",
       "tool_use", "local:q", "", {{"call_0", "undo", "{}"}, {"x9", "describe", "{}"}}, {10, 0, 0, 5}},
      {"null content, no usage",
       fake::Status(200, R"({"model":"q","choices":[{"message":{"role":"assistant","content":null,"tool_calls":null}}]})"),
       "", "end_turn", "local:q", "", {}, {}},
      {"500", fake::Status(500, std::string(1000, 'z')), "", "", "", "openai_compat: HTTP 500: " + std::string(300, 'z') + "...",
       {}, {}},
      {"not json", fake::Status(200, "<html>"), "", "", "", "openai_compat: bad response: <html>", {}, {}},
      {"no choices", fake::Status(200, R"({"choices":[]})"), "", "", "", R"(openai_compat: bad response: {"choices":[]})", {},
       {}},
  };
  for (auto& c : cases) {
    srv->Push(c.reply);
    Got g = run(*p);
    // Names the case in failure output, as all of them share the checks below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(g.text, c.text);
    if (!c.err.empty()) {
      ASSERT_EQ(g.last.Type, EventError);
      EXPECT_EQ(g.last.Err->message(), c.err);
      continue;
    }
    ASSERT_EQ(g.last.Type, EventDone);
    EXPECT_EQ(g.last.StopReason, c.stop);
    EXPECT_EQ(g.last.Model, c.model);
    EXPECT_EQ(g.last.Usage, c.use);
    EXPECT_EQ(g.last.Message->Text, c.text);
    ASSERT_EQ(g.calls.size(), c.calls.size());
    ASSERT_EQ(g.last.Message->ToolCalls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(g.calls[i].ID, c.calls[i].ID);
      EXPECT_EQ(g.calls[i].Input, c.calls[i].Input);
      // An invented ID must be the same in the event and in the final message, or a result sent
      // for one would not match the other.
      EXPECT_EQ(g.last.Message->ToolCalls[i].ID, c.calls[i].ID);
    }
  }
  auto reqs = srv->Requests();
  // One request per case, the failing ones included, shows that an HTTP 500 is not retried.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].Path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header["authorization"], "Bearer sk-SENTINEL");
  EXPECT_EQ(reqs[0].Header["content-type"], "application/json");
  EXPECT_EQ(reqs[0].Body, *BuildRequest(sample()));
}

TEST(OpenAI, KeyNeverInErrorsAndNotSentWhenEmpty) {
  auto srv = fake::Server::Start();
  auto p = New(srv->BaseURL(), "sk-SENTINEL-KEY");
  // The server sends the request headers back in its body, so the key is sure to turn up in the
  // raw error text.
  fake::Reply echo = fake::Status(401, "");
  echo.EchoHeaders = true;
  srv->Push(echo);
  Got g = run(*p);
  ASSERT_EQ(g.last.Type, EventError);
  EXPECT_EQ(g.last.Err->message().find("sk-SENTINEL-KEY"), std::string::npos) << g.last.Err->message();
  // Without this check the one above could pass merely because nothing was echoed.
  EXPECT_NE(g.last.Err->message().find("[redacted]"), std::string::npos);

  auto anon = New(srv->BaseURL(), "");
  srv->Push(fake::OpenAI({}));
  run(*anon);
  // An empty key must leave the header out altogether, not send a bare "Bearer ".
  EXPECT_EQ(srv->Requests().back().Header.count("authorization"), 0u);
}

TEST(OpenAI, TransportFailuresAndCancel) {
  auto srv = fake::Server::Start();
  auto p = New(srv->BaseURL(), "");
  fake::Reply cut = fake::Status(200, R"({"choices":)");
  // The server promises 500 bytes but sends 11, so the body ends early. Only the prefix of the
  // error is checked, which leaves its wording open.
  cut.DeclaredLength = 500;
  srv->Push(cut);
  Got g = run(*p);
  ASSERT_EQ(g.last.Type, EventError);
  EXPECT_TRUE(g.last.Err->message().starts_with("openai_compat: ")) << g.last.Err->message();

  fake::Reply slow = fake::OpenAI({});
  // Far longer than the 10 seconds allowed below, so the reply can't arrive before the cancel.
  slow.Delay = std::chrono::seconds(30);
  srv->Push(slow);
  std::stop_source stop;
  auto s = p->Chat(stop.get_token(), sample());
  ASSERT_TRUE(s);
  // The cut reply took the first request. Waiting for the second makes sure the cancel hits a call
  // already in flight, not one that was never sent.
  ASSERT_TRUE(srv->WaitRequests(2, std::chrono::seconds(10)));
  stop.request_stop();
  ChatEvent last = Collect(**s);
  ASSERT_EQ(last.Type, EventError);
  EXPECT_NE(last.Err->message().find("context canceled"), std::string::npos) << last.Err->message();

  // A wrong scheme fails in Chat itself, before there is a stream to read.
  auto bad = New("ftp://x", "");
  EXPECT_FALSE(bad->Chat({}, sample()));
}

}  // namespace
}  // namespace marbulon::llm::openai_compat
