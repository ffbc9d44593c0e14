#include "internal/server/history.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "internal/commands/history_kinds.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marbulon::server {

namespace json = base::json;

namespace {

struct restoreReq {
  int64_t baseRev = 0;
  int64_t rev = 0;
};
const json::Record<restoreReq>& JsonRecord(const restoreReq*) {
  static const json::Record<restoreReq> r("server.restoreReq", {
      json::F<&restoreReq::baseRev>("baseRev"),
      json::F<&restoreReq::rev>("rev"),
  });
  return r;
}

struct revertReq {
  int64_t baseRev = 0;
  std::vector<std::string> ids;
  bool force = false;
};
const json::Record<revertReq>& JsonRecord(const revertReq*) {
  static const json::Record<revertReq> r("server.revertReq", {
      json::F<&revertReq::baseRev>("baseRev"),
      json::F<&revertReq::ids>("ids"),
      json::F<&revertReq::force>("force"),
  });
  return r;
}

void getHistory(workspace& ws, Request&, Response& res) {
  // Three readings, as each operation locks by itself; a change landing in
  // between only makes the list newer than "rev".
  const int64_t rev = ws.e->Rev();
  auto log = ws.e->Log(-1);
  const int64_t oldest = log.empty() ? rev : log.front()->From;
  log.clear();
  auto items = ws.e->History();
  std::string out;
  out.reserve(items.size() * 160 + 64);
  json::Writer w(out);
  w.BeginObject();
  w.Key("rev");
  w.Int(rev);
  w.Key("oldest");
  w.Int(oldest);
  w.Key("items");
  w.BeginArray();
  for (const auto& it : items) commands::EncodeHistoryItem(w, it);
  w.EndArray();
  w.EndObject();
  if (auto st = w.status(); !st) return writeErr(res, st.error());
  writeJSONText(res, 200, std::move(out));
}

// A kept line as a JSON string. The line is the change log's compact JSON:
// its strings already carry every escape, so only its quotes and
// backslashes need one more, which is what the general quoting would do
// too. A line with any other byte that the quoting changes or must check
// (controls, "<>&", anything past ASCII) goes through the general quoting.
struct quotedLine {
  size_t size = 0;     // of the literal, quotes included (a guess when not plain)
  bool plain = false;
};
quotedLine measureLine(std::string_view line) {
  // Plain byte arithmetic, so that the compiler can do many bytes at once.
  size_t extra = 0;
  unsigned odd = 0;
  for (unsigned char c : line) {
    extra += static_cast<size_t>(c == '"') + static_cast<size_t>(c == '\\');
    odd |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) | static_cast<unsigned>(c == '<') |
           static_cast<unsigned>(c == '>') | static_cast<unsigned>(c == '&');
  }
  return {line.size() + extra + 2, odd == 0};
}
// Copies line into d with a backslash before each quote and backslash;
// d has room for the result and 16 bytes more.
char* escapeInto(char* d, std::string_view line) {
  const char* src = line.data();
  const char* const end = src + line.size();
  const char* run = src;  // start of what is still to copy
  auto copy = [&](const char* to) {
    const size_t n = static_cast<size_t>(to - run);
    if (n <= 16 && run + 16 <= end) std::memcpy(d, run, 16);  // one wide move; the room allows it
    else std::memcpy(d, run, n);
    d += n;
    run = to;
  };
#if defined(__SSE2__)
  // Quotes come every few bytes: find them sixteen bytes at a time and copy
  // the runs between them whole.
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  for (; src + 16 <= end; src += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash))));
    while (mask) {
      copy(src + __builtin_ctz(mask));
      *d++ = '\\';  // the quote or backslash itself starts the next run
      mask &= mask - 1;
    }
  }
#endif
  for (; src < end; ++src)
    if (*src == '"' || *src == '\\') {
      copy(src);
      *d++ = '\\';
    }
  copy(end);
  return d;
}

void appendLine(std::string& out, std::string_view line, const quotedLine& m) {
  if (!m.plain) return json::AppendQuoted(out, line);
  const size_t at = out.size();
  out.resize_and_overwrite(at + m.size + 16, [&](char* buf, size_t) {
    buf[at] = '"';
    char* d = escapeInto(buf + at + 1, line);
    *d = '"';
    return at + m.size;
  });
}

void getHistoryLog(workspace& ws, Request& req, Response& res) {
  const int64_t since = queryInt(req.Query("since"));
  const int64_t rev = ws.e->Rev();
  auto entries = ws.e->Log(since);
  // The lines carry whole tracks and the reply holds them all: it is
  // measured first and written into one buffer of its final size.
  std::vector<std::shared_ptr<const std::string>> lines;
  std::vector<quotedLine> sizes;
  lines.reserve(entries.size());
  sizes.reserve(entries.size());
  size_t total = 64;
  for (const auto& e : entries) {
    auto line = commands::EntryLine(*e);
    if (!line) return writeErr(res, line.error());
    sizes.push_back(measureLine(**line));
    total += sizes.back().size + e->Env.ID.size() + e->Replaces.size() + 96;
    lines.push_back(std::move(*line));
  }
  std::string out;
  out.reserve(total + 1);  // and the reply's line end
  auto num = [&out](int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  out += "{\"rev\":";
  num(rev);
  out += ",\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = *entries[i];
    out += i ? ",{\"id\":" : "{\"id\":";
    json::AppendQuoted(out, e.Env.ID);
    out += ",\"rev\":";
    num(e.Rev);
    out += ",\"from\":";
    num(e.From);
    if (!e.Replaces.empty()) {
      out += ",\"replaces\":";
      json::AppendQuoted(out, e.Replaces);
    }
    out += ",\"line\":";
    appendLine(out, *lines[i], sizes[i]);
    out += '}';
  }
  out += "]}";
  writeJSONText(res, 200, std::move(out));
}

void writeSubmitted(Response& res, const commands::Entry& e, const std::vector<commands::Conflict>* conflicts) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("rev");
  w.Int(e.Rev);
  w.Key("id");
  w.String(e.Env.ID);
  if (conflicts) {
    w.Key("conflicts");
    if (conflicts->empty()) w.Null();
    else json::Encode(w, *conflicts);
  }
  w.EndObject();
  writeJSONText(res, 200, std::move(out));
}

void postRestore(workspace& ws, Request& req, Response& res) {
  restoreReq body;
  if (auto st = readJSON(req, body); !st) return writeErr(res, st.error());
  auto snap = ws.e->RestoreSnapshot(body.rev);
  if (!snap) return writeErr(res, snap.error());
  std::string label = fmt::format("revision {}", body.rev);
  for (const auto& it : ws.e->History([&](const commands::Entry& e) { return e.Rev == body.rev; })) {
    label = "just after \u201c" + it.Summary + "\u201d (" + kitchenTime(it.At) + ")";
    break;
  }
  const int64_t cur = ws.e->Rev();
  if (cur == body.rev) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("rev");
    w.Int(cur);
    w.Key("unchanged");
    w.Bool(true);
    w.EndObject();
    return writeJSONText(res, 200, std::move(out));
  }
  auto cmd = std::make_shared<commands::ApplySnapshot>();
  cmd->Snap = std::move(*snap);
  cmd->Kind = "restore";
  cmd->Rev = body.rev;
  cmd->What = std::move(label);
  auto e = ws.submit(commands::kUser, body.baseRev, std::move(cmd));
  if (!e) return writeErr(res, e.error());
  writeSubmitted(res, **e, nullptr);
}

void postRevert(workspace& ws, Request& req, Response& res) {
  revertReq body;
  if (auto st = readJSON(req, body); !st) return writeErr(res, st.error());
  if (body.ids.empty()) return writeJSON(res, 400, apiError{"nothing to revert", "", 0});
  auto r = ws.e->RevertSnapshot(body.ids, body.force);
  if (!r) return writeErr(res, r.error());
  if (!r->Conflicts.empty() && !body.force) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("error");
    w.String("later changes edited the same things");
    w.Key("kind");
    w.String("conflict");
    w.Key("conflicts");
    json::Encode(w, r->Conflicts);
    w.EndObject();
    return writeJSONText(res, 409, std::move(out));
  }
  std::vector<std::string> summaries;
  auto asked = [&](const commands::Entry& e) {
    return std::find(body.ids.begin(), body.ids.end(), e.Env.ID) != body.ids.end();
  };
  for (const auto& it : ws.e->History(asked))
    for (const auto& id : body.ids)
      if (id == it.ID) summaries.push_back(it.Summary);
  std::string label = summaries.empty()     ? std::string("a change")
                      : summaries.size() == 1 ? summaries.front()
                                              : fmt::format("{} changes ({}, \u2026)", summaries.size(), summaries.back());
  auto cmd = std::make_shared<commands::ApplySnapshot>();
  cmd->Snap = std::move(*r->Snap);
  cmd->Kind = "revert";
  cmd->Of = body.ids;
  cmd->What = std::move(label);
  auto e = ws.submit(commands::kUser, body.baseRev, std::move(cmd));
  if (!e) return writeErr(res, e.error());
  writeSubmitted(res, **e, &r->Conflicts);
}

}  // namespace

int64_t queryInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return 0;
  std::string digits = (neg ? "-" : "") + std::string(s.substr(i));
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec == std::errc::result_out_of_range)
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return v;
}

std::string kitchenTime(commands::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  int h = tm.tm_hour % 12;
  if (h == 0) h = 12;
  return fmt::format("{}:{:02}{}", h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

Status recoverHistory(commands::Engine& e, const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  auto n = e.Recover(lines);
  if (!n) return base::Fail(n.error());
  return {};
}

void historyRoutes(Router& r, const std::function<Handler(WorkspaceHandler)>& with) {
  r.Handle("GET /api/history", with(getHistory));
  r.Handle("GET /api/history/log", with(getHistoryLog));
  r.Handle("POST /api/history/restore", with(postRestore));
  r.Handle("POST /api/history/revert", with(postRevert));
}

}  // namespace marbulon::server
