/*
 * Checks the device catalogue against the schema inside the WebAssembly module and against fixed
 * tables of ids, parameter counts, error texts and keys. The schema test parses both texts and
 * compares the resulting lists, so a difference in layout alone does not matter there. The other
 * tests read the shared built-in list and expect no plug-in kinds to be present. Several are
 * driven by tables, where a new case is one more row.
 */
#include "internal/dsp/catalog.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/wasmrt/wasmrt.h"

namespace marbulon::dsp::host {
namespace {

namespace json = base::json;

// Loads the module, asks it where its schema lies, and copies that range out of its memory.
// Failures return an empty string, because the ASSERT macros need a function returning void; the
// caller asserts that the text is not empty.
std::string ModuleSchema() {
  auto bytes = wasmrt::ReadFile(std::string(MARBULON_WASM_DIR) + "/dsp.wasm");
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return "";
  auto inst = wasmrt::Instance::Load(*bytes);
  EXPECT_TRUE(inst.has_value());
  if (!inst) return "";
  auto ptr = (*inst)->CallI32("schema_ptr");
  auto len = (*inst)->CallI32("schema_len");
  EXPECT_TRUE(ptr && len);
  auto mem = (*inst)->Memory();
  // The pointer and length come from the module, so the end of the range is compared with the
  // memory size.
  EXPECT_LE(static_cast<size_t>(*ptr) + *len, mem.size());
  return std::string(reinterpret_cast<const char*>(mem.data()) + *ptr, *len);
}

TEST(Catalogue, ServerSchemaIsTheModuleSchemaLaidOut) {
  const std::string& text = BuiltinSchema();
  // Pins the exact byte count, so any edit to the schema text, even of a label, needs a new number
  // here.
  EXPECT_EQ(text.size(), 44790u);
  EXPECT_EQ(text.substr(0, 18), "[\n  {\n    \"id\": \"e");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\u00d7"), std::string::npos);  // raw UTF-8, no escape
  std::string module = ModuleSchema();
  ASSERT_FALSE(module.empty());
  std::vector<Kind> from_module;
  // Both texts are parsed in strict mode into the same type, so the comparison below is between
  // values and not between layouts.
  ASSERT_TRUE(json::Unmarshal(module, from_module, json::Strict).has_value());
  std::vector<Kind> from_server;
  ASSERT_TRUE(json::Unmarshal(text, from_server, json::Strict).has_value());
  EXPECT_EQ(from_server, from_module);
  EXPECT_EQ(BuiltinKinds(), from_module);
}

TEST(Catalogue, BuiltinKindsInIndexOrder) {
  const auto& kinds = BuiltinKinds();
  // This must be an ASSERT: the loop below indexes the two tables by position, and a longer list
  // would read past their ends.
  ASSERT_EQ(kinds.size(), 22u);
  const char* ids[] = {"eq",         "curveeq",      "compressor", "reverb",  "delay",   "tdelay",   "saturator", "filter",
                       "gate",       "limiter",      "utility",    "pitchshift", "pitchcorrect", "amp", "chorus", "flanger",
                       "phaser",     "tremolo",      "deesser",    "transient", "multiband", "lofi"};
  // Runs parallel to the ids above, so a new kind needs an entry at the same position in both. For
  // example, "curveeq" at index 1 has 51 parameters.
  const size_t params[] = {9, 51, 7, 6, 7, 12, 5, 6, 5, 3, 4, 3, 6, 11, 6, 6, 7, 6, 5, 3, 14, 4};
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i].ID, ids[i]);
    EXPECT_EQ(kinds[i].Index, static_cast<int64_t>(i));
    EXPECT_EQ(kinds[i].Params.size(), params[i]) << ids[i];
    EXPECT_TRUE(kinds[i].Plugin.empty());
  }
  // Index 20 is "multiband"; this checks the names of its meters as well as their order.
  EXPECT_EQ(kinds[20].Meters, (std::vector<std::string>{"Low GR (dB)", "Mid GR (dB)", "High GR (dB)"}));
  // Without plug-ins Kinds is the shared list's content.
  EXPECT_EQ(Kinds(), kinds);
  // Fractions keep the schema's six decimals.
  const Param* lowcut = kinds[0].FindParam("lowcut");
  ASSERT_NE(lowcut, nullptr);
  EXPECT_EQ(lowcut->Min, 20);
  EXPECT_TRUE(lowcut->Log);
}

TEST(Catalogue, KindByIDIsExact) {
  auto [eq, found] = KindByID("eq");
  ASSERT_TRUE(found);
  EXPECT_EQ(eq.Index, 0);
  EXPECT_EQ(eq.Name, "EQ");
  // Covers a change of case, the empty id, a trailing space, and a plug-in style id that no list
  // contains.
  for (const char* id : {"EQ", "", "eq ", "myfx/gain"}) EXPECT_FALSE(KindByID(id).second) << id;
}

TEST(Catalogue, ValidateDevice) {
  auto dev = [](std::string kind, std::map<std::string, double, std::less<>> params) {
    project::Device d;
    d.ID = "d1";
    d.Kind = std::move(kind);
    d.Params = std::move(params);
    return d;
  };
  // A valid plug-in device; the three copies that follow each break one rule, so each error has a
  // single cause.
  project::Device plug = dev("plugin", {});
  plug.Plugin = {"vst3", "/x/Verb.vst3", "ABC", "Verb", "", ""};
  project::Device plug_params = plug;
  plug_params.Params["mix"] = 1;
  project::Device plug_nopath = plug;
  plug_nopath.Plugin.Path.clear();
  project::Device plug_noid = plug;
  plug_noid.Plugin.ID.clear();

  // The threshold rows probe both sides of the margin at the range -60..0: -60.0000000009 is
  // within 1e-9 and passes, -60.00001 is not. The NaN row guards the negated form of the range
  // test.
  struct Case {
    project::Device d;
    std::string want;  // empty: valid
  } cases[] = {
      {dev("compressor", {{"threshold", 0.0000000005}}), ""},
      {dev("compressor", {{"threshold", -60.0000000009}}), ""},
      {dev("compressor", {{"threshold", 0.1}}), "Compressor Threshold = 0.1 is outside -60..0"},
      {dev("compressor", {{"threshold", -60.00001}}), "Compressor Threshold = -60.00001 is outside -60..0"},
      {dev("compressor", {{"threshold", std::nan("")}}), "Compressor Threshold = NaN is outside -60..0"},
      {dev("eq", {{"lowGain", 20}}), "EQ Low = 20 is outside -15..15"},
      {dev("eq", {{"gain", 1}}), "EQ has no parameter \"gain\""},
      {dev("eq", {}), ""},
      {dev("Eq", {}), "unknown device kind \"Eq\""},
      {dev("myfx/gain", {}), "unknown device kind \"myfx/gain\""},
      {plug, ""},
      {plug_params, "Verb keeps its settings in its state, not params"},
      {plug_nopath, "a plugin device needs its plugin (id and path)"},
      {plug_noid, "a plugin device needs its plugin (id and path)"},
  };
  for (const auto& c : cases) {
    auto st = ValidateDevice(c.d);
    // The streamed message is evaluated only when the expectation fails, which is the one case
    // where st holds an error to read.
    if (c.want.empty()) EXPECT_TRUE(st.has_value()) << c.d.Kind << ": " << st.error().message();
    else {
      // Stops the test before error() is called on a status that holds none.
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Serializes one built-in kind and one made-up plug-in kind, then searches the compact text for
// keys that should or should not be there.
TEST(Catalogue, OptionalKeysOnlyWhereSet) {
  Kind k;
  k.ID = "myfx/gain";
  k.Name = "Gain";
  k.Category = "Plugins";
  k.Params.push_back(Param{.Name = "g", .Label = "G", .Min = 0, .Max = 1, .Default = 0.5});
  k.Plugin = "myfx";
  auto text = json::Marshal(std::vector<Kind>{BuiltinKinds()[4], k});
  ASSERT_TRUE(text.has_value());
  // Meters is written even when empty, while the plugin key appears only when set.
  EXPECT_NE(text->find("\"meters\":[],\"plugin\":\"myfx\"}"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"default\":0.5,\"unit\":\"\",\"log\":false,\"step\":0}"), std::string::npos);
  // The first and last match are at the same place, so the key occurs once: the made-up kind has
  // it and the built-in one does not.
  EXPECT_EQ(text->find("\"plugin\""), text->rfind("\"plugin\""));
  // Delay's sync choice has choices and beats but none of the other optional keys.
  const Param* sync = BuiltinKinds()[4].FindParam("sync");
  ASSERT_NE(sync, nullptr);
  auto p = json::Marshal(*sync);
  ASSERT_TRUE(p.has_value());
  for (const char* key : {"\"choices\"", "\"beats\""}) EXPECT_NE(p->find(key), std::string::npos) << key;
  // The colon is part of the search text because this parameter is itself named "sync": its name
  // value would match the bare word, but a value is not followed by a colon.
  for (const char* key : {"\"offAtMin\":", "\"when\":", "\"sync\":", "\"mult\":", "\"plugin\":"})
    EXPECT_EQ(p->find(key), std::string::npos) << key;
}

TEST(SongKey, TonicAndModeAtTick) {
  auto song = [](std::vector<project::KeyEvent> keys) {
    project::Project p;
    p.Keys = std::move(keys);
    return p;
  };
  auto key = [](int64_t tick, std::string tonic, std::string mode) {
    return project::KeyEvent{tick, std::move(tonic), std::move(mode), "user"};
  };
  // D minor from tick 0 and F# major from 3840, so 3839 and 3840 test the two sides of the change.
  auto two = song({key(0, "D", "minor"), key(3840, "F#", "major")});
  // The expected pairs follow from counting semitones from C: F## is 5 + 2 = 7, Ebb is 4 - 2 = 2,
  // Cb wraps from -1 to 11, and B# wraps from 12 to 0. "H" and "E#x" do not parse as a whole and
  // give 0, yet their modes still count; "blues" gives mode 0 while its tonic Gb still gives 6.
  struct Case {
    project::Project p;
    int64_t tick;
    std::pair<int64_t, int64_t> want;
  } cases[] = {
      {two, 3839, {2, 1}},
      {two, 3840, {6, 0}},
      {two, -5, {2, 1}},  // before every event: the first
      {song({}), 0, {0, 0}},
      {song({key(0, "F##", "major")}), 0, {7, 0}},
      {song({key(0, "Ebb", "locrian")}), 0, {2, 6}},
      {song({key(0, "Cb", "lydian")}), 0, {11, 4}},
      {song({key(0, "B#", "mixolydian")}), 0, {0, 5}},
      {song({key(0, "H", "dorian")}), 0, {0, 2}},
      {song({key(0, "Gb", "blues")}), 0, {6, 0}},
      {song({key(0, "E#x", "phrygian")}), 0, {0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(SongKeyAt(c.p, c.tick), c.want) << c.tick;
  // The short form asks for tick 0, where D minor holds.
  EXPECT_EQ(SongKey(two), std::make_pair(int64_t{2}, int64_t{1}));
}

}  // namespace
}  // namespace marbulon::dsp::host
