/*
 * Exercises read_msg from the outside: a text goes in, and the tests look at the result, the
 * variant index, the fields or the error string. Two tables fix which texts are accepted, with
 * their kind number, and which are refused, with the full wording of the error, so rewording an
 * error or reordering Msg makes them fail. Further tests cover defaults and exact number
 * conversion, then random edits and extreme nesting. Both tables share one helper that builds
 * texts on either side of the nesting limit.
 */
#include "engine/src/lib/msg.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dsp/alloc_count_for_test.h"

namespace marbulon::engine {
namespace {

// Builds a text nested exactly as deep as asked: nest(3) gives {"type":"stop","x":[[]]}. The
// prefix takes 19 bytes, so level n opens at byte 17 + n, which puts level 128 at byte 145, the
// offset the error table expects. The arrays sit under a key that the stop message does not use,
// so skipped values count towards the limit too.
std::string nest(int levels) {
  // The message object is the first level.
  std::string s = "{\"type\":\"stop\",\"x\":";
  for (int i = 1; i < levels; i++) s += "[";
  for (int i = 1; i < levels; i++) s += "]";
  return s + "}";
}

struct Good {
  std::string text;
  // Written as a plain number and not through kMsgKind, which would follow a reordering of Msg and
  // hide it.
  int kind;
};

TEST(ReadMsg, GoodMessagesReadIntoTheirKind) {
  const Good cases[] = {
      {R"({"type":"stop"})", 11},
      {R"({"type":"recycle","buf":3})", 9},
      {R"({"fromSec":1,"type":"play"})", 10},
      {R"({"type":"play","fromSec":1,"loop":null,"seekSec":null})", 10},
      {R"({"type":"setLoop"})", 14},
      {R"({"type":"bounce","fromSec":1,"toSec":2})", 12},
      {R"({"type":"arm"})", 21},
      {R"({"type":"preview","notes":[]})", 22},
      {R"({"type":"mix","id":"a","volume":1,"pan":0,"audible":true})", 13},
      {"{\"type\":\"stop\"} \n\t\r ", 11},
      {" \n{\"type\":\"modules\"}", 0},
      {R"({"type":"tracks","tracks":[{"id":"a"}]})", 1},
      {R"({"type":"load","tracks":[{"id":"a","notes":{"$bin":0,"kind":1}}],"keys":[0,1,2]})", 2},
      {R"({"type":"param","id":"d","idx":4294967295,"value":1e3})", 3},
      {R"({"type":"sfSample","id":"gm#1","data":[1,2],"rate":44100})", 7},
      {R"({"type":"midiButtons","notes":[[144,60],[176,255]]})", 19},
      {R"({"type":"live","trackId":"a","pitch":-2147483648,"vel":100})", 16},
      {R"({"type":"sfPreset","key":"gm:0:0","zones":[{"sample":3,"id":"gm#3","root":60.5,"end":-1}]})", 6},
      {R"({"type":"st\u006fp"})", 11},
      {nest(127), 11},
  };
  for (const auto& c : cases) {
    Msg m;
    std::string err;
    // Ends the test on a failed read, because the index would then say nothing: a new Msg already
    // holds its first alternative, msg::Modules, with index 0.
    ASSERT_TRUE(read_msg(c.text, m, err)) << c.text << " -> " << err;
    EXPECT_EQ(int(m.index()), c.kind) << c.text;
  }
}

struct Bad {
  std::string text;
  // Compared as a whole, without the "bad message: " prefix, which read_msg leaves out.
  std::string err;
};

// The rows separate two kinds of number failure. A number written with a fraction or exponent is a
// type error for an integer field, even 6e1, which equals 60. A whole number outside the range is
// a value error, such as 2147483648, one above the 32-bit maximum. The number is quoted as it
// stood in the text, so 1.0 stays 1.0.
TEST(ReadMsg, BadMessagesGiveTheReaderError) {
  // The names follow the order of the alternatives in Msg, and the unknown-kind error lists them
  // all, so a new kind has to be added here as well.
  const std::string kinds =
      "modules, tracks, load, param, enable, asset, sfPreset, sfSample, capture, recycle, play, stop, "
      "bounce, mix, setLoop, metronome, live, liveOff, livePedal, midiButtons, liveBend, arm, preview";
  // Number arrays fail with this one text whatever the cause, be it a negative or fractional
  // index, a null or a bad element. Even a repeated "$bin" gives it instead of the duplicate field
  // error.
  const std::string nums = "expected {\"$bin\": index} or an array of numbers";
  const Bad cases[] = {
      {"{}", "missing field \"type\""},
      {"[1]", "type error: found an array, expected an object (the message)"},
      {"5", "type error: found number 5, expected an object (the message)"},
      {"\"x\"", "type error: found string \"x\", expected an object (the message)"},
      {"null", "type error: found null, expected an object (the message)"},
      {"", "malformed JSON at byte 0"},
      {R"({"type":"stop")", "malformed JSON at byte 14"},
      {R"({"type":"stop",})", "malformed JSON at byte 15"},
      {R"({"type":"st\qp"})", "malformed JSON at byte 12"},
      {R"({"type":"\ud800"})", "malformed JSON at byte 15"},
      {R"({"type":01})", "malformed JSON at byte 9"},
      {R"({"stop":1})", "missing field \"type\""},
      {R"({"type":"Stop"})", "unknown kind \"Stop\", expected one of " + kinds},
      {R"({"type":5})", "type error: found number 5, expected a string (the message kind)"},
      {R"({"type":"stop","type":"stop"})", "duplicate field \"type\""},
      {R"({"type":"stop"} {"type":"stop"})", "trailing text at byte 16"},
      {R"({"type":"play"})", "missing field \"fromSec\""},
      {R"({"type":"live","trackId":"a","pitch":60.5,"vel":1})",
       "type error: found number 60.5, expected a 32-bit integer"},
      {R"({"type":"live","trackId":"a","pitch":6e1,"vel":1})",
       "type error: found number 6e1, expected a 32-bit integer"},
      {R"({"type":"live","trackId":"a","pitch":2147483648,"vel":1})",
       "value error: found number 2147483648, expected a 32-bit integer"},
      {R"({"type":"param","id":"a","idx":-1,"value":1})",
       "value error: found number -1, expected a 32-bit unsigned integer"},
      {R"({"type":"param","id":"a","idx":99999999999999999999999,"value":1})",
       "value error: found number 99999999999999999999999, expected a 32-bit unsigned integer"},
      {R"({"type":"mix","id":"a","volume":1,"pan":0})", "missing field \"audible\""},
      {R"({"type":"mix","id":"a","volume":"1","pan":0,"audible":true})",
       "type error: found string \"1\", expected a 64-bit float"},
      {R"({"type":"enable","id":"a","on":1})", "type error: found number 1, expected a boolean"},
      {R"({"type":"enable","id":null,"on":true})", "type error: found null, expected a string"},
      {R"({"type":"param","id":"a","id":"a","idx":1,"value":1})", "duplicate field \"id\""},
      {R"({"type":"midiButtons","notes":[[144,60,1]]})",
       "length error: found an array of 3, expected a pair of 2"},
      {R"({"type":"midiButtons","notes":[[144,256]]})",
       "value error: found number 256, expected an 8-bit unsigned integer"},
      {R"({"type":"midiButtons","notes":[144]})", "type error: found number 144, expected a pair"},
      {R"({"type":"load","tracks":[],"keys":{"$bin":0}})", "type error: found an object, expected a list"},
      {R"({"type":"tracks"})", "missing field \"tracks\""},
      {R"({"type":"tracks","tracks":[{"id":"a","program":1.0}]})",
       "type error: found number 1.0, expected a 32-bit integer"},
      {R"({"type":"tracks","tracks":[{"id":"a","layers":[{"keyLow":1.5}]}]})",
       "type error: found number 1.5, expected a 32-bit integer"},
      {R"({"type":"tracks","tracks":[],"master":[{"id":"d"}]})", "missing field \"kind\""},
      {R"({"type":"tracks","tracks":[],"master":[{}]})", "missing field \"id\""},
      {R"({"type":"tracks","tracks":[],"master":[{"id":"d","kind":-1}]})",
       "value error: found number -1, expected a 32-bit unsigned integer"},
      {R"({"type":"tracks","tracks":[],"master":[{"id":"d","kind":1,"enabled":1}]})",
       "type error: found number 1, expected a boolean"},
      {R"({"type":"tracks","tracks":[],"master":[{"id":"d","kind":1,"params":[[0,1],[2]]}]})",
       "length error: found an array of 1, expected a pair of 2"},
      {R"({"type":"tracks","tracks":[{"id":"a","sends":[{"id":"s"}]}]})", "missing field \"to\""},
      {R"({"type":"tracks","tracks":[{"id":"a","chain":null}]})", "type error: found null, expected a list"},
      {R"({"type":"tracks","tracks":[],"song":{"tonic":-1}})",
       "value error: found number -1, expected a 32-bit unsigned integer"},
      {R"({"type":"load","tracks":[],"masterAuto":[{"k":256,"pts":[]}]})",
       "value error: found number 256, expected an 8-bit unsigned integer"},
      {R"({"type":"load","tracks":[],"masterAuto":[{"k":0}]})", "missing field \"pts\""},
      {R"({"type":"load","tracks":[],"masterAuto":[{"pts":[]}]})", "missing field \"k\""},
      {R"({"type":"setLoop","loop":{"end":2}})", "missing field \"start\""},
      {R"({"type":"setLoop","loop":{"start":null,"end":2}})", "type error: found null, expected a 64-bit float"},
      {R"({"type":"load","tracks":[{"id":"a","audio":[{"start":0}]}]})", "missing field \"asset\""},
      {R"({"type":"load","tracks":[{"id":"a","notes":{"$bin":-1}}]})", "number array error in \"notes\": " + nums},
      {R"({"type":"load","tracks":[{"id":"a","pedal":{"$bin":1.5}}]})", "number array error in \"pedal\": " + nums},
      {R"({"type":"load","tracks":[{"id":"a","bends":"x"}]})", "number array error in \"bends\": " + nums},
      {R"({"type":"load","tracks":[],"clicks":null})", "number array error in \"clicks\": " + nums},
      {R"({"type":"load","tracks":[],"clicks":[1,"a"]})", "number array error in \"clicks\": " + nums},
      {R"({"type":"load","tracks":[],"clicks":{"$bin":0,"$bin":1}})", "number array error in \"clicks\": " + nums},
      {R"({"type":"asset","id":"a","chans":[{"x":1}]})", "number array error in \"chans\": " + nums},
      {R"({"type":"sfPreset","key":"k","zones":[{"keyLo":60.5}]})",
       "type error: found number 60.5, expected a 32-bit integer"},
      {R"({"type":"sfPreset","key":"k","zones":[{"loop":"1"}]})",
       "type error: found string \"1\", expected a 32-bit integer"},
      {R"({"type":"sfPreset","key":"k","zones":[{"oneShot":0}]})", "type error: found number 0, expected a boolean"},
      {R"({"type":"sfPreset","key":"k","zones":[{"pan":0,"pan":0}]})", "duplicate field \"pan\""},
      {nest(128), "nesting deeper than 127 levels at byte 145"},
  };
  for (const auto& c : cases) {
    Msg m;
    std::string err;
    // EXPECT lets the loop go on, so one run reports all the rows that differ.
    EXPECT_FALSE(read_msg(c.text, m, err)) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
}

// One Msg is reused for all the reads, which also shows that a read replaces what was there
// before. References such as t, a and s point into it, so they may be used only until the next
// read.
TEST(ReadMsg, FieldValuesAndDefaults) {
  Msg m;
  std::string err;
  ASSERT_TRUE(read_msg(R"({"type":"tracks","tracks":[{"id":"a"},{"id":"b","layers":null},
      {"id":"c","layers":[]},{"id":"d","volume":1,"layers":[{"bank":3,"program":25}]}]})",
                       m, err))
      << err;
  // std::get throws if the variant holds another kind, so this line also checks the kind.
  auto& t = std::get<msg::Tracks>(m);
  // The size is asserted first, since indexing a shorter vector below would be undefined
  // behaviour.
  ASSERT_EQ(t.tracks.size(), 4u);
  const TrackMsg& a = t.tracks[0];
  EXPECT_EQ(a.role, "");
  EXPECT_EQ(a.program, 0);
  EXPECT_DOUBLE_EQ(a.volume, 0.8);
  EXPECT_TRUE(a.audible);
  EXPECT_FALSE(a.bus);
  EXPECT_EQ(a.output, "");
  EXPECT_FALSE(a.layers.has_value());
  EXPECT_EQ(a.bendRange, 0);
  // Track b sends null and reads like track a, which has no layers key; track c sends [] and gets
  // a list.
  EXPECT_FALSE(t.tracks[1].layers.has_value());
  ASSERT_TRUE(t.tracks[2].layers.has_value());
  EXPECT_TRUE(t.tracks[2].layers->empty());
  EXPECT_DOUBLE_EQ(t.tracks[3].volume, 1.0);
  ASSERT_EQ(t.tracks[3].layers->size(), 1u);
  // The layer's text has an unknown bank key before program, so this also shows that skipping a
  // key does not disturb the next one.
  EXPECT_EQ((*t.tracks[3].layers)[0].program, 25);
  EXPECT_FALSE((*t.tracks[3].layers)[0].keyLow.has_value());
  EXPECT_FALSE(t.song.has_value());

  ASSERT_TRUE(read_msg(R"({"type":"tracks","tracks":[],"song":{}})", m, err));
  auto& s = std::get<msg::Tracks>(m).song;
  // The song key is present but empty here, whereas the read above had no such key and left the
  // optional empty.
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(s->bpm, 120);

  ASSERT_TRUE(read_msg(R"({"type":"play","fromSec":1})", m, err));
  auto& p = std::get<msg::Play>(m);
  EXPECT_FALSE(p.seekSec.has_value());
  EXPECT_FALSE(p.loop.has_value());
  EXPECT_FALSE(p.metronome);

  ASSERT_TRUE(read_msg(R"({"type":"sfSample","id":"x","data":[],"rate":1})", m, err));
  EXPECT_DOUBLE_EQ(std::get<msg::SfSample>(m).scale, 1.0);

  ASSERT_TRUE(read_msg(R"({"type":"sfPreset","key":"k","zones":[{"sample":3,"id":"gm#3","root":60.5,
      "end":-1},{"pedalHi":63},{}]})",
                       m, err));
  auto& z = std::get<msg::SfPreset>(m).zones;
  EXPECT_EQ(z[0].id, "gm#3");
  EXPECT_DOUBLE_EQ(z[0].root, 60.5);
  // The negative end arrives unchanged; the reader does not clamp it to the start of the sample.
  EXPECT_DOUBLE_EQ(z[0].end, -1);
  EXPECT_EQ(z[0].pedalLo, 0);
  EXPECT_EQ(z[0].pedalHi, 127);
  EXPECT_EQ(z[1].pedalHi, 63);
  EXPECT_EQ(z[2].id, "");

  ASSERT_TRUE(read_msg(R"({"type":"load","tracks":[{"id":"a","notes":[3],"pedal":[3.0, -2.5e-1],
      "bends":{"$bin":4,"kind":1}}]})",
                       m, err));
  auto& lt = std::get<msg::Load>(m).tracks[0];
  // Number arrays come in two forms. Numbers in the text land in vals with is_ref false, while
  // {"$bin":4} sets is_ref and puts 4 in ref. The extra kind key beside it is accepted.
  EXPECT_FALSE(lt.notes.is_ref);
  EXPECT_EQ(lt.notes.vals, std::vector<double>{3});
  // Exact comparison works here because -2.5e-1 is -0.25, a power of two that a double holds
  // exactly.
  EXPECT_EQ(lt.pedal.vals, (std::vector<double>{3, -0.25}));
  EXPECT_TRUE(lt.bends.is_ref);
  EXPECT_EQ(lt.bends.ref, 4u);

  ASSERT_TRUE(read_msg(R"({"type":"param","id":"\"q\\\u00e9","idx":0,"value":0.1})", m, err));
  EXPECT_EQ(std::get<msg::Param>(m).id, "\"q\\\xc3\xa9");
  // The field is a float, so the expected value needs the f suffix: 0.1f widened to double is not
  // equal to 0.1.
  EXPECT_EQ(std::get<msg::Param>(m).value, 0.1f);
}

// Uses EXPECT_EQ because EXPECT_DOUBLE_EQ would let through a result a few units off in the last
// place. The rows include 12345678901234567890, which is above 2^53 and has to be rounded, and the
// largest finite double.
TEST(ReadMsg, NumbersReadExactly) {
  const std::pair<const char*, double> cases[] = {
      {"0.1", 0.1},     {"-2.5", -2.5},  {"1e-7", 1e-7},       {"12345678901234567890", 12345678901234567890.0},
      {"3.14159265358979", 3.14159265358979}, {"1E3", 1000}, {"-0.0", -0.0}, {"48000", 48000},
      {"0.000001", 1e-6}, {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (auto& [text, want] : cases) {
    Msg m;
    std::string err;
    std::string msg = std::string(R"({"type":"liveBend","value":)") + text + "}";
    ASSERT_TRUE(read_msg(msg, m, err)) << err;
    EXPECT_EQ(std::get<msg::LiveBend>(m).value, want) << text;
  }
}

// Mutated and truncated messages never crash the reader, and a flood of
// brackets stops at the nesting limit without deep recursion or a big heap.
TEST(ReadMsg, HostileTextIsRefusedSafely) {
  // The seeds nest several record types, so that random edits reach the readers of inner records
  // and not just the outer object.
  const std::string seeds[] = {
      R"({"type":"tracks","tracks":[{"id":"a","chain":[{"id":"d","kind":2,"params":[[0,1.5]]}],
          "layers":[{"sf":"gm:0:0","keyLow":10}],"sends":[{"to":"b","tap":"fader"}]}],"song":{"bpm":90}})",
      R"({"type":"load","tracks":[{"id":"a","notes":{"$bin":0},"audio":[{"asset":"x","start":0,"dur":1}],
          "auto":[{"k":2,"dev":"d","idx":1,"pts":{"$bin":1}}]}],"keys":[0,1,2,3,4,5]})",
      R"({"type":"sfPreset","key":"k","zones":[{"id":"gm#1","keyLo":0,"keyHi":127,"loop":1,"pedalHi":64}]})",
  };
  // A fixed seed makes the run repeatable, since the standard defines the output of mt19937
  // exactly.
  std::mt19937 rng(7);
  // Holds JSON punctuation, digits and the letters of true, false and null, so that many edits
  // stay close to valid JSON and get past the first few checks.
  const char alphabet[] = "{}[]\":,0123456789.-eEtrufalsn\\ ";
  int read_ok = 0;
  for (int iter = 0; iter < 20000; iter++) {
    std::string s = seeds[iter % 3];
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; e++) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        // sizeof counts the terminating zero, hence the - 1, which keeps that byte from being
        // picked.
        case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        // Up to three characters go; near the end erase simply removes what is left, as at is
        // always below the size.
        case 1: s.erase(at, 1 + rng() % 3); break;
        default: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
      // An empty string would make the next rng() % s.size() a division by zero.
      if (s.empty()) s = "{";
    }
    Msg m;
    std::string err;
    // An edit may leave the message valid, for instance by changing a letter inside an id, so
    // success is allowed. A refusal must come with a reason.
    if (read_msg(s, m, err)) read_ok++;
    else EXPECT_FALSE(err.empty());
  }
  EXPECT_LT(read_ok, 20000);

  std::string flood(2'000'000, '[');
  // Taken after the flood string is built, so that its own two million bytes are not counted.
  size_t before = alloc::bytes();
  Msg m;
  std::string err;
  EXPECT_FALSE(read_msg(flood, m, err));
  // Levels 1 to 127 open at bytes 0 to 126, so the first bracket too many is at byte 127. The
  // depth error wins over the type error that [1] gets for not being an object.
  EXPECT_EQ(err, "nesting deeper than 127 levels at byte 127");
  // The bound is far below the size of the text, so a reader that stored something for each
  // bracket would fail here.
  EXPECT_LT(alloc::bytes() - before, size_t(64 * 1024));

  // The same flood with objects, where a key is read at each level before the next one opens.
  std::string objs;
  for (int i = 0; i < 200000; i++) objs += "{\"a\":";
  EXPECT_FALSE(read_msg(objs, m, err));
  // rfind with position 0 can match only at the very start, so this is a prefix test and leaves
  // the byte offset open.
  EXPECT_EQ(err.rfind("nesting deeper than 127 levels", 0), 0u) << err;
}

}  // namespace
}  // namespace marbulon::engine
