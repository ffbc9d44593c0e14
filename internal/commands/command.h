// What every command kind has in common: the actor that submits it, the
// source of fresh ids, the parts of the project it declares it touches, the
// six operations the engine calls (in the order Type, apply, check, prepare,
// rebaseSafe, touches), its JSON body, the envelope that carries it, and the
// registry that turns a wire name and a body back into a command.
//
// A kind is one class deriving from Kind<Self> with a JsonRecord table for
// its body, plus one line in registry.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/commands/errors.h"
#include "internal/project/codec.h"
#include "internal/project/ids.h"
#include "internal/project/model.h"

namespace marbulon::commands {

namespace json = base::json;
using base::Result;
using base::Status;
using project::Project;
using project::Region;

// Who submits: "user", "llm" (the AI producer's tools) or "generator" (the
// part generators). Any other text is kept so that Apply can name it.
class Actor : public std::string {
 public:
  using std::string::string;
  Actor() = default;
  Actor(std::string s) : std::string(std::move(s)) {}
  bool Valid() const { return *this == "user" || *this == "llm" || *this == "generator"; }
  bool IsAI() const { return *this == "llm" || *this == "generator"; }
};

inline const Actor kUser{"user"};
inline const Actor kLLM{"llm"};
inline const Actor kGenerator{"generator"};

// A source of fresh identifiers (the project's IDGen is one); commands
// call it only from prepare.
using project::IDSource;

// The parts of the project a command may change.
struct TouchSet {
  bool name = false, tempo = false, meter = false, keys = false, sections = false, chords = false;
  bool master = false;  // the master chain together with the master automation
  bool layout = false, groups = false;
  std::vector<std::string> tracks;  // captured whole, with their position
  std::vector<std::string> assets;

  // Appends each id unless it is empty or already listed (first mention wins).
  template <class... S>
  TouchSet& track(const S&... ids) {
    (addTrack(std::string_view(ids)), ...);
    return *this;
  }
  TouchSet& asset(std::string_view id);
  void addTrack(std::string_view id);
};

class Command {
 public:
  virtual ~Command() = default;

  // The kind's wire name.
  virtual std::string_view Type() const = 0;
  // Changes the project in place; the engine rolls back what touches named
  // when it fails, so it may stop half-way.
  virtual Result<std::vector<Region>> apply(Project& p, const Actor& actor) = 0;
  // Whether the command may run on this project for this actor. It changes
  // nothing of the project; it may normalise its own body (colours).
  virtual Status check(const Project& p, const Actor& actor) = 0;
  // Fills the body's empty ids and seeds.
  virtual void prepare(IDSource& ids) = 0;
  virtual bool rebaseSafe() const = 0;
  // Everything apply may change, computed before apply.
  virtual TouchSet touches(const Project& p) const = 0;

  // The key under which quick repeats fold into one entry; empty: never.
  virtual std::string coalesceKey() const { return {}; }

  // The body as a JSON object, and its lenient reading.
  virtual void EncodeBody(json::Writer& w) const = 0;
  virtual Status DecodeBody(json::Node n, json::Decoder& d) = 0;
};

// The body binding of a kind whose members are listed in JsonRecord(const Self*).
template <class Self>
class Kind : public Command {
 public:
  void EncodeBody(json::Writer& w) const override { json::Encode(w, static_cast<const Self&>(*this)); }
  Status DecodeBody(json::Node n, json::Decoder& d) override {
    return json::DecodeNode(n, static_cast<Self&>(*this), d);
  }
};

// The compact JSON body of a command.
Result<std::string> BodyJSON(const Command& c);

// One submitted command with its sender and base revision.
struct Envelope {
  std::string ID;
  int64_t BaseRev = 0;
  commands::Actor Actor;
  std::shared_ptr<Command> Cmd;
  std::string Group;

  // {"id","baseRev","actor","type","cmd","group"?}
  Result<std::string> MarshalJSON() const;
  // Reads that form; on failure the envelope is left as it was.
  Status UnmarshalJSON(std::string_view text);
};

// Writes the envelope into a larger document (the change-log line).
void EncodeEnvelope(json::Writer& w, const Envelope& e);
// Reads one from a parsed value; errors as UnmarshalJSON's.
Status DecodeEnvelope(json::Node n, Envelope& e);

// The 63 wire names, in registry order.
const std::vector<std::string_view>& KindNames();
// A fresh command of the kind with every field empty, or null for a name
// that names no kind or a kind this build does not have yet.
std::unique_ptr<Command> newCommand(std::string_view name);
// The one way a command is built from outside data.
Result<std::unique_ptr<Command>> DecodeCommand(std::string_view name, std::string_view body);
Result<std::unique_ptr<Command>> DecodeCommandNode(std::string_view name, json::Node body);

}  // namespace marbulon::commands

namespace marbulon::base::json {
template <>
struct Codec<commands::Actor> {
  static std::string TypeName() { return "string"; }
  static void Encode(Writer& w, const commands::Actor& v) { w.String(v); }
  static Status Decode(Node n, commands::Actor& v, Decoder& d) { return Codec<std::string>::Decode(n, v, d); }
  static bool Empty(const commands::Actor& v) { return v.empty(); }
};
}  // namespace marbulon::base::json
