/*
 * Chat builds the whole request body first, then hands the network work to a producer that feeds
 * the returned stream. A request that can't be encoded or a base URL of the wrong scheme fails
 * Chat itself; whatever goes wrong later arrives as a single error event on the stream. While
 * reading the reply, the producer sends each part as an event and also gathers it in one Message,
 * which travels with the done event.
 */
#include "internal/llm/openai_compat/openai_compat.h"

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace marbulon::llm::openai_compat {

namespace json = base::json;
using base::Fail;

// Every trailing slash goes, because Chat appends "/chat/completions" to what is left: a base
// ending in "/v1//" is kept as "/v1".
std::shared_ptr<Provider> New(std::string baseURL, std::string key) {
  auto p = std::make_shared<Provider>();
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  p->BaseURL = std::move(baseURL);
  p->APIKey = std::move(key);
  p->HTTP.Total = std::chrono::seconds(600);
  // The body never asks for streaming, so a server may stay silent until the model has finished; a
  // shorter idle limit could end a call that is still within its total time.
  p->HTTP.Idle = std::chrono::seconds(600);
  return p;
}

namespace {
void writeSchema(json::Writer& w, const Schema& s) { json::Encode(w, json::Any(s)); }

// Content is written even when empty, as in an assistant turn that only calls tools. The two tool
// fields are left out when there is nothing to put in them.
void message(json::Writer& w, std::string_view role, std::string_view content, const std::vector<ToolCall>* calls,
             std::string_view callID) {
  w.BeginObject();
  w.Key("role");
  w.String(role);
  w.Key("content");
  w.String(content);
  if (calls && !calls->empty()) {
    w.Key("tool_calls");
    w.BeginArray();
    for (const auto& c : *calls) {
      w.BeginObject();
      w.Key("id");
      w.String(c.ID);
      w.Key("type");
      w.String("function");
      w.Key("function");
      w.BeginObject();
      w.Key("name");
      w.String(c.Name);
      // A JSON string, whatever the model wrote: its bytes can never
      // reshape the request.
      w.Key("arguments");
      w.String(c.Input);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  if (!callID.empty()) {
    w.Key("tool_call_id");
    w.String(callID);
  }
  w.EndObject();
}
}  // namespace

Result<std::string> BuildRequest(const ChatRequest& req) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("model");
  std::string_view model = req.Model;
  // Only the leading prefix goes; later colons belong to the name, so "local:qwen3:8b" is sent as
  // "qwen3:8b".
  if (model.starts_with("local:")) model.remove_prefix(6);
  w.String(model);
  w.Key("messages");
  w.BeginArray();
  if (!req.System.empty()) message(w, "system", req.System, nullptr, "");
  for (const auto& m : req.Messages) {
    if (m.Role == RoleAssistant) {
      message(w, "assistant", m.Text, &m.ToolCalls, "");
      continue;
    }
    // One user message can hold tool results and text. The results go first, since this protocol
    // expects them right after the assistant turn that made the calls. The tool message written
    // here has no error field, so a failure is marked in its text: "nothing" becomes "ERROR:
    // nothing".
    for (const auto& r : m.ToolResults)
      message(w, "tool", r.IsError ? "ERROR: " + r.Content : r.Content, nullptr, r.CallID);
    if (!m.Text.empty()) message(w, "user", m.Text, nullptr, "");
  }
  w.EndArray();
  if (!req.Tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const auto& t : req.Tools) {
      w.BeginObject();
      w.Key("type");
      w.String("function");
      w.Key("function");
      w.BeginObject();
      w.Key("name");
      w.String(t.Name);
      w.Key("description");
      w.String(t.Description);
      w.Key("parameters");
      writeSchema(w, t.Schema);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  // Zero means no limit was asked for, and the server's own default applies.
  if (req.MaxOutputTokens != 0) {
    w.Key("max_tokens");
    w.Int(req.MaxOutputTokens);
  }
  w.EndObject();
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

// The limit counts bytes, not characters: 300 bytes pass unchanged, 301 come back as 303 with the
// dots.
std::string truncate(std::string_view body) {
  if (body.size() <= 300) return std::string(body);
  return std::string(body.substr(0, 300)) + "...";
}

namespace {
// Missing, non-numeric or unparsable counts become 0, so odd usage data never fails a reply.
int64_t intOf(json::Node n) {
  if (!n.valid() || !n.IsNumber()) return 0;
  int64_t v = 0;
  if (json::detail::ParseIntLiteral(n.NumberText(), v)) return v;
  return 0;
}
std::string strOf(json::Node n) { return n.valid() && n.IsString() ? std::string(n.Str()) : std::string(); }
}  // namespace

Result<StreamPtr> Provider::Chat(std::stop_token ctx, const ChatRequest& req) {
  auto body = BuildRequest(req);
  if (!body) return Fail(body.error());
  if (!BaseURL.starts_with("http://") && !BaseURL.starts_with("https://"))
    return Fail("openai_compat: invalid base URL " + base::Quote(BaseURL));
  HTTPRequest hr;
  hr.URL = BaseURL + "/chat/completions";
  hr.Headers.emplace_back("Content-Type", "application/json");
  if (!APIKey.empty()) hr.Headers.emplace_back("Authorization", "Bearer " + APIKey);
  hr.Body = std::move(*body);
  hr.Limits = HTTP;
  hr.Cancel = ctx;
  auto s = std::make_shared<Stream>(4);
  std::vector<std::string> secrets{APIKey};
  // The producer owns the request and the key and keeps no reference to the provider or to req, so
  // neither has to live as long as the stream.
  StartProducer(s, [hr = std::move(hr), secrets = std::move(secrets)](Stream& out) {
    // All error texts leave through here, because a server may echo the request headers, and with
    // them the key, in its reply.
    auto fail = [&](std::string text) {
      ChatEvent e;
      e.Type = EventError;
      e.Err = base::Errorf(Redact(std::move(text), secrets));
      out.Send(std::move(e));
    };
    auto rep = Post(hr);
    if (!rep) return fail("openai_compat: " + rep.error().message());
    // A body cut at the size limit is used as far as it came.
    const std::string& b = rep->Body;
    // The status is tested before parsing, as an error body need not be JSON.
    if (rep->Status != 200) return fail(fmt::format("openai_compat: HTTP {}: {}", rep->Status, truncate(b)));
    auto doc = json::Document::Parse(b);
    // The node stays invalid unless the root is an object. The test below relies on its order: the
    // first item is touched only once the array is known to have one.
    json::Node choices;
    if (doc && doc->Root().IsObject()) choices = doc->Root().Get("choices");
    if (!doc || !choices.valid() || !choices.IsArray() || choices.Size() == 0 || !(*choices.Items().begin()).IsObject())
      return fail("openai_compat: bad response: " + truncate(b));
    json::Node choice = *choices.Items().begin();
    json::Node msg = choice.Get("message");
    auto reply = std::make_shared<Message>();
    reply->Role = std::string(RoleAssistant);
    if (msg.valid() && msg.IsObject()) reply->Text = strOf(msg.Get("content"));
    if (!reply->Text.empty()) {
      ChatEvent e;
      e.Type = EventText;
      e.Text = reply->Text;
      // A refused Send ends the producer at once, without a done event.
      if (!out.Send(std::move(e))) return;
    }
    json::Node calls = msg.valid() && msg.IsObject() ? msg.Get("tool_calls") : json::Node();
    if (calls.valid() && calls.IsArray()) {
      int i = 0;
      for (json::Node c : calls.Items()) {
        ToolCall tc;
        if (c.IsObject()) {
          tc.ID = strOf(c.Get("id"));
          json::Node fn = c.Get("function");
          if (fn.valid() && fn.IsObject()) {
            tc.Name = strOf(fn.Get("name"));
            json::Node args = fn.Get("arguments");
            if (args.valid() && args.IsString())
              tc.Input = std::string(args.Str());
            else if (args.valid() && args.IsObject())
              tc.Input = std::string(args.Raw());  // some servers send the object itself
          }
        }
        // The number is the call's place in the array, counting calls that have an ID: a second
        // call without one becomes "call_1". An empty ID would make message() drop tool_call_id
        // from the later result, which then could not be matched.
        if (tc.ID.empty()) tc.ID = fmt::format("call_{}", i);
        if (base::TrimSpace(tc.Input).empty()) tc.Input = "{}";
        ++i;
        reply->ToolCalls.push_back(tc);
        ChatEvent e;
        e.Type = EventToolCall;
        e.Call = std::make_shared<ToolCall>(tc);
        if (!out.Send(std::move(e))) return;
      }
    }
    ChatEvent done;
    done.Type = EventDone;
    // Calls outrank the finish reason: a reply with a call and "length" still ends as "tool_use",
    // so the calls get answered.
    if (!reply->ToolCalls.empty())
      done.StopReason = "tool_use";
    else if (strOf(choice.Get("finish_reason")) == "length")
      done.StopReason = "max_tokens";
    else
      done.StopReason = "end_turn";
    // Puts back the prefix that BuildRequest took off: "q" is reported as "local:q".
    done.Model = "local:" + strOf(doc->Root().Get("model"));
    json::Node usage = doc->Root().Get("usage");
    if (usage.valid() && usage.IsObject()) {
      done.Usage.Input = intOf(usage.Get("prompt_tokens"));
      done.Usage.Output = intOf(usage.Get("completion_tokens"));
    }
    done.Message = std::move(reply);
    out.Send(std::move(done));
  });
  return s;
}

}  // namespace marbulon::llm::openai_compat
