/*
 * Turns entries into JSON text and back. MarshalEntryTo writes the keys by hand, leaving out the
 * optional ones that are empty, and EntryLine keeps the finished text on the entry for later
 * calls. UnmarshalEntry first decodes into EntryWire, which holds times as text and the envelope
 * as an undecoded node, and then converts those parts one by one. The two directions share no
 * field list, so a new field has to be added to both the writer and EntryWire's record.
 */
#include "internal/commands/entry.h"

#include <charconv>

#include "internal/base/format.h"

namespace marbulon::commands {

std::string FormatTime(Time t) { return base::FormatRFC3339Local(t); }

namespace {

// Reads exactly n digits from position at, with no sign or space allowed, and leaves out untouched
// unless all of them are there.
bool digits(std::string_view s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return base::Fail(fmt::format("parsing time {} as RFC 3339: bad layout", base::QuoteShort(s))); };
  int64_t y, mo, d, h, mi, se;
  // The order matters: the length test stands before the first single-character index, so the
  // fixed positions up to 18 exist by the time they are read.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit is worth 100,000,000 ns and each further one a tenth of the one before, so
    // ".25" gives 250,000,000. After nine digits scale is 0 and the rest are skipped, not rounded.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Second 60 is let through for leap seconds and runs over into the next minute. A date such as
  // 30 February passes here and is caught by ok() below.
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  using namespace std::chrono;
  year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return bad();
  // The offset is how far local time is ahead of UTC, so it is taken away: 14:00 at +02:00 becomes
  // 12:00 UTC.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  return time_point_cast<system_clock::duration>(tp) + duration_cast<system_clock::duration>(nanoseconds(nanos));
}

Result<std::shared_ptr<const std::string>> EntryLine(const Entry& e) {
  if (auto kept = e.Line.get()) return kept;
  auto line = MarshalEntry(e);
  if (!line) return base::Fail(line.error());
  // Two threads may both encode it; either line is the same text.
  auto made = std::make_shared<const std::string>(std::move(*line));
  e.Line.set(made);
  return made;
}

Result<std::string> MarshalEntry(const Entry& e) {
  std::string out;
  if (auto st = MarshalEntryTo(out, e); !st) return base::Fail(st.error());
  return out;
}

Status MarshalEntryTo(std::string& out, const Entry& e) {
  out.clear();
  json::Writer w(out);
  w.BeginObject();
  w.Key("rev");
  w.Int(e.Rev);
  w.Key("at");
  w.String(FormatTime(e.At));
  w.Key("env");
  EncodeEnvelope(w, e.Env);
  // A missing snapshot is written as an empty one, so both keys are there in each line.
  static const Snapshot kNone;
  w.Key("before");
  json::Encode(w, e.Before ? *e.Before : kNone);
  w.Key("after");
  json::Encode(w, e.After ? *e.After : kNone);
  if (!e.Regions.empty()) {
    w.Key("regions");
    json::Encode(w, e.Regions);
  }
  if (!e.TargetID.empty()) {
    w.Key("targetId");
    w.String(e.TargetID);
  }
  if (!e.TargetActor.empty()) {
    w.Key("targetActor");
    w.String(e.TargetActor);
  }
  w.Key("from");
  w.Int(e.From);
  if (!e.Replaces.empty()) {
    w.Key("replaces");
    w.String(e.Replaces);
  }
  if (e.Since) {
    w.Key("since");
    w.String(FormatTime(*e.Since));
  }
  w.EndObject();
  if (auto st = w.status(); !st) return base::Fail(base::Wrap("encode entry", st.error()));
  return {};
}

namespace {

struct EnvNode {
  json::Node n;
};

struct EntryWire {
  int64_t rev = 0;
  std::string at;
  EnvNode env;
  Snapshot before;
  Snapshot after;
  std::vector<Region> regions;
  std::string targetId;
  std::string targetActor;
  std::optional<int64_t> from;
  std::string replaces;
  std::string since;
};

}  // namespace
}  // namespace marbulon::commands

namespace marbulon::base::json {
// Has to come before JsonRecord below, whose env field needs it, and has to sit in the json
// namespace, which is why commands is closed and opened again. Decoding just keeps the node for
// UnmarshalEntry; MarshalEntryTo does not write through here.
template <>
struct Codec<commands::EnvNode> {
  static std::string TypeName() { return "object"; }
  static void Encode(Writer& w, const commands::EnvNode&) { w.Null(); }
  static Status Decode(Node n, commands::EnvNode& v, Decoder&) {
    v.n = n;
    return {};
  }
};
}  // namespace marbulon::base::json

namespace marbulon::commands {
namespace {

const json::Record<EntryWire>& JsonRecord(const EntryWire*) {
  static const json::Record<EntryWire> r("commands.Entry", {
      json::F<&EntryWire::rev>("rev"),
      json::F<&EntryWire::at>("at"),
      json::F<&EntryWire::env>("env"),
      json::F<&EntryWire::before>("before"),
      json::F<&EntryWire::after>("after"),
      json::F<&EntryWire::regions>("regions"),
      json::F<&EntryWire::targetId>("targetId"),
      json::F<&EntryWire::targetActor>("targetActor"),
      json::F<&EntryWire::from>("from"),
      json::F<&EntryWire::replaces>("replaces"),
      json::F<&EntryWire::since>("since"),
  });
  return r;
}

}  // namespace

Result<Entry> UnmarshalEntry(std::string_view line) {
  auto doc = json::Document::Parse(line);
  if (!doc) return base::Fail(doc.error());
  EntryWire wire;
  if (auto st = json::DecodeNode(doc->Root(), wire, json::Lenient); !st) return base::Fail(st.error());
  Entry e;
  e.Rev = wire.rev;
  if (!wire.at.empty()) {
    auto t = ParseTime(wire.at);
    if (!t) return base::Fail(t.error());
    e.At = *t;
  }
  if (wire.env.n.valid() && !wire.env.n.IsNull()) {
    if (auto st = DecodeEnvelope(wire.env.n, e.Env); !st) return base::Fail(st.error());
  }
  if (!e.Env.Cmd) return base::Fail("entry has no command");
  e.Before = std::make_shared<const Snapshot>(std::move(wire.before));
  e.After = std::make_shared<const Snapshot>(std::move(wire.after));
  e.Regions = std::move(wire.regions);
  e.TargetID = std::move(wire.targetId);
  e.TargetActor = Actor(std::move(wire.targetActor));
  e.Replaces = std::move(wire.replaces);
  // Lines written before "from" existed: the state just before the change.
  e.From = wire.from.value_or(0);
  // A folded entry can really start at 0, such as rev 2 from 0; its replaces id keeps that from
  // being turned into 1.
  if (e.From == 0 && e.Rev > 1 && e.Replaces.empty()) e.From = e.Rev - 1;
  if (!wire.since.empty()) {
    auto t = ParseTime(wire.since);
    if (!t) return base::Fail(t.error());
    e.Since = *t;
  }
  return e;
}

}  // namespace marbulon::commands
