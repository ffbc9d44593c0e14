#include "internal/server/chat.h"

#include <thread>

#include "internal/base/format.h"
#include "internal/base/rand.h"
#include "internal/commands/errors.h"
#include "internal/generators/generator.h"
#include "internal/project/codec.h"
#include "internal/server/audio.h"
#include "internal/server/server.h"

namespace marbulon::server {

namespace json = base::json;

int64_t seed() {
  uint8_t b[8] = {};
  (void)base::SystemRandomBytes(b);  // never fails on this system; zeros are still a valid seed
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return static_cast<int64_t>(v >> 1);
}

namespace {

void chordOptions(json::Writer& w, const std::vector<tools::ChordOption>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  json::Encode(w, list);
}

std::pair<double, double> money(llm::Meter& m) {
  double session = m.Session().second;
  double ledger = m.LedgerUSD().first;  // a ledger error shows the total read so far
  return {session, ledger};
}

}  // namespace

std::shared_ptr<chatState> newChat(const chatSetup& setup, workspace& ws) {
  auto st = std::make_shared<chatState>();
  st->env = std::make_shared<tools::Env>();
  st->env->Engine = ws.e;
  st->env->Registry = std::shared_ptr<generators::Registry>(generators::NewRegistry());
  st->env->Cache = analysis::NewCache();
  st->env->Seed = setup.Seed;
  if (!ws.assetsDir.empty()) {
    // Each call reads the project afresh: earlier calls of the turn may
    // have moved other clips.
    st->env->Align = [e = ws.e, dir = ws.assetsDir](const std::string& clipID,
                                                     const std::string& refTrackID) -> Result<project::Tune> {
      const project::Project p = e->Snapshot();
      tune::Cache cache(dir);
      auto r = AlignClip(p, cache, clipID, refTrackID, {});
      if (!r) return base::Fail(r.error());
      return project::Tune{std::move(r->first), std::move(r->second)};
    };
  }
  if (setup.NewMix) st->env->Mix = setup.NewMix();
  st->meter = setup.Meter;
  st->producer = orchestrator::New(setup.Provider, st->env, setup.Meter, setup.Cfg);
  std::shared_ptr<server::hub> h = ws.hub;
  auto& hooks = st->producer->Hooks;
  hooks.OnText = [h](std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("type");
    w.String("chat.text");
    w.Key("text");
    w.String(text);
    w.EndObject();
    h->broadcast(std::move(out));
  };
  hooks.OnToolCall = [h](std::string_view name, std::string_view input) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("type");
    w.String("chat.tool");
    w.Key("name");
    w.String(name);
    w.Key("input");
    // Only one well-formed value goes in as it stands; anything else the
    // model wrote travels as text and cannot add members to the message.
    if (json::Valid(input))
      w.RawValue(input);
    else
      w.String(input);
    w.EndObject();
    h->broadcast(std::move(out));
  };
  hooks.OnToolDone = [h](std::string_view name, std::string_view result, bool isError) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("type");
    w.String("chat.toolResult");
    w.Key("name");
    w.String(name);
    w.Key("result");
    w.String(result);
    w.Key("error");
    w.Bool(isError);
    w.EndObject();
    h->broadcast(std::move(out));
  };
  return st;
}

namespace {

struct chatReq {
  std::string message;
  project::Selection selection;
};
const json::Record<chatReq>& JsonRecord(const chatReq*) {
  static const json::Record<chatReq> r("server.chatReq",
                                       {json::F<&chatReq::message>("message"), json::F<&chatReq::selection>("selection")});
  return r;
}
struct applyReq {
  std::string optionId;
};
const json::Record<applyReq>& JsonRecord(const applyReq*) {
  static const json::Record<applyReq> r("server.applyReq", {json::F<&applyReq::optionId>("optionId")});
  return r;
}

void runTurn(std::shared_ptr<chatState> st, std::shared_ptr<server::hub> h, std::string message) {
  auto [res, err] = st->producer->Turn({}, message);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("type");
  if (err) {
    w.String("chat.error");
    w.Key("error");
    w.String(err->message());
  } else {
    auto [session, ledger] = money(*st->meter);
    w.String("chat.done");
    w.Key("role");
    w.String(res->Role);
    w.Key("model");
    w.String(res->Model);
    w.Key("steps");
    w.Int(res->Steps);
    w.Key("costUsd");
    w.Double(res->CostUSD);
    w.Key("sessionUsd");
    w.Double(session);
    w.Key("ledgerUsd");
    w.Double(ledger);
    w.Key("maxUsd");
    w.Double(st->meter->MaxUSD);
    w.Key("warning");
    w.String(res->Warning);
    w.Key("chordOptions");
    chordOptions(w, st->env->ChordOptions->List());
  }
  w.EndObject();
  h->broadcast(std::move(out));
  std::lock_guard l(st->mu);
  st->busy = false;
}

}  // namespace

void Server::chatRoutes() {
  router_.Handle("POST /api/chat", with([](workspace& ws, Request& req, Response& res) {
    auto st = ws.chat;
    if (!st) {
      writeJSON(res, 503, apiError{"chat is disabled (start the server with an API key or -provider openai)", "", 0});
      return;
    }
    chatReq body;
    if (auto r = readJSON(req, body); !r) {
      writeErr(res, r.error());
      return;
    }
    {
      std::lock_guard l(st->mu);
      if (st->busy) {
        writeJSON(res, 409, apiError{"the producer is still answering the previous message", "", 0});
        return;
      }
      st->busy = true;
      // Written before the turn starts, while no other turn can run.
      st->env->Selection = body.selection;
    }
    std::thread(runTurn, st, ws.hub, std::move(body.message)).detach();
    writeJSONText(res, 202, R"({"accepted":true})");
  }));
  router_.Handle("GET /api/chat/state", with([](workspace& ws, Request&, Response& res) {
    auto st = ws.chat;
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("enabled");
    w.Bool(st != nullptr);
    if (st) {
      bool busy;
      {
        std::lock_guard l(st->mu);
        busy = st->busy;
      }
      auto [session, ledger] = money(*st->meter);
      w.Key("busy");
      w.Bool(busy);
      w.Key("chordOptions");
      chordOptions(w, st->env->ChordOptions->List());
      w.Key("sessionUsd");
      w.Double(session);
      w.Key("ledgerUsd");
      w.Double(ledger);
      w.Key("maxUsd");
      w.Double(st->meter->MaxUSD);
      w.Key("planner");
      w.String(st->producer->Cfg.PlannerModel);
      w.Key("fast");
      w.String(st->producer->Cfg.FastModel);
    }
    w.EndObject();
    writeJSONText(res, 200, std::move(out));
  }));
  router_.Handle("POST /api/chords/apply", with([](workspace& ws, Request& req, Response& res) {
    auto st = ws.chat;
    if (!st) {
      writeJSON(res, 503, apiError{"chat is disabled", "", 0});
      return;
    }
    applyReq body;
    if (auto r = readJSON(req, body); !r) {
      writeErr(res, r.error());
      return;
    }
    auto opt = st->env->ChordOptions->Find(body.optionId);
    if (!opt) {
      writeErr(res, Error::Wrap(commands::ErrNotFound().message() + ": chord option " + base::Quote(body.optionId),
                                {commands::ErrNotFound()}));
      return;
    }
    auto cmd = tools::ChordCommand(ws.e->Snapshot(), *opt);
    if (!cmd) {
      writeErr(res, cmd.error());
      return;
    }
    auto e = ws.submit(commands::kUser, -1, *cmd);
    if (!e) {
      writeErr(res, e.error());
      return;
    }
    writeJSONText(res, 200, R"({"rev":)" + std::to_string((*e)->Rev) + "}");
  }));
}

}  // namespace marbulon::server
