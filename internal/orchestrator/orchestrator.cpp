/*
 * Runs a conversation in which a language model works on a music project through tools. Turn
 * checks the spending meter, condenses old history when due, picks the fast or planner model, and
 * adds the message with fresh project context to the history. It then loops: call the model, store
 * the reply, run the requested tools and store their results, until a reply has no calls or a
 * limit stops it. The history must stay well formed between steps, with each tool call answered,
 * because the whole of it is sent again on each model call.
 */
#include "internal/orchestrator/orchestrator.h"

#include <re2/re2.h>

#include <chrono>

#include <fmt/format.h>

#include "internal/analysis/summary.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace marbulon::orchestrator {

using base::Errorf;

Config DefaultConfig() { return Config{}; }

// Built on first use and returned by reference, so Turn sends the same text with each request. The
// tool names, the <context> block and the "fx:" label in it must agree with the tool set and with
// what Turn and the context renderer produce.
const std::string& SystemPrompt() {
  static const std::string p =
      "You are the producer in Marbulon, a pre-production tool, working with a songwriter who is the creative lead "
      "and decides everything.\n"
      "\n"
      "How you work:\n"
      "- The project changes only through your tools. Everything you generate is a proposal: propose_variants and "
      "propose_chords stage options that the user auditions. Never commit a variant or set chords unless the user's "
      "latest message explicitly asks to apply a specific option.\n"
      "- Human-authored or locked material cannot be modified. When the user wants it changed, propose alternatives "
      "(variants) instead.\n"
      "- When asked for ideas, offer 2 to 4 distinct options and explain each in one sentence.\n"
      "- Ground suggestions in the provided analysis (for example: the chorus is denser and higher than this verse). "
      "Never invent facts about the audio; mix figures are estimates from the notes.\n"
      "- Ask one short clarifying question only when the request is ambiguous in a way that changes the result; "
      "otherwise act.\n"
      "- Be brief. After tools run, summarise what was staged with the variant or option ids so that the user can "
      "audition and choose.\n"
      "\n"
      "Each user message starts with a <context> block: a compact summary of the project and of the user's selection, "
      "with bars (1-based) and short ids. Use those bars and ids when calling tools. Call describe or analyze only "
      "when you need more than the context shows.\n"
      "\n"
      "Playbook:\n"
      "- \"This section feels flat\": analyze the range (stats, compare, mix), state the measured reasons in one or "
      "two lines (narrow velocity, low density, no register change against neighbouring sections, thin high band), "
      "then propose 2-3 targeted additions, for example a high strings pad (generator pad/strings with register "
      "high), rhythmic guitar (guitar/rhythm) or a busier bass (bass/line with pattern octave or syncopated).\n"
      "- \"A bridge between these sections\" or other new song parts: first propose_chords with 2-4 progressions "
      "(cheap), and add_section when the range is unnamed; generate parts only after the user picks one.\n"
      "- \"Add strings on the high end\": check the mix's high band and the existing registers, then "
      "propose_variants with pad/strings, register high, on a strings track (add_track first when there is none).\n"
      "- A generator slot must be empty on that track or match one existing clip exactly; pick ranges accordingly.\n"
      "- Use generator parameter names exactly as list_generators gives them.\n"
      "- Changing the tempo while keeping the sound (for example halving the tempo of a part played fast): set_tempo "
      "to the new tempo, then stretch_midi every MIDI clip from bar 1 by new tempo over old tempo. Say that bars "
      "renumber (when halving, each new bar holds two old ones) and that sections, chords and audio clips stay where "
      "they are unless the user wants them moved.\n"
      "- Sound and tone (distortion, space, brightness, punch, width): use effects. The context lists each track's "
      "effects after \"fx:\". Call list_effects with the kinds you need to learn their parameters, then add_effect or "
      "set_effect, and say in one line what was set. Effect changes apply directly (the user can undo them); remove "
      "an effect only when asked. For a guitar sound the usual chain is an amp (model, gain, cabinet) followed by "
      "delay or reverb.\n";
  return p;
}

std::unique_ptr<Orchestrator> New(std::shared_ptr<llm::Provider> provider, std::shared_ptr<tools::Env> env,
                                  std::shared_ptr<llm::Meter> meter, Config cfg) {
  auto o = std::unique_ptr<Orchestrator>(new Orchestrator());
  // With a cap below 1 the loop in Turn would end without a single model call.
  if (cfg.MaxSteps < 1) cfg.MaxSteps = 6;
  o->Provider = std::move(provider);
  o->Cfg = std::move(cfg);
  o->Env = std::move(env);
  // Turn and compact use the meter without a null check, so a caller that passes none gets a new
  // one.
  o->Meter = meter ? std::move(meter) : std::make_shared<llm::Meter>();
  // The definitions sent to the model come from the same list that runTools searches, so the two
  // agree on names.
  o->tools_ = tools::All();
  o->defs_ = tools::Defs(o->tools_);
  return o;
}

// A forced role wins; other values of ForceRole are ignored. Otherwise short messages that open
// like a direct command go to the fast model: "set tempo to 90" is fast, "write a darker bridge"
// goes to the planner.
std::string Orchestrator::Route(std::string_view message) const {
  if (Cfg.ForceRole == "fast" || Cfg.ForceRole == "planner") return Cfg.ForceRole;
  // Compiled once. The pattern is anchored at the start, and the closing \b demands a whole word,
  // so "settle the mix" doesn't match "set".
  static const re2::RE2 quick(
      R"((?i)^\s*(please\s+)?(set|change|make it|mute|unmute|solo|unsolo|undo|rename|turn|pan|tempo|bpm|transpose|commit|apply|use|keep|discard|go with|pick|choose|yes|ok|okay|sure|add an? (empty )?track|add a section)\b)");
  std::string t = base::ToLower(base::TrimSpace(message));
  // The limit of 80 counts bytes of the untrimmed message, so accented letters count more than
  // once.
  bool isQuick = message.size() <= 80 && re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), quick);
  // These openings match "set" and "make it" but ask for creative work: "set up a groove" goes to
  // the planner.
  if (isQuick && (t.starts_with("set up") || t.starts_with("make it more"))) isQuick = false;
  return isQuick ? "fast" : "planner";
}

// Keeps two user messages from standing side by side. If the last entry is already a user message,
// left by a failed call or by tool results at the step cap, only its text is replaced and its tool
// results stay, so the calls before it remain answered.
void Orchestrator::appendUser(std::string text) {
  if (!history_.empty() && history_.back().Role == llm::RoleUser) {
    history_.back().Text = std::move(text);
  } else {
    llm::Message m;
    m.Role = std::string(llm::RoleUser);
    m.Text = std::move(text);
    history_.push_back(std::move(m));
  }
  ++userTurns_;
}

namespace {
std::string firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }
// Without a newline, find returns npos and substr yields the whole string.
std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }
}  // namespace

// Replaces the history with a short summary from the fast model. The history is cleared only after
// the summary has arrived and its usage is recorded, so an error leaves the conversation as it was
// and the next turn tries again. An empty optional means success.
std::optional<Error> Orchestrator::compact(std::stop_token ctx) {
  std::string tr;
  // The new summary overwrites the old one, so the old text must be part of the input or earlier
  // decisions would be lost.
  if (!summary_.empty()) tr += "Earlier summary: " + summary_ + "\n\n";
  for (const auto& m : history_) {
    if (m.Role == llm::RoleUser && !m.Text.empty()) {
      std::string_view t = m.Text;
      // "</context>" is 10 characters long. Cutting there drops the project context, and any
      // earlier summary framed before it, leaving just the user's words.
      if (size_t at = t.find("</context>"); at != std::string_view::npos) t = t.substr(at + 10);
      tr += "User: " + std::string(base::TrimSpace(t)) + "\n";
    } else if (m.Role == llm::RoleUser) {
      // The first line of each result is enough for a summary and keeps the request short.
      for (const auto& r : m.ToolResults) tr += "Tool result: " + firstLine(r.Content) + "\n";
    } else if (m.Role == llm::RoleAssistant && !m.Text.empty()) {
      tr += "Producer: " + m.Text + "\n";
    }
  }
  llm::ChatRequest req;
  req.Model = Cfg.FastModel;
  req.System =
      "Summarise this music-production chat in at most 120 words: decisions made, options still staged (with their "
      "ids), and open questions. Plain text.";
  llm::Message u;
  u.Role = std::string(llm::RoleUser);
  u.Text = std::move(tr);
  req.Messages = {std::move(u)};
  req.MaxOutputTokens = 1024;
  req.Effort = "low";
  auto s = Provider->Chat(ctx, req);
  if (!s) return s.error();
  llm::ChatEvent ev = llm::Collect(**s);
  if (ev.Type != llm::EventError && ev.Message) {
    // The service may report a model name different from the one requested; the reported one is
    // used for the record if present.
    auto rec = Meter->Record(Provider->Name(), firstNonEmpty(ev.Model, Cfg.FastModel), "fast", ev.Usage);
    if (!rec) return rec.error();
    summary_ = std::string(base::TrimSpace(ev.Message->Text));
    history_.clear();
    // Restarts the count, so the next summary is due after another SummarizeAfter user turns.
    userTurns_ = 0;
    return std::nullopt;
  }
  if (ev.Err) return base::Wrap("summarise history", *ev.Err);
  return Errorf("summarise history: stream ended without a result");
}

// Gives one result per call, in order and under the call's ID. A failed call becomes an error text
// for the model instead of ending the turn, so the model can correct itself and retry.
std::vector<llm::ToolResult> Orchestrator::runTools(std::stop_token ctx, const std::vector<llm::ToolCall>& calls,
                                                    bool truncated) {
  std::vector<llm::ToolResult> out;
  for (const auto& c : calls) {
    if (Hooks.OnToolCall) Hooks.OnToolCall(c.Name, c.Input);
    std::optional<Error> err;
    std::string text;
    // When output stopped at the token limit, a call's input may be incomplete. None of the calls
    // is run, since part of an input could change the project in an unintended way.
    if (truncated) {
      err = Errorf("your output was cut off before this call was complete; retry with a shorter call");
    } else {
      const tools::Tool* t = nullptr;
      for (const auto& x : tools_)
        if (x.Def.Name == c.Name) {
          t = &x;
          break;
        }
      if (!t) {
        err = Errorf("unknown tool " + base::Quote(c.Name));
      } else {
        auto r = t->Run(ctx, *Env, c.Input);
        if (r)
          text = std::move(*r);
        else
          err = r.error();
      }
    }
    llm::ToolResult res{c.ID, err ? "error: " + err->message() : text, err.has_value()};
    // The hook must run before the result is moved into the list, as it reads its content.
    if (Hooks.OnToolDone) Hooks.OnToolDone(c.Name, res.Content, res.IsError);
    out.push_back(std::move(res));
  }
  return out;
}

// An error before the loop comes with no result. Inside the loop it comes with the partial result,
// so the caller can still see steps, usage and cost so far.
std::pair<std::optional<TurnResult>, std::optional<Error>> Orchestrator::Turn(std::stop_token ctx,
                                                                               const std::string& message) {
  if (auto st = Meter->Check(); !st) return {std::nullopt, st.error()};
  // Runs before the new message is added, so the summary covers finished turns only. With
  // SummarizeAfter at 20, the 21st message triggers it; 0 turns it off.
  if (Cfg.SummarizeAfter > 0 && userTurns_ >= Cfg.SummarizeAfter)
    if (auto err = compact(ctx)) return {std::nullopt, *err};
  std::string route = Route(message);
  const std::string& model = route == "fast" ? Cfg.FastModel : Cfg.PlannerModel;
  const std::string& effort = route == "fast" ? Cfg.FastEffort : Cfg.PlannerEffort;
  // Tools get the user's own words here, without the context block that is added for the model.
  Env->LastUserMessage = message;
  ++turnSeq_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The sequence number keeps the ids of two turns apart even within the same millisecond.
  Env->Turn = fmt::format("turn-{}-{}", ms.count(), turnSeq_);

  // The context shows the project as it stands before this turn. It isn't rendered again between
  // steps; the model learns of its own changes through tool results.
  project::Project snap = Env->Engine->Snapshot();
  analysis::ContextOptions copts;
  copts.IDs = true;
  copts.Cache = Env->Cache.get();
  auto ctxText = analysis::RenderContext(snap, Env->Selection, copts);
  if (!ctxText) return {std::nullopt, ctxText.error()};

  std::string framed;
  // An empty history with a summary means compact has just run. The summary is added this once and
  // then stays in the history as part of the message.
  if (history_.empty() && !summary_.empty())
    framed += "<summary of earlier conversation>\n" + summary_ + "\n</summary of earlier conversation>\n";
  framed += "<context>\n" + ctxText->String() + "</context>\n\n" + message;
  // Comes after the context is rendered, so a failure there leaves the history untouched.
  appendUser(std::move(framed));

  TurnResult res;
  res.Role = route;
  res.Model = model;
  std::string text;
  for (int64_t i = 0; i < Cfg.MaxSteps; ++i) {
    // Each step costs money, so the meter is asked again before each call. Reaching the limit here
    // ends the turn with a warning and keeps the text and tool work already done.
    if (auto st = Meter->Check(); !st) {
      res.Warning = st.error().message();
      break;
    }
    llm::ChatRequest req;
    req.Model = model;
    req.Effort = effort;
    req.System = SystemPrompt();
    // Chat has the request in its wire form before it returns and keeps
    // nothing of it, so the history and the tool set are lent, not copied.
    req.Messages = std::move(history_);
    req.Tools = std::move(defs_);
    req.MaxOutputTokens = Cfg.MaxOutputTokens;
    req.CacheHints = {"system", "conversation"};
    auto s = Provider->Chat(ctx, req);
    // Both must be taken back before the error check; returning first would lose the conversation
    // and the tool definitions.
    history_ = std::move(req.Messages);
    defs_ = std::move(req.Tools);
    if (!s) return {res, s.error()};
    llm::ChatEvent ev = llm::Collect(**s, Hooks.OnText);
    if (ev.Type == llm::EventError || !ev.Message) {
      res.Text = text;
      return {res, ev.Err ? *ev.Err : Errorf("stream ended without a result")};
    }
    ++res.Steps;
    res.Usage = res.Usage.Add(ev.Usage);
    auto [rec, recErr] = Meter->RecordEx(Provider->Name(), firstNonEmpty(ev.Model, model), route, ev.Usage);
    // The cost is added before the error check, so it is counted even when recording reports an
    // error.
    res.CostUSD += rec.CostUSD;
    if (recErr) {
      res.Text = text;
      return {res, *recErr};
    }
    const llm::Message& reply = *ev.Message;
    // Stored before any tool runs, because results must directly follow the reply that asked for
    // them. The error returns above leave the history ending in a user message, which appendUser
    // can reuse.
    history_.push_back(reply);
    if (!reply.Text.empty()) text += (text.empty() ? "" : "\n") + reply.Text;
    if (ev.StopReason == "refusal") {
      res.Warning = "the model declined this request";
      // Calls left without results would make the service refuse every
      // later request of this conversation.
      if (!reply.ToolCalls.empty()) {
        llm::Message results;
        results.Role = std::string(llm::RoleUser);
        for (const auto& c : reply.ToolCalls)
          results.ToolResults.push_back({c.ID, "error: not run: the model declined this request", true});
        history_.push_back(std::move(results));
      }
      break;
    }
    // A reply without tool calls is the model's final answer for this turn.
    if (reply.ToolCalls.empty()) break;
    auto results = runTools(ctx, reply.ToolCalls, ev.StopReason == "max_tokens");
    res.ToolCalls += static_cast<int64_t>(results.size());
    llm::Message m;
    // Tool results travel in a message with the user role, the same form compact looks for.
    m.Role = std::string(llm::RoleUser);
    m.ToolResults = std::move(results);
    history_.push_back(std::move(m));
    // Tools of the last allowed step have still run and their results are stored. When the user
    // says 'continue', appendUser puts that text into the same message, and the model carries on
    // from there.
    if (i + 1 == Cfg.MaxSteps)
      res.Warning = fmt::format(
          "stopped after {} model calls this turn (step cap); say 'continue' to let it carry on", Cfg.MaxSteps);
  }
  res.Text = text;
  // A warning from the loop explains why the turn stopped, so it takes precedence over the meter's
  // general one.
  if (std::string w = Meter->Warning(); !w.empty() && res.Warning.empty()) res.Warning = w;
  return {res, std::nullopt};
}

}  // namespace marbulon::orchestrator
