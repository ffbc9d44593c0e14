// The scripted model service as a program of its own, for tests that are
// not C++ (the page's browser tests and benchmarks): it listens on a
// loopback port of its own, says where on its first output line, and takes
// its script from standard input, one JSON object per line, each pushed as
// the next reply:
//
//   {"openai": TURN} or {"anthropic": TURN}, TURN being
//     {"model", "text": [pieces], "calls": [{"id", "name", "input"}],
//      "stop", "usage": {"input", "cacheRead", "cacheWrite", "output"}}
//     ("input" is the arguments as JSON text, or an object written as such)
//   {"status": 503, "body": "...", "contentType": "..."}
//   any of them with "delayMs", "chunk", "chunkDelayMs", "keepAlive" and
//   "repeat" (that many copies).
//
// A line {"requests": true} prints "requests N" (the requests so far), and
// {"timings": true} one line per request, "timing PATH RECEIVED_US
// ANSWERED_US" on the service's own steady clock. The program ends when
// its standard input closes, so it never outlives the test that started it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "internal/base/json_value.h"
#include "internal/llm/fakemodel/fakemodel.h"

namespace json = marbulon::base::json;
namespace fake = marbulon::llm::fakemodel;
using json::Value;

namespace {

int64_t num(const Value& v, int64_t fallback = 0) { return v.IsNumber() ? static_cast<int64_t>(v.Num().d) : fallback; }
std::string str(const Value& v) { return v.IsString() ? v.Str() : std::string(); }

fake::Turn turnOf(const Value& v) {
  fake::Turn t;
  if (v["model"].IsString()) t.Model = v["model"].Str();
  if (v["text"].IsArray())
    for (const auto& p : v["text"].Arr()) t.Text.push_back(str(p));
  if (v["calls"].IsArray()) {
    for (const auto& c : v["calls"].Arr()) {
      fake::Call call{str(c["id"]), str(c["name"]), str(c["input"])};
      if (c["input"].IsObject()) call.Input = json::Marshal(c["input"]).value_or("{}");
      t.Calls.push_back(std::move(call));
    }
  }
  t.StopReason = str(v["stop"]);
  const Value& u = v["usage"];
  if (u.IsObject()) t.Use = {num(u["input"]), num(u["cacheRead"]), num(u["cacheWrite"]), num(u["output"])};
  return t;
}

}  // namespace

int main() {
  auto srv = fake::Server::Start();
  if (!srv) {
    std::fprintf(stderr, "fakemodel: cannot listen on the loopback\n");
    return 1;
  }
  std::printf("fakemodel on %s\n", srv->BaseURL().c_str());
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::time_point{};
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    Value v;
    if (!json::Unmarshal(line, v) || !v.IsObject()) {
      std::fprintf(stderr, "fakemodel: not a JSON object: %s\n", line.substr(0, 200).c_str());
      continue;
    }
    if (!v["requests"].IsNull()) {
      std::printf("requests %zu\n", srv->Requests().size());
      std::fflush(stdout);
      continue;
    }
    if (!v["timings"].IsNull()) {
      for (const auto& r : srv->Requests()) {
        auto us = [&](std::chrono::steady_clock::time_point p) {
          return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(p - t0).count());
        };
        std::printf("timing %s %lld %lld\n", r.Path.c_str(), us(r.Received), us(r.Answered));
      }
      std::printf("timings end\n");
      std::fflush(stdout);
      continue;
    }
    fake::Reply r;
    if (v["openai"].IsObject()) r = fake::OpenAI(turnOf(v["openai"]));
    else if (v["anthropic"].IsObject()) r = fake::Anthropic(turnOf(v["anthropic"]));
    else if (v["status"].IsNumber())
      r = fake::Status(static_cast<int>(num(v["status"])), str(v["body"]),
                       v["contentType"].IsString() ? v["contentType"].Str() : "application/json");
    else {
      std::fprintf(stderr, "fakemodel: no reply in: %s\n", line.substr(0, 200).c_str());
      continue;
    }
    r.Delay = std::chrono::milliseconds(num(v["delayMs"]));
    r.Chunk = static_cast<size_t>(num(v["chunk"]));
    r.ChunkDelay = std::chrono::milliseconds(num(v["chunkDelayMs"]));
    r.KeepAlive = v["keepAlive"] == Value(true);
    for (int64_t n = std::max<int64_t>(1, num(v["repeat"], 1)); n > 0; --n) srv->Push(r);
  }
  return 0;
}
