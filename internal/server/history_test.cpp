#include <gtest/gtest.h>

#include "internal/base/json_value.h"
#include "internal/commands/engine.h"
#include "internal/project/ids.h"
#include "internal/server/server.h"

namespace marbulon::server {
namespace {

namespace json = base::json;

Response get(Server& srv, const std::string& path, const std::string& query) {
  Request q;
  q.method = "GET";
  q.target = query.empty() ? path : path + "?" + query;
  q.path = path;
  q.rawQuery = query;
  q.header.Set("Host", "127.0.0.1");
  Response res;
  srv.handler()(q, res);
  return res;
}

// The log route writes the kept lines into its reply itself; the reply must
// be what the general JSON writer makes of the same entries, whatever the
// lines hold: long runs without a quote, quotes and backslashes packed
// together and across sixteen-byte blocks, and bytes the writer escapes or
// checks (controls, "<>&", non-ASCII, U+2028).
TEST(HistoryLog, LinesAreQuotedAsTheWriterQuotesThem) {
  project::Project p;
  p.Schema = 1;
  p.Name = "Song";
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}};
  p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}};
  std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
  auto e = std::shared_ptr<commands::Engine>(commands::NewEngine(std::move(p), ids, commands::SystemClock()));
  const std::vector<std::string> names = {
      "a name long enough to run well past sixteen bytes without one quote in it",
      R"(quote " backslash \ both \" and \\ again)",
      std::string(40, '"'),
      std::string(33, '\\'),
      "tab\tand <b>&amp;",
      "Caf\u00e9 \u201cneu\u201d",
      "line\u2028separator",
  };
  for (const auto& n : names) {
    std::string body;
    json::Writer w(body);
    w.BeginObject();
    w.Key("name");
    w.String(n);
    w.EndObject();
    auto cmd = commands::DecodeCommand("SetProjectName", body);
    ASSERT_TRUE(cmd) << body;
    ASSERT_TRUE(e->Submit("", e->Rev(), commands::kUser, std::shared_ptr<commands::Command>(std::move(*cmd)))) << n;
  }
  Options o;
  o.Engine = e;
  auto srv = Server::New(o);

  for (const std::string since : {"-1", "3", "7"}) {
    SCOPED_TRACE(since);
    Response res = get(*srv, "/api/history/log", "since=" + since);
    ASSERT_EQ(res.status, 200);
    std::string want;
    json::Writer w(want);
    w.BeginObject();
    w.Key("rev");
    w.Int(e->Rev());
    w.Key("entries");
    w.BeginArray();
    for (const auto& en : e->Log(std::stoll(since))) {
      w.BeginObject();
      w.Key("id");
      w.String(en->Env.ID);
      w.Key("rev");
      w.Int(en->Rev);
      w.Key("from");
      w.Int(en->From);
      w.Key("line");
      w.String(*commands::MarshalEntry(*en));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    EXPECT_EQ(std::string(res.Body()), want + "\n");
  }

  // And each line reads back as its entry, the names included.
  json::Value all;
  ASSERT_TRUE(json::Unmarshal(std::string(get(*srv, "/api/history/log", "since=-1").Body()), all));
  ASSERT_EQ(all["entries"].Arr().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    json::Value line;
    ASSERT_TRUE(json::Unmarshal(all["entries"].Arr()[i]["line"].Str(), line));
    EXPECT_EQ(line["env"]["cmd"]["name"].Str(), names[i]);
  }
}

}  // namespace
}  // namespace marbulon::server
