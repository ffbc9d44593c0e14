/*
 * Turns the JSON text of one engine message into a typed Msg. read_msg parses the text, finds the
 * kind from the "type" member and passes its number to R::read, which picks the field names and
 * the readers for that kind. Records are read through callbacks: record walks the members of an
 * object and calls back with each known key's position in the name table and the value's node. The
 * first reader that fails writes err and returns false, and its callers only pass the false on, so
 * the message from the innermost place is what comes out.
 */
#include "engine/src/lib/msg.h"

#include "engine/src/lib/json.h"

namespace marbulon::engine {

// The position of a name is its kind number, which read_msg hands to R::read. There it is matched
// against kMsgKind, so the order here must follow that numbering.
const char* const kMsgNames[kMsgKinds] = {
    "modules", "tracks",    "load",  "param",    "enable",  "asset",     "sfPreset", "sfSample",
    "capture", "recycle",   "play",  "stop",     "bounce",  "mix",       "setLoop",  "metronome",
    "live",    "liveOff",   "livePedal", "midiButtons", "liveBend", "arm", "preview"};

namespace {

// These phrases end the error texts, after "expected".
constexpr const char* kString = "a string";
constexpr const char* kBool = "a boolean";
constexpr const char* kF64 = "a 64-bit float";
constexpr const char* kF32 = "a 32-bit float";
constexpr const char* kI32 = "a 32-bit integer";
constexpr const char* kU32 = "a 32-bit unsigned integer";
constexpr const char* kU8 = "an 8-bit unsigned integer";
constexpr const char* kList = "a list";
constexpr const char* kPair = "a pair";
constexpr const char* kObject = "an object";

// Typed access to a parsed document. Each reader takes a node index and an output, and returns
// false with err set when the node does not fit. It holds only references, so the document and err
// must outlive it.
struct R {
  const JsonDoc& d;
  std::string& err;

  const JNode& n(uint32_t i) const { return d.nodes[i]; }

  std::string found(uint32_t i) const {
    const JNode& v = n(i);
    // Limits the quoted text to 64 bytes, so a huge string in a message does not produce a huge
    // error.
    auto cut = [](std::string_view s) {
      return s.size() > 64 ? std::string(s.substr(0, 64)) + "..." : std::string(s);
    };
    switch (v.type) {
      case JType::Null: return "null";
      case JType::True: return "boolean true";
      case JType::False: return "boolean false";
      // Quotes the number as it was written, so a refused "1.0" shows up as 1.0 and not as 1.
      case JType::Number: return "number " + cut(d.raw(i));
      case JType::String: return "string \"" + cut(v.str) + "\"";
      case JType::Array: return "an array";
      case JType::Object: return "an object";
    }
    // All the types return above; this only gives the function a value on its last path.
    return "?";
  }
  // For a node of the wrong sort; value_err is for an integer of the right sort that is out of
  // range.
  bool type_err(uint32_t i, const char* expected) {
    err = "type error: found " + found(i) + ", expected " + expected;
    return false;
  }
  bool value_err(uint32_t i, const char* expected) {
    err = "value error: found " + found(i) + ", expected " + expected;
    return false;
  }
  bool missing(const char* key) {
    err = std::string("missing field \"") + key + "\"";
    return false;
  }

  bool str(uint32_t i, std::string& o) {
    if (n(i).type != JType::String) return type_err(i, kString);
    // Copies the characters, so the message does not depend on the document, which goes away when
    // read_msg returns.
    o = n(i).str;
    return true;
  }
  bool boolean(uint32_t i, bool& o) {
    if (n(i).type == JType::True) o = true;
    else if (n(i).type == JType::False) o = false;
    else return type_err(i, kBool);
    return true;
  }
  bool f64(uint32_t i, double& o) {
    if (n(i).type != JType::Number) return type_err(i, kF64);
    o = n(i).num;
    return true;
  }
  bool f32(uint32_t i, float& o) {
    if (n(i).type != JType::Number) return type_err(i, kF32);
    o = float(n(i).num);
    return true;
  }
  // Shared by the integer readers below. For u8, "1.0" and "1e0" are type errors although their
  // value is whole, while 300 and -1 are value errors. An integer too large for 64 bits is a value
  // error too, whatever the range.
  bool integer(uint32_t i, int64_t lo, int64_t hi, const char* kind, int64_t& v) {
    const JNode& x = n(i);
    if (x.type != JType::Number || !x.integer) return type_err(i, kind);
    if (!x.int_ok || x.ival < lo || x.ival > hi) return value_err(i, kind);
    v = x.ival;
    return true;
  }
  bool i32(uint32_t i, int32_t& o) {
    int64_t v;
    if (!integer(i, INT32_MIN, INT32_MAX, kI32, v)) return false;
    // The range was checked in 64 bits, so this cast loses nothing; the same holds for u32 and u8.
    o = int32_t(v);
    return true;
  }
  bool u32(uint32_t i, uint32_t& o) {
    int64_t v;
    if (!integer(i, 0, UINT32_MAX, kU32, v)) return false;
    o = uint32_t(v);
    return true;
  }
  bool u8(uint32_t i, uint8_t& o) {
    int64_t v;
    if (!integer(i, 0, 255, kU8, v)) return false;
    o = uint8_t(v);
    return true;
  }

  // Reads an array by calling elem(node, slot) for each child in order. The first failing element
  // ends the list.
  template <class T, class F>
  bool list(uint32_t i, std::vector<T>& out, F&& elem) {
    if (n(i).type != JType::Array) return type_err(i, kList);
    out.clear();
    // The parser has counted the children, so one allocation is enough.
    out.reserve(n(i).count);
    for (uint32_t c = n(i).first; c != kNoNode; c = n(c).next) {
      // The element starts with its defaults and is read in place, so keys left out of a record
      // keep the default values.
      out.emplace_back();
      if (!elem(c, out.back())) return false;
    }
    return true;
  }

  // Reads an array of exactly two values, each with its own reader. An array such as [1,2,3] is a
  // length error, not a type error.
  template <class A, class B, class FA, class FB>
  bool pair(uint32_t i, std::pair<A, B>& out, FA&& fa, FB&& fb) {
    if (n(i).type != JType::Array) return type_err(i, kPair);
    if (n(i).count != 2) {
      err = "length error: found an array of " + decimal(n(i).count) + ", expected a pair of 2";
      return false;
    }
    uint32_t a = n(i).first;
    // The count was checked above, so the first child has a next one to follow.
    return fa(a, out.first) && fb(n(a).next, out.second);
  }

  // Walks an object's members; names lists the record's keys in declaration
  // order, `seen` gets one bit per key met.
  template <size_t N, class F>
  bool fields(uint32_t obj, const char* const (&names)[N], uint64_t& seen, F&& on) {
    // seen has one bit per name. The longest table, that of zone, uses 37 of them.
    static_assert(N <= 64);
    if (n(obj).type != JType::Object) return type_err(obj, kObject);
    for (uint32_t c = n(obj).first; c != kNoNode; c = n(c).next) {
      std::string_view k = n(c).key;
      int f = -1;
      for (size_t j = 0; j < N; j++) {
        if (k == names[j]) {
          f = int(j);
          break;
        }
      }
      // Unknown keys are skipped without an error, even when repeated. The root's "type" gets past
      // the message tables in this way, as it is in none of them.
      if (f < 0) continue;
      // Checked before the value is read, so a repeated key is refused and does not overwrite the
      // first one.
      if (seen & (uint64_t(1) << f)) {
        err = "duplicate field \"" + std::string(k) + "\"";
        return false;
      }
      seen |= uint64_t(1) << f;
      if (!on(f, c)) return false;
    }
    return true;
  }

  // The first absent required key in declaration order.
  template <size_t N>
  bool required(uint64_t seen, const char* const (&names)[N], std::initializer_list<int> req) {
    // The list holds positions in names, and its order decides which absent key is reported when
    // several are.
    for (int f : req) {
      if (!(seen & (uint64_t(1) << f))) return missing(names[f]);
    }
    return true;
  }

  // A record: its fields read by `on`, then its required keys checked.
  template <size_t N, class F>
  bool record(uint32_t i, const char* const (&names)[N], std::initializer_list<int> req, F&& on) {
    uint64_t seen = 0;
    // The required keys are checked only after all members were read, so a bad value or a
    // duplicate is reported in preference to a missing key.
    return fields(i, names, seen, on) && required(seen, names, req);
  }

  // Reads a number array in either of two forms: {"$bin": 2} refers to an attachment by index, [0,
  // 1.5] carries the values in place. is_ref tells which one was met.
  bool nums(uint32_t i, const char* field, Nums& o) {
    const JNode& v = n(i);
    if (v.type == JType::Object) {
      int count = 0;
      uint32_t idx = kNoNode;
      for (uint32_t c = v.first; c != kNoNode; c = n(c).next) {
        // Other keys beside "$bin" are ignored, but two of them make the count 2 and the object is
        // refused.
        if (n(c).key == "$bin") {
          count++;
          idx = c;
        }
      }
      // The test of the raw text refuses "-0", whose value 0 would pass, and negative integers too
      // large for 64 bits, for which ival is not set.
      if (count == 1 && n(idx).type == JType::Number && n(idx).integer &&
          (!n(idx).int_ok || n(idx).ival >= 0) && d.raw(idx)[0] != '-') {
        o.is_ref = true;
        // An index too large for a signed 64-bit integer becomes the largest value. The index is
        // not compared with the attachments here.
        o.ref = n(idx).int_ok ? uint64_t(n(idx).ival) : UINT64_MAX;
        return true;
      }
    } else if (v.type == JType::Array) {
      o.is_ref = false;
      o.vals.clear();
      o.vals.reserve(v.count);
      bool ok = true;
      for (uint32_t c = v.first; c != kNoNode; c = n(c).next) {
        // A single element that is not a number refuses the whole array, with the general error
        // below.
        if (n(c).type != JType::Number) {
          ok = false;
          break;
        }
        o.vals.push_back(n(c).num);
      }
      if (ok) return true;
    }
    // The same text serves both forms, so the field name is what tells the sender which array was
    // wrong.
    err = std::string("number array error in \"") + field +
          "\": expected {\"$bin\": index} or an array of numbers";
    return false;
  }

  // Reads a value that may be null. Null empties the optional, and an absent key does not get
  // here, so it leaves the optional as it was.
  template <class T, class F>
  bool opt(uint32_t i, std::optional<T>& o, F&& read) {
    if (n(i).type == JType::Null) {
      o.reset();
      return true;
    }
    // Read into a local first, so a failed read does not leave a half-filled value in o.
    T v{};
    if (!read(i, v)) return false;
    o = std::move(v);
    return true;
  }

  // ---- records ----

  bool mod_info(uint32_t i, ModInfo& o) {
    // As in all the records below, the position in this table is the field number f used in the
    // switch, and the braces passed to record list the required ones, here name and id. The other
    // keys keep their defaults from the struct when absent.
    static const char* const names[] = {"name", "id", "enable", "reset", "meter"};
    return record(i, names, {0, 1}, [&](int f, uint32_t c) {
      switch (f) {
        case 0: return str(c, o.name);
        case 1: return u32(c, o.id);
        case 2: return boolean(c, o.enable);
        case 3: return boolean(c, o.reset);
        default: return boolean(c, o.meter);
      }
    });
  }

  bool dev(uint32_t i, DevMsg& o) {
    static const char* const names[] = {"id", "kind", "mod", "enabled", "params"};
    return record(i, names, {0, 1}, [&](int f, uint32_t c) {
      switch (f) {
        case 0: return str(c, o.id);
        case 1: return u32(c, o.kind);
        case 2: return str(c, o.mod);
        case 3: return boolean(c, o.enabled);
        default:
          // A list of pairs of index and value, such as [[0, 0.5], [3, 1]].
          return list(c, o.params, [&](uint32_t e, std::pair<uint32_t, float>& p) {
            return pair(
                e, p, [&](uint32_t x, uint32_t& v) { return u32(x, v); },
                [&](uint32_t x, float& v) { return f32(x, v); });
          });
      }
    });
  }

  bool send(uint32_t i, SendMsg& o) {
    static const char* const names[] = {"id", "to", "tap", "gain"};
    // Only "to" is required, which is position 1 and not the first key.
    return record(i, names, {1}, [&](int f, uint32_t c) {
      switch (f) {
        case 0: return str(c, o.id);
        case 1: return str(c, o.to);
        case 2: return str(c, o.tap);
        default: return f64(c, o.gain);
      }
    });
  }

  bool layer(uint32_t i, LayerMsg& o) {
    static const char* const names[] = {"program", "drums", "gainDb", "keyLow", "keyHigh",
                                        "transpose", "off", "sf", "hosted"};
    auto rd_i32 = [&](uint32_t x, int32_t& v) { return i32(x, v); };
    // No key is required, so {} is a valid layer made up of defaults.
    return record(i, names, {}, [&](int f, uint32_t c) {
      switch (f) {
        case 0: return i32(c, o.program);
        case 1: return boolean(c, o.drums);
        // The two key limits may be null, which leaves them unset; the other fields refuse null
        // with a type error.
        case 2: return f64(c, o.gainDb);
        case 3: return opt(c, o.keyLow, rd_i32);
        case 4: return opt(c, o.keyHigh, rd_i32);
        case 5: return i32(c, o.transpose);
        case 6: return boolean(c, o.off);
        case 7: return str(c, o.sf);
        default: return str(c, o.hosted);
      }
    });
  }

  // The six keys a track and a load message's track both begin with.
  template <class T>
  bool track_head(int f, uint32_t c, T& o) {
    // Works only because both name tables start with the same six keys in the same order. Callers
    // must pass f below 6, since anything else would be read as audible.
    switch (f) {
      case 0: return str(c, o.id);
      case 1: return str(c, o.role);
      case 2: return i32(c, o.program);
      case 3: return f64(c, o.volume);
      case 4: return f64(c, o.pan);
      default: return boolean(c, o.audible);
    }
  }

  bool track(uint32_t i, TrackMsg& o) {
    static const char* const names[] = {"id",    "role",  "program", "volume", "pan",    "audible",
                                        "chain", "bus",   "output",  "sends",  "layers", "bendRange"};
    return record(i, names, {0}, [&](int f, uint32_t c) {
      // The shared keys are handled first, so the switch below starts at 6.
      if (f < 6) return track_head(f, c, o);
      switch (f) {
        case 6: return list(c, o.chain, [&](uint32_t e, DevMsg& d) { return dev(e, d); });
        case 7: return boolean(c, o.bus);
        case 8: return str(c, o.output);
        case 9: return list(c, o.sends, [&](uint32_t e, SendMsg& s) { return send(e, s); });
        case 10:
          // Null or an absent key leaves layers unset, while [] sets it to an empty list; the two
          // can be told apart afterwards.
          return opt(c, o.layers, [&](uint32_t x, std::vector<LayerMsg>& v) {
            return list(x, v, [&](uint32_t e, LayerMsg& l) { return layer(e, l); });
          });
        default: return i32(c, o.bendRange);
      }
    });
  }

  bool song(uint32_t i, Song& o) {
    static const char* const names[] = {"bpm", "tonic", "scale"};
    return record(i, names, {}, [&](int f, uint32_t c) {
      switch (f) {
        case 0: return f64(c, o.bpm);
        case 1: return u32(c, o.tonic);
        default: return u32(c, o.scale);
      }
    });
  }

  bool audio(uint32_t i, AudioMsg& o) {
    static const char* const names[] = {"asset", "start", "dur", "offset", "gain", "pitch"};
    // An audio clip must say what to play, from when and for how long; offset, gain and pitch may
    // be left out.
    return record(i, names, {0, 1, 2}, [&](int f, uint32_t c) {
      switch (f) {
        case 0: return str(c, o.asset);
        case 1: return f64(c, o.start);
        case 2: return f64(c, o.dur);
        case 3: return f64(c, o.offset);
        case 4: return f64(c, o.gain);
        default: return f64(c, o.pitch);
      }
    });
  }

  bool autolane(uint32_t i, AutoMsg& o) {
    static const char* const names[] = {"k", "dev", "idx", "step", "pts"};
    // The lane's k and its points are required. The device, index and step flag have defaults, as
    // not all lanes need to name a device.
    return record(i, names, {0, 4}, [&](int f, uint32_t c) {
      switch (f) {
        case 0: return u8(c, o.k);
        case 1: return str(c, o.dev);
        case 2: return u32(c, o.idx);
        case 3: return boolean(c, o.step);
        default: return nums(c, "pts", o.pts);
      }
    });
  }

  bool load_track(uint32_t i, LoadTrack& o) {
    static const char* const names[] = {"id",    "role",  "program", "volume", "pan",  "audible",
                                        "notes", "pedal", "bends",   "audio",  "auto"};
    return record(i, names, {0}, [&](int f, uint32_t c) {
      if (f < 6) return track_head(f, c, o);
      switch (f) {
        // The three arrays may come as attachments or in place, and the field name is passed along
        // for the error text.
        case 6: return nums(c, "notes", o.notes);
        case 7: return nums(c, "pedal", o.pedal);
        case 8: return nums(c, "bends", o.bends);
        case 9: return list(c, o.audio, [&](uint32_t e, AudioMsg& a) { return audio(e, a); });
        default: return list(c, o.autos, [&](uint32_t e, AutoMsg& a) { return autolane(e, a); });
      }
    });
  }

  bool span(uint32_t i, Span& o) {
    static const char* const names[] = {"start", "end"};
    // Both ends are required, but their order is not checked here. EngineCore::handle treats a
    // span whose start is not below its end as no loop.
    return record(i, names, {0, 1}, [&](int f, uint32_t c) { return f64(c, f == 0 ? o.start : o.end); });
  }

  bool zone(uint32_t i, Zone& z) {
    static const char* const names[] = {
        "id",        "keyLo",     "keyHi",     "velLo",     "velHi",   "root",      "tune",
        "scaleTune", "loop",      "start",     "end",       "loopStart", "loopEnd", "attenDb",
        "pan",       "delay",     "attack",    "hold",      "decay",   "sustainDb", "release",
        "keyToHold", "keyToDecay", "filterHz", "filterQdB", "exclusive", "offBy",   "velFlat",
        "oneShot",   "onRelease", "rtDecay",   "seqLen",    "seqPos",  "randLo",    "randHi",
        "pedalLo",   "pedalHi"};
    // Entry k here belongs to entry k of int_fields, which holds the key's position in names:
    // "loop" is at 8, found at int_fields[2], and goes to ints[2]. A new key in the middle of
    // names shifts the numbers in both field tables.
    int32_t* ints[] = {&z.keyLo, &z.keyHi, &z.loop, &z.exclusive, &z.offBy,
                       &z.seqLen, &z.seqPos, &z.pedalLo, &z.pedalHi};
    const int int_fields[] = {1, 2, 8, 25, 26, 31, 32, 35, 36};
    // Paired with num_fields in the same way: "velFlat" is at 27, found at num_fields[21], and
    // goes to nums_[21].
    double* nums_[] = {&z.velLo,     &z.velHi,   &z.root,      &z.tune,      &z.scaleTune, &z.start,
                       &z.end,       &z.loopStart, &z.loopEnd, &z.attenDb,   &z.pan,       &z.delay,
                       &z.attack,    &z.hold,    &z.decay,     &z.sustainDb, &z.release,   &z.keyToHold,
                       &z.keyToDecay, &z.filterHz, &z.filterQdB, &z.velFlat, &z.rtDecay,   &z.randLo,
                       &z.randHi};
    const int num_fields[] = {3,  4,  5,  6,  7,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 27, 30, 33, 34};
    return record(i, names, {}, [&](int f, uint32_t c) {
      // The string and the two booleans fit neither table, so they are picked out by position
      // first.
      if (f == 0) return str(c, z.id);
      if (f == 28) return boolean(c, z.oneShot);
      if (f == 29) return boolean(c, z.onRelease);
      for (size_t k = 0; k < sizeof int_fields / sizeof int_fields[0]; k++)
        if (int_fields[k] == f) return i32(c, *ints[k]);
      for (size_t k = 0; k < sizeof num_fields / sizeof num_fields[0]; k++)
        if (num_fields[k] == f) return f64(c, *nums_[k]);
      // The tests and the two tables cover all 37 names. A name added without an entry would end
      // up here, and its value would be ignored without an error.
      return true;
    });
  }

  // ---- message kinds (fields of the root object, "type" excluded) ----

  // Reads message kind M into out: `on(m, field, node)` reads one field.
  template <class M, size_t N, class F>
  bool message(Msg& out, const char* const (&names)[N], std::initializer_list<int> req, F&& on) {
    // Starts from the defaults of the struct, and out is assigned only when all went well, so a
    // refused message leaves it untouched.
    M m{};
    // Node 0 is the root object, which read_msg has checked to be one.
    if (!record(0, names, req, [&](int f, uint32_t c) { return on(m, f, c); })) return false;
    out = std::move(m);
    return true;
  }

  // The cases use kMsgKind and not plain numbers, so they follow the kinds if the order changes.
  // The small readers above the switch are shared by kinds that need one as a callback.
  bool read(size_t kind, Msg& out) {
    auto rd_str = [&](uint32_t c, std::string& v) { return str(c, v); };
    auto rd_f64 = [&](uint32_t c, double& v) { return f64(c, v); };
    auto rd_span = [&](uint32_t c, Span& v) { return span(c, v); };
    switch (kind) {
      case kMsgKind<msg::Modules>: {
        static const char* const names[] = {"list", "meterKinds", "replace"};
        // No key is required; a message without a list still reaches handle_modules and can change
        // the meter kinds.
        return message<msg::Modules>(out, names, {}, [&](msg::Modules& m, int f, uint32_t c) {
          if (f == 0) return list(c, m.list, [&](uint32_t e, ModInfo& x) { return mod_info(e, x); });
          if (f == 1) return list(c, m.meterKinds, rd_str);
          return boolean(c, m.replace);
        });
      }
      case kMsgKind<msg::Tracks>: {
        static const char* const names[] = {"tracks", "master", "song"};
        return message<msg::Tracks>(out, names, {0}, [&](msg::Tracks& m, int f, uint32_t c) {
          if (f == 0) return list(c, m.tracks, [&](uint32_t e, TrackMsg& x) { return track(e, x); });
          if (f == 1) return list(c, m.master, [&](uint32_t e, DevMsg& x) { return dev(e, x); });
          // A null or absent song leaves the optional unset, which differs from {}, a song made up
          // of defaults.
          return opt(c, m.song, [&](uint32_t x, Song& s) { return song(x, s); });
        });
      }
      case kMsgKind<msg::Load>: {
        static const char* const names[] = {"tracks", "clicks", "masterAuto", "keys"};
        // Only the tracks are required. Clicks may come as an attachment, but the keys must be
        // written in place as a list of numbers.
        return message<msg::Load>(out, names, {0}, [&](msg::Load& m, int f, uint32_t c) {
          if (f == 0) return list(c, m.tracks, [&](uint32_t e, LoadTrack& x) { return load_track(e, x); });
          if (f == 1) return nums(c, "clicks", m.clicks);
          if (f == 2) return list(c, m.masterAuto, [&](uint32_t e, AutoMsg& x) { return autolane(e, x); });
          return list(c, m.keys, rd_f64);
        });
      }
      case kMsgKind<msg::Param>: {
        static const char* const names[] = {"id", "idx", "value"};
        return message<msg::Param>(out, names, {0, 1, 2}, [&](msg::Param& m, int f, uint32_t c) {
          if (f == 0) return str(c, m.id);
          if (f == 1) return u32(c, m.idx);
          return f32(c, m.value);
        });
      }
      case kMsgKind<msg::Enable>: {
        static const char* const names[] = {"id", "on"};
        return message<msg::Enable>(out, names, {0, 1}, [&](msg::Enable& m, int f, uint32_t c) {
          return f == 0 ? str(c, m.id) : boolean(c, m.on);
        });
      }
      case kMsgKind<msg::Asset>: {
        static const char* const names[] = {"id", "chans"};
        return message<msg::Asset>(out, names, {0, 1}, [&](msg::Asset& m, int f, uint32_t c) {
          if (f == 0) return str(c, m.id);
          // Each channel is a number array of its own, so an asset may mix attachments and arrays
          // in place. Errors name "chans" without saying which channel.
          return list(c, m.chans, [&](uint32_t e, Nums& x) { return nums(e, "chans", x); });
        });
      }
      case kMsgKind<msg::SfPreset>: {
        static const char* const names[] = {"key", "zones"};
        return message<msg::SfPreset>(out, names, {0, 1}, [&](msg::SfPreset& m, int f, uint32_t c) {
          if (f == 0) return str(c, m.key);
          return list(c, m.zones, [&](uint32_t e, Zone& z) { return zone(e, z); });
        });
      }
      case kMsgKind<msg::SfSample>: {
        static const char* const names[] = {"id", "data", "rate", "scale"};
        // The scale may be left out and keeps its default; id, data and rate may not.
        return message<msg::SfSample>(out, names, {0, 1, 2}, [&](msg::SfSample& m, int f, uint32_t c) {
          if (f == 0) return str(c, m.id);
          if (f == 1) return nums(c, "data", m.data);
          return f64(c, f == 2 ? m.rate : m.scale);
        });
      }
      case kMsgKind<msg::Capture>: {
        static const char* const names[] = {"on"};
        return message<msg::Capture>(out, names, {0}, [&](msg::Capture& m, int, uint32_t c) { return boolean(c, m.on); });
      }
      case kMsgKind<msg::Metronome>: {
        static const char* const names[] = {"on"};
        return message<msg::Metronome>(out, names, {0},
                                       [&](msg::Metronome& m, int, uint32_t c) { return boolean(c, m.on); });
      }
      // These two kinds carry no fields, so other members of the object are not looked at.
      case kMsgKind<msg::Recycle>: out = msg::Recycle{}; return true;
      case kMsgKind<msg::Stop>: out = msg::Stop{}; return true;
      case kMsgKind<msg::Play>: {
        static const char* const names[] = {"fromSec", "seekSec", "loop", "metronome"};
        // Only fromSec is required. Without seekSec, or with null, the engine seeks to fromSec;
        // without a loop it plays straight on.
        return message<msg::Play>(out, names, {0}, [&](msg::Play& m, int f, uint32_t c) {
          if (f == 0) return f64(c, m.fromSec);
          if (f == 1) return opt(c, m.seekSec, rd_f64);
          if (f == 2) return opt(c, m.loop, rd_span);
          return boolean(c, m.metronome);
        });
      }
      case kMsgKind<msg::Bounce>: {
        static const char* const names[] = {"fromSec", "toSec", "tail"};
        // The tail may be left out and keeps its default. Negative lengths are not refused here,
        // as the engine clamps them to 0.
        return message<msg::Bounce>(out, names, {0, 1}, [&](msg::Bounce& m, int f, uint32_t c) {
          return f64(c, f == 0 ? m.fromSec : f == 1 ? m.toSec : m.tail);
        });
      }
      case kMsgKind<msg::Mix>: {
        static const char* const names[] = {"id", "volume", "pan", "audible"};
        // All four are required because the engine sets volume, pan and audible together; a
        // message cannot change just one of them.
        return message<msg::Mix>(out, names, {0, 1, 2, 3}, [&](msg::Mix& m, int f, uint32_t c) {
          if (f == 0) return str(c, m.id);
          if (f == 3) return boolean(c, m.audible);
          return f64(c, f == 1 ? m.volume : m.pan);
        });
      }
      case kMsgKind<msg::SetLoop>: {
        static const char* const names[] = {"loop"};
        // Null and an absent loop both leave the optional unset, which the engine takes as turning
        // the loop off.
        return message<msg::SetLoop>(out, names, {}, [&](msg::SetLoop& m, int, uint32_t c) { return opt(c, m.loop, rd_span); });
      }
      case kMsgKind<msg::Live>: {
        static const char* const names[] = {"trackId", "pitch", "vel"};
        // The track, pitch and velocity are all required, while liveOff below names only a pitch
        // and no track.
        return message<msg::Live>(out, names, {0, 1, 2}, [&](msg::Live& m, int f, uint32_t c) {
          if (f == 0) return str(c, m.trackId);
          if (f == 1) return i32(c, m.pitch);
          return f64(c, m.vel);
        });
      }
      case kMsgKind<msg::LiveOff>: {
        static const char* const names[] = {"pitch"};
        return message<msg::LiveOff>(out, names, {0}, [&](msg::LiveOff& m, int, uint32_t c) { return i32(c, m.pitch); });
      }
      case kMsgKind<msg::LivePedal>: {
        static const char* const names[] = {"down"};
        return message<msg::LivePedal>(out, names, {0},
                                       [&](msg::LivePedal& m, int, uint32_t c) { return boolean(c, m.down); });
      }
      case kMsgKind<msg::MidiButtons>: {
        static const char* const names[] = {"notes"};
        return message<msg::MidiButtons>(out, names, {0}, [&](msg::MidiButtons& m, int, uint32_t c) {
          // Pairs of small integers, such as [[60, 1]]. A 256 in either place is a value error,
          // because both are read as 8-bit.
          return list(c, m.notes, [&](uint32_t e, std::pair<uint8_t, uint8_t>& p) {
            auto rd = [&](uint32_t x, uint8_t& v) { return u8(x, v); };
            return pair(e, p, rd, rd);
          });
        });
      }
      case kMsgKind<msg::LiveBend>: {
        static const char* const names[] = {"value"};
        return message<msg::LiveBend>(out, names, {0}, [&](msg::LiveBend& m, int, uint32_t c) { return f64(c, m.value); });
      }
      case kMsgKind<msg::Arm>: {
        static const char* const names[] = {"trackId"};
        // The trackId may be left out, and then keeps its default; null is refused, since a plain
        // string is expected.
        return message<msg::Arm>(out, names, {}, [&](msg::Arm& m, int, uint32_t c) { return str(c, m.trackId); });
      }
      default: {
        // Preview is read by the default case, so it must be the last kind. A kind added after it
        // breaks the build here and is not mistaken for a preview.
        static_assert(kMsgKind<msg::Preview> == kMsgKinds - 1);
        static const char* const names[] = {"program", "drums", "notes", "sf"};
        return message<msg::Preview>(out, names, {2}, [&](msg::Preview& m, int f, uint32_t c) {
          if (f == 0) return i32(c, m.program);
          if (f == 1) return boolean(c, m.drums);
          if (f == 3) return str(c, m.sf);
          // Notes, at position 2, are the fallthrough, so "sf" at 3 is tested before them. Each
          // note pairs a whole number with a float, as in [60, 0.5].
          return list(c, m.notes, [&](uint32_t e, std::pair<int32_t, double>& p) {
            return pair(
                e, p, [&](uint32_t x, int32_t& v) { return i32(x, v); }, rd_f64);
          });
        });
      }
    }
  }
};

}  // namespace

// Goes from text to message in three steps: parse, find the kind, read the fields. Any failure
// returns false with err set and leaves out as it was. The document is local, which works because
// the readers copy what they keep.
bool read_msg(std::string_view text, Msg& out, std::string& err) {
  JsonDoc doc;
  if (!parse_json(text, doc, err)) return false;
  R r{doc, err};
  if (doc[0].type != JType::Object) return r.type_err(0, "an object (the message)");
  int kind = -1;
  bool have_type = false;
  // "type" may stand anywhere among the members. The loop goes on after finding it so that a
  // second one is noticed.
  for (uint32_t c = doc[0].first; c != kNoNode; c = doc[c].next) {
    if (doc[c].key != "type") continue;
    if (have_type) {
      err = "duplicate field \"type\"";
      return false;
    }
    have_type = true;
    if (doc[c].type != JType::String) return r.type_err(c, "a string (the message kind)");
    for (int k = 0; k < kMsgKinds; k++) {
      if (doc[c].str == kMsgNames[k]) kind = k;
    }
    if (kind < 0) {
      // Cut to 64 bytes as in found, since the kind is quoted back in the error.
      std::string s(doc[c].str.substr(0, 64));
      if (doc[c].str.size() > 64) s += "...";
      err = "unknown kind \"" + s + "\", expected one of";
      // Lists all the known names, the first after a space and the others after a comma.
      for (int k = 0; k < kMsgKinds; k++) err += std::string(k ? ", " : " ") + kMsgNames[k];
      return false;
    }
  }
  if (!have_type) return r.missing("type");
  // kind is valid at this point: an unknown name returned inside the loop, and an absent type, as
  // in {}, on the line above.
  return r.read(size_t(kind), out);
}

}  // namespace marbulon::engine
