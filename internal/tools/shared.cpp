/*
 * Helpers that the tool handlers share: the store of staged chord options, the one path for
 * submitting commands, conversion between bars and ticks, track lookup, and the reading of consent
 * in a message. Bar numbers are 1-based and inclusive outside, while ticks are half-open;
 * barRange, barsOf and atBar convert through timeMap. The consent checks lower-case the message
 * first, then look for a match that negated does not rule out. ChordBook guards its list with a
 * mutex.
 */
#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/base/format.h"
#include <limits>

#include "internal/base/num.h"
#include "internal/base/text.h"
#include "internal/commands/errors.h"
#include "internal/project/lookup.h"
#include "internal/tools/tools.h"

namespace marbulon::tools {

namespace json = base::json;
using base::Fail;

const json::Record<ChordOption>& JsonRecord(const ChordOption*) {
  static const json::Record<ChordOption> r("tools.ChordOption", {
                                                                    json::F<&ChordOption::ID>("id"),
                                                                    json::F<&ChordOption::Label>("label"),
                                                                    json::F<&ChordOption::StartBar>("startBar"),
                                                                    json::F<&ChordOption::EndBar>("endBar"),
                                                                    json::F<&ChordOption::Bars>("bars"),
                                                                    json::F<&ChordOption::Rationale>("rationale", json::OmitEmpty),
                                                                });
  return r;
}

std::vector<ChordOption> ChordBook::List() const {
  std::lock_guard l(mu_);
  return list_;
}

// Returns a copy, so the result stays usable after the lock is released and the list grows.
std::optional<ChordOption> ChordBook::Find(std::string_view id) const {
  std::lock_guard l(mu_);
  for (const auto& o : list_)
    if (o.ID == id) return o;
  return std::nullopt;
}

std::vector<ChordOption> ChordBook::Stage(std::vector<ChordOption> options) {
  std::lock_guard l(mu_);
  for (auto& o : options) {
    // Ids continue from the length of the list: with two options stored, the next are c3 and c4.
    // They stay unique only while nothing is removed from the list and the lock is held for the
    // whole loop. An id set by the caller is overwritten.
    o.ID = fmt::format("c{}", list_.size() + 1);
    list_.push_back(o);
  }
  return options;
}

Result<commands::EntryRef> Env::submit(std::shared_ptr<commands::Command> cmd) {
  // The revision is read just before submitting, so a change that lands in between can come back
  // as stale. That error is reworded into advice the model can act on.
  int64_t rev = Engine->Rev();
  auto e = Engine->Submit("", rev, commands::kLLM, std::move(cmd), Turn);
  if (e) return e;
  const Error& err = e.error();
  if (const auto* stale = err.As<commands::StaleRevisionError>())
    return Fail(fmt::format("the project changed (now rev {}); call describe for fresh context, then retry", stale->Current));
  if (err.Is(commands::ErrProtected()))
    return Fail(Error::Wrap(
        err.message() + ". Human-authored and locked material cannot be changed by you; propose variants instead", {err}));
  // Other failures pass through with their own text. The protected error above wraps its cause, so
  // callers can still test for ErrProtected.
  return e;
}

std::vector<llm::ToolDef> Defs(const std::vector<Tool>& tools) {
  std::vector<llm::ToolDef> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(t.Def);
  return out;
}

project::TimeMap timeMap(const project::Project& p) {
  // The engine only holds valid projects, whose maps always build.
  auto tm = project::NewTimeMap(p.TempoMap, p.MeterMap);
  if (tm) return *tm;
  return *project::NewTimeMap(std::vector<project::TempoEvent>{{0, 120, false}}, std::vector<project::MeterEvent>{{0, 4, 4}});
}

Result<std::pair<int64_t, int64_t>> barRange(const project::Project& p, int64_t a, int64_t b) {
  // Bars 3-4 in 4/4 become ticks 7680 to 15360, with the end exclusive. Bars above 999 are
  // refused.
  if (a < 1 || b < a || b > 999) return Fail(fmt::format("bad bar range {}-{} (bars are 1-based, end inclusive)", a, b));
  return timeMap(p).BarRange(a, b);
}

std::string barsOf(const project::Project& p, int64_t start, int64_t end) {
  auto tm = timeMap(p);
  // The end is exclusive, so the last bar is found from end - 1: ticks 7680 to 15360 are bars 3-4,
  // where end itself would already fall in bar 5. The range must therefore not be empty.
  return fmt::format("bars {}-{}", tm.BarIndex(start) + 1, tm.BarIndex(end - 1) + 1);
}

// Names are tried before ids, ignoring case, and the first of several equal names wins. The result
// points into p, so the project must outlive it.
Result<const project::Track*> findTrack(const project::Project& p, std::string_view query) {
  std::string_view q = base::TrimSpace(query);
  for (const auto& t : p.Tracks)
    if (base::EqualFold(t.Name, q)) return &t;
  if (auto id = project::ResolveID(p, q))
    for (const auto& t : p.Tracks)
      if (t.ID == *id) return &t;
  std::string names;
  for (const auto& t : p.Tracks) names += (names.empty() ? "" : ", ") + t.Name;
  return Fail(fmt::format("no track {} (tracks: {}); use add_track to create one", base::Quote(q), names));
}

namespace {
bool wordByte(char c) {
  // isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_';
}
bool clauseEnd(char c) { return c == ',' || c == ';' || c == '.' || c == '!' || c == '?' || c == '\n' || c == '\r'; }
}  // namespace

// Expects lower-case text. Only words between the last clause mark and the match count, so "no,
// apply it" is not negated at "apply" while "don't apply it" is.
bool negated(std::string_view lower, size_t at) {
  size_t start = at;
  while (start > 0 && !clauseEnd(lower[start - 1])) --start;
  std::string_view clause = lower.substr(start, at - start);
  // Words of the clause before the match; the apostrophe stays inside a
  // word so that "don't" and "won't" are whole words.
  std::vector<std::string> words;
  std::string w;
  // Runs one step past the end with a space, so that the last word is stored too.
  for (size_t i = 0; i <= clause.size(); ++i) {
    char c = i < clause.size() ? clause[i] : ' ';
    if (wordByte(c) || c == '\'') {
      w.push_back(c);
    } else if (!w.empty()) {
      words.push_back(w);
      w.clear();
    }
  }
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& x = words[i];
    // Whole words are compared, so "nothing" and "notice" do not negate.
    if (x == "no" || x == "not" || x == "don't" || x == "dont" || x == "never" || x == "won't") return true;
    if (x == "do" && i + 1 < words.size() && words[i + 1] == "not") return true;
  }
  return false;
}

namespace {
std::string lowered(std::string_view message) {
  std::string lower = base::ToLower(message);
  // Typographic apostrophes count as plain ones for the negations.
  for (size_t at = 0; (at = lower.find("\xE2\x80\x99", at)) != std::string::npos;) lower.replace(at, 3, "'");
  return lower;
}
}  // namespace

// Either a given phrase or the general consent pattern is enough. A negated match does not settle
// the answer; the search goes on to later ones.
bool confirmed(std::string_view message, const std::vector<std::string>& phrases) {
  std::string lower = lowered(message);
  for (const auto& ph : phrases) {
    // An empty phrase would match an empty message and count as consent.
    if (ph.empty()) continue;
    std::string p = base::ToLower(ph);
    for (size_t at = 0; (at = lower.find(p, at)) != std::string::npos; ++at) {
      // Both neighbours must be non-word characters, so "c1" is not found in "c12" or "xc1", but
      // is in "(c1)".
      bool leftOK = at == 0 || !wordByte(lower[at - 1]);
      size_t end = at + p.size();
      bool rightOK = end >= lower.size() || !wordByte(lower[end]);
      if (leftOK && rightOK && !negated(lower, at)) return true;
    }
  }
  static const re2::RE2 consent(
      R"(\b(commit|apply|keep|pick|choose|go with|yes|do it|use (it|that|this|option|the|number|#)|take (it|that|the|option)|let'?s (go|do|use)|option \d|number \d|(first|second|third|fourth|last) one|#\d)\b)");
  return matchesUnnegated(lower, consent);
}

// The message is lowered before matching, so the pattern must be written in lower case.
bool asked(std::string_view message, const re2::RE2& words) { return matchesUnnegated(lowered(message), words); }

bool matchesUnnegated(std::string_view lower, const re2::RE2& re) {
  re2::StringPiece text(lower.data(), lower.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= lower.size() && re.Match(text, pos, lower.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - lower.data());
    if (!negated(lower, at)) return true;
    // An empty match still moves on by one, otherwise the loop would find it again without end.
    pos = at + (m.empty() ? 1 : m.size());
  }
  return false;
}

Result<int64_t> atBar(const project::Project& p, int64_t bar) {
  if (bar < 0) return Fail("bar must be >= 1");
  // Zero, the value of an argument left out, means the first bar.
  if (bar == 0) bar = 1;
  // The time map saturates far past the song; a saturated start is no bar.
  int64_t t = timeMap(p).BarStart(bar - 1);
  if (t == std::numeric_limits<int64_t>::max()) return Fail(fmt::format("bar {} is out of range", bar));
  return t;
}

}  // namespace marbulon::tools
