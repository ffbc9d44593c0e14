#include "internal/llm/meter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/base/format.h"

namespace marbulon::llm {

namespace json = base::json;
using base::Fail;

const Error& ErrBudgetExceeded() {
  static const Error e = Error::New("llm budget exceeded");
  return e;
}

}  // namespace marbulon::llm

namespace marbulon::base::json {
template <>
struct Codec<std::chrono::system_clock::time_point> {
  static std::string TypeName() { return "string"; }
  static void Encode(Writer& w, const std::chrono::system_clock::time_point& v) { w.String(FormatRFC3339UTC(v)); }
  static Status Decode(Node n, std::chrono::system_clock::time_point&, Decoder& d) {
    // Ledger lines are read only for their cost; the time is not needed.
    if (n.IsNull() || n.IsString()) return {};
    return d.TypeError(n, TypeName());
  }
};
}  // namespace marbulon::base::json

namespace marbulon::llm {

const json::Record<UsageRecord>& JsonRecord(const UsageRecord*) {
  static const json::Record<UsageRecord> r("llm.UsageRecord", {
                                                                  json::F<&UsageRecord::At>("at"),
                                                                  json::F<&UsageRecord::Provider>("provider"),
                                                                  json::F<&UsageRecord::Model>("model"),
                                                                  json::F<&UsageRecord::Role>("role"),
                                                                  json::F<&UsageRecord::Usage>("usage"),
                                                                  json::F<&UsageRecord::CostUSD>("costUsd"),
                                                              });
  return r;
}

namespace {

// Makes the file's folders, one level at a time so that each new one gets
// 0700.
Status makeFolders(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (fs::is_directory(at, ec)) continue;
    if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(Error::Wrap("usage log: mkdir " + at.string() + ": " + std::strerror(errno), {}));
  }
  return {};
}

// One write of the whole line; the folders are made only when missing.
Status appendLine(const std::string& path, std::string_view line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    if (auto st = makeFolders(path); !st) return st;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Fail("usage log: open " + path + ": " + std::strerror(errno));
  ssize_t n = write(fd, line.data(), line.size());
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    std::string why = n < 0 ? std::strerror(errno) : "short write";
    close(fd);
    return Fail("usage log: write " + path + ": " + why);
  }
  if (close(fd) != 0) return Fail("close " + path + ": " + std::strerror(errno));
  return {};
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A record's line from the member after "at" to the line feed, written
// field by field in the text json::Marshal gives for the record. Nothing
// here depends on the clock, so a record makes it before taking the lock.
// Empty when the cost is no finite number: the general writer then reports
// that.
std::string lineAfterTime(const UsageRecord& v) {
  std::string out;
  out.reserve(192 + v.Provider.size() + v.Model.size() + v.Role.size());
  out += R"(","provider":)";
  json::AppendQuoted(out, v.Provider);
  out += R"(,"model":)";
  json::AppendQuoted(out, v.Model);
  out += R"(,"role":)";
  json::AppendQuoted(out, v.Role);
  out += R"(,"usage":{"input":)";
  appendInt(out, v.Usage.Input);
  out += R"(,"cacheRead":)";
  appendInt(out, v.Usage.CacheRead);
  out += R"(,"cacheWrite":)";
  appendInt(out, v.Usage.CacheWrite);
  out += R"(,"output":)";
  appendInt(out, v.Usage.Output);
  out += R"(},"costUsd":)";
  if (!json::AppendFloat64(out, v.CostUSD)) return {};
  out += "}\n";
  return out;
}

// The whole line: the time of v, then `rest` from lineAfterTime of v.
Result<std::string> lineOf(const UsageRecord& v, std::string_view rest) {
  if (rest.empty()) {
    auto text = json::Marshal(v);
    if (!text) return Fail(text.error());
    text->push_back('\n');
    return text;
  }
  // The time holds digits and "-:.TZ" only, nothing to escape.
  const std::string at = base::FormatRFC3339UTC(v.At);
  std::string line;
  line.reserve(8 + at.size() + rest.size());
  line += R"({"at":")";
  line += at;
  line += rest;
  return line;
}

}  // namespace

Status appendJSONL(const std::string& path, const UsageRecord& v) {
  auto line = lineOf(v, lineAfterTime(v));
  if (!line) return Fail(line.error());
  return appendLine(path, *line);
}

Status Meter::loadLedger() {
  if (ledgerLoaded_) return {};
  if (LedgerPath.empty()) {
    ledgerLoaded_ = true;
    return {};
  }
  int fd = open(LedgerPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      ledgerLoaded_ = true;
      return {};
    }
    return Fail("read spend ledger: open " + LedgerPath + ": " + std::strerror(errno));
  }
  struct costOnly {
    double costUsd = 0;
    bool has = false;
  };
  std::string buf;
  char tmp[65536];
  std::optional<Error> readErr;
  // A line longer than this is skipped like an undecodable one: stopping
  // there would leave the later lines' spend out of the cap.
  constexpr size_t maxLine = 64 * 1024;
  bool skipping = false;
  auto line = [&](std::string_view l) {
    auto doc = json::Document::Parse(l);
    if (!doc) return;
    auto root = doc->Root();
    if (!root.IsObject()) return;
    UsageRecord r;
    if (!json::DecodeNode(root, r)) return;
    if (!root.Get("costUsd").valid() || !root.Get("costUsd").IsNumber()) return;
    ledgerUSD_ += r.CostUSD;
  };
  for (;;) {
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = Error::New(std::string("read spend ledger: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (tmp[i] != '\n') continue;
      if (!skipping) {
        buf.append(tmp + start, i - start);
        if (buf.size() <= maxLine) line(buf);
      }
      buf.clear();
      skipping = false;
      start = i + 1;
    }
    if (!skipping) {
      buf.append(tmp + start, static_cast<size_t>(n) - start);
      if (buf.size() > maxLine) {
        skipping = true;
        buf.clear();
      }
    }
  }
  if (!skipping && !buf.empty() && buf.size() <= maxLine) line(buf);
  close(fd);
  ledgerLoaded_ = true;
  if (readErr) return Fail(*readErr);
  return {};
}

Status Meter::Check() {
  std::lock_guard l(mu_);
  if (auto st = loadLedger(); !st) return st;
  int64_t total = session_.Total();
  if (SessionBudget > 0 && total >= 2 * SessionBudget)
    return Fail(Error::Wrap(fmt::format("{}: session used {} tokens (hard stop at 2x the {}-token budget)",
                                        ErrBudgetExceeded().message(), total, SessionBudget),
                            {ErrBudgetExceeded()}));
  if (MaxUSD > 0 && ledgerUSD_ >= MaxUSD)
    return Fail(Error::Wrap(fmt::format("{}: ${:.4f} spent of the ${:.2f} cap (raise max_usd to continue)",
                                        ErrBudgetExceeded().message(), ledgerUSD_, MaxUSD),
                            {ErrBudgetExceeded()}));
  return {};
}

std::pair<UsageRecord, std::optional<Error>> Meter::RecordEx(std::string_view provider, std::string_view model,
                                                             std::string_view role, const Usage& u) {
  // The cost and the line after its time depend on the arguments alone;
  // the clock is read under the lock, so that the lines of the files stand
  // in the order of their times.
  UsageRecord rec{{}, std::string(provider), std::string(model), std::string(role), u, Cost(model, u)};
  const std::string rest = lineAfterTime(rec);
  std::lock_guard l(mu_);
  rec.At = Now ? Now() : std::chrono::system_clock::now();
  session_ = session_.Add(u);
  sessionCost_ += rec.CostUSD;
  if (auto st = loadLedger(); !st) return {std::move(rec), st.error()};
  ledgerUSD_ += rec.CostUSD;
  if (LedgerPath.empty() && UsageLogPath.empty()) return {std::move(rec), std::nullopt};
  auto line = lineOf(rec, rest);
  if (!line) return {std::move(rec), line.error()};
  for (const std::string* p : {&LedgerPath, &UsageLogPath}) {
    if (p->empty()) continue;
    if (auto st = appendLine(*p, *line); !st) return {std::move(rec), st.error()};
  }
  return {std::move(rec), std::nullopt};
}

Result<UsageRecord> Meter::Record(std::string_view provider, std::string_view model, std::string_view role,
                                  const Usage& u) {
  auto [rec, err] = RecordEx(provider, model, role, u);
  if (err) return Fail(*err);
  return std::move(rec);
}

std::string Meter::Warning() {
  std::lock_guard l(mu_);
  int64_t total = session_.Total();
  if (SessionBudget > 0 && total >= SessionBudget)
    return fmt::format("session has used {} tokens, over the {}-token soft budget; it will stop at {}", total,
                       SessionBudget, 2 * SessionBudget);
  return "";
}

std::pair<Usage, double> Meter::Session() {
  std::lock_guard l(mu_);
  return {session_, sessionCost_};
}

std::pair<double, std::optional<Error>> Meter::LedgerUSD() {
  std::lock_guard l(mu_);
  auto st = loadLedger();
  if (!st) return {ledgerUSD_, st.error()};
  return {ledgerUSD_, std::nullopt};
}

}  // namespace marbulon::llm
