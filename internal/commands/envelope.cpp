/*
 * Turns command envelopes into compact JSON and back, and holds the TouchSet adders that skip
 * repeats. Reading takes two steps: the members land in a private wire record, with "cmd" kept as
 * an undecoded node, and the value of "type" then picks the decoder for that node. Writing goes
 * member by member in EncodeEnvelope, apart from the wire record, so a renamed or added member has
 * to be changed in both places.
 */
#include <algorithm>

#include "internal/commands/command.h"

namespace marbulon::commands {
namespace detail {
// A member kept as the parsed value itself, for decoding once its type is known.
struct NodeRef {
  json::Node n;
};
}  // namespace detail
}  // namespace marbulon::commands

namespace marbulon::base::json {
template <>
struct Codec<commands::detail::NodeRef> {
  static std::string TypeName() { return "JSON value"; }
  // Writes null whatever the node holds; EncodeEnvelope writes the real body from the command
  // itself.
  static void Encode(Writer& w, const commands::detail::NodeRef&) { w.Null(); }
  static Status Decode(Node n, commands::detail::NodeRef& v, Decoder&) {
    v.n = n;
    return {};
  }
};
}  // namespace marbulon::base::json

namespace marbulon::commands {

void TouchSet::addTrack(std::string_view id) {
  // Empty ids and repeats are skipped and first-seen order is kept, so "a", "", "b", "a" leaves
  // "a", "b".
  if (id.empty() || std::find(tracks.begin(), tracks.end(), id) != tracks.end()) return;
  tracks.emplace_back(id);
}

TouchSet& TouchSet::asset(std::string_view id) {
  if (!id.empty() && std::find(assets.begin(), assets.end(), id) == assets.end()) assets.emplace_back(id);
  return *this;
}

Result<std::string> BodyJSON(const Command& c) {
  std::string out;
  json::Writer w(out);
  c.EncodeBody(w);
  if (auto st = w.status(); !st) return base::Fail(st.error());
  return out;
}

namespace {

struct EnvelopeWire {
  std::string id;
  int64_t baseRev = 0;
  std::string actor;
  std::string type;
  detail::NodeRef cmd;
  std::string group;
};

const json::Record<EnvelopeWire>& JsonRecord(const EnvelopeWire*) {
  static const json::Record<EnvelopeWire> r("commands.envelopeWire", {
      json::F<&EnvelopeWire::id>("id"),
      json::F<&EnvelopeWire::baseRev>("baseRev"),
      json::F<&EnvelopeWire::actor>("actor"),
      json::F<&EnvelopeWire::type>("type"),
      json::F<&EnvelopeWire::cmd>("cmd"),
      json::F<&EnvelopeWire::group>("group", json::OmitEmpty),
  });
  return r;
}

}  // namespace

void EncodeEnvelope(json::Writer& w, const Envelope& e) {
  w.BeginObject();
  w.Key("id");
  w.String(e.ID);
  w.Key("baseRev");
  w.Int(e.BaseRev);
  w.Key("actor");
  w.String(e.Actor);
  w.Key("type");
  w.String(e.Cmd ? e.Cmd->Type() : std::string_view());
  w.Key("cmd");
  // An envelope without a command gets type "" and a null body here; MarshalJSON refuses it before
  // coming this far.
  if (e.Cmd)
    e.Cmd->EncodeBody(w);
  else
    w.Null();
  if (!e.Group.empty()) {
    w.Key("group");
    w.String(e.Group);
  }
  w.EndObject();
}

Result<std::string> Envelope::MarshalJSON() const {
  if (!Cmd) return base::Fail(fmt::format("marshal envelope {}: nil command", ID));
  std::string out;
  json::Writer w(out);
  EncodeEnvelope(w, *this);
  if (auto st = w.status(); !st) return base::Fail(base::Wrap(fmt::format("marshal {}", Cmd->Type()), st.error()));
  return out;
}

Status DecodeEnvelope(json::Node n, Envelope& e) {
  EnvelopeWire wire;
  if (auto st = json::DecodeNode(n, wire, json::Lenient); !st)
    return base::Fail(base::Wrap("decode envelope", st.error()));
  auto cmd = DecodeCommandNode(wire.type, wire.cmd.n);
  if (!cmd) return base::Fail(cmd.error());
  // The caller's envelope is first changed here, after both decoding steps have succeeded, so a
  // failed read leaves it untouched.
  e.ID = std::move(wire.id);
  e.BaseRev = wire.baseRev;
  e.Actor = Actor(std::move(wire.actor));
  e.Cmd = std::shared_ptr<Command>(std::move(*cmd));
  e.Group = std::move(wire.group);
  return {};
}

Status Envelope::UnmarshalJSON(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return base::Fail(base::Wrap("decode envelope", doc.error()));
  // The parsed document lives until this call returns, which covers the use of the node held in
  // the wire record.
  return DecodeEnvelope(doc->Root(), *this);
}

}  // namespace marbulon::commands
