// Effect plug-ins through the running marbulon-server: the start-up log,
// the listing, a rescan that finds a file dropped in, the module bytes as
// the page fetches them (and Node instantiates them), and the catalogue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/server/child_testkit.h"
#include "internal/base/json.h"
#include "internal/dsp/catalog.h"

namespace marbulon::servercmd {
namespace {

namespace fs = std::filesystem;
using server::testing::request;
using testing::Child;
using testing::tempFolder;

// A file that can't be opened gives an empty string instead of an error, so the test checks the
// module's bytes before relying on them.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(MARBULON_WASM_DIR) + "/../wat/" + name + ".wasm", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The unnamed stream closes at the end of the statement, so the bytes are on disk before the
// server is asked to scan.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// One server runs through the whole test and the steps build on each other: later checks count on
// the files and the track put in place by earlier ones.
TEST(Plugins, ServedListedRescannedAndInTheCatalogue) {
  fs::path dir = tempFolder("marbulon-plugins-e2e");
  fs::path plugins = dir / "plugins";
  fs::create_directories(plugins);
  const std::string gain = fixture("gain");
  ASSERT_FALSE(gain.empty());
  put(plugins / "myfx.wasm", gain);
  // A module whose device fails the check on its output. It shows that a bad file is reported and
  // does not keep the good one from loading.
  put(plugins / "bad.wasm", fixture("nan"));
  Child c({"-dir", (dir / "song").string(), "-plugins", plugins.string(), "-addr", "127.0.0.1:0", "-no-chat"});
  std::string addr = c.addr();
  ASSERT_FALSE(addr.empty()) << c.log;
  EXPECT_NE(c.log.find("plugin bad.wasm rejected: device \"Gain\": produced NaN or infinite samples\n"), std::string::npos)
      << c.log;
  EXPECT_NE(c.log.find("plugin myfx: 1 device(s)\n"), std::string::npos) << c.log;

  auto list = request(addr, "GET", "/api/plugins");
  ASSERT_EQ(list.status, 200);
  // The match is exact, order included: bad comes before myfx. A rejected file stays in the list,
  // with an error where the other has its devices. The folder is pasted in without JSON escaping,
  // so its path must not contain characters that need it.
  EXPECT_EQ(list.body, "{\"dir\":" + std::string("\"") + plugins.string() +
                           "\",\"plugins\":[{\"name\":\"bad\",\"file\":\"bad.wasm\",\"size\":" +
                           std::to_string(fixture("nan").size()) +
                           ",\"error\":\"device \\\"Gain\\\": produced NaN or infinite samples\"},"
                           "{\"name\":\"myfx\",\"file\":\"myfx.wasm\",\"size\":" + std::to_string(gain.size()) +
                           ",\"devices\":[\"Gain\"]}]}\n");

  auto a = request(addr, "GET", "/plugins/myfx");
  auto b = request(addr, "GET", "/plugins/myfx.wasm");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, gain);
  EXPECT_EQ(b.body, gain);
  // Browsers insist on this type when they compile a module while it streams in.
  EXPECT_EQ(a.header["content-type"], "application/wasm");
  // The browser may keep a copy but must ask again before using it, so a changed module is
  // noticed.
  EXPECT_EQ(a.header["cache-control"], "no-cache");
  // A rejected module is not served under either name, an encoded slash does not lead back into
  // the folder, and an unknown name is refused the same way.
  for (const char* t : {"/plugins/bad", "/plugins/bad.wasm", "/plugins/..%2Fplugins%2Fmyfx", "/plugins/nothing"}) {
    auto r = request(addr, "GET", t);
    EXPECT_EQ(r.status, 404) << t;
  }

  auto devices = request(addr, "GET", "/api/devices");
  ASSERT_EQ(devices.status, 200);
  std::vector<dsp::host::Kind> kinds;
  ASSERT_TRUE(base::json::Unmarshal(devices.body, kinds, base::json::Strict).has_value());
  // The 22 built-in kinds come first, followed by one from myfx; the rejected file adds none.
  ASSERT_EQ(kinds.size(), 23u);
  EXPECT_EQ(std::vector<dsp::host::Kind>(kinds.begin(), kinds.begin() + 22), dsp::host::BuiltinKinds());
  // The module calls its device "gain". The catalogue puts the plug-in's name in front, so two
  // files with the same device stay apart.
  EXPECT_EQ(kinds.back().ID, "myfx/gain");

  // Node instantiates the served bytes, as the page will, and reads the schema.
  fs::path served = dir / "served.wasm";
  put(served, a.body);
  fs::path script = dir / "schema.mjs";
  // The .mjs ending makes Node treat the script as a module, which the top-level await needs. The
  // schema is parsed before it is printed, so malformed JSON makes Node fail.
  std::ofstream(script) << "import fs from 'node:fs';\n"
                           "const {instance} = await WebAssembly.instantiate(fs.readFileSync(process.argv[2]));\n"
                           "const e = instance.exports;\n"
                           "const bytes = new Uint8Array(e.memory.buffer, e.schema_ptr(), e.schema_len());\n"
                           "process.stdout.write(JSON.stringify(JSON.parse(new TextDecoder().decode(bytes))));\n";
  fs::path out = dir / "schema.json";
  // Node's failure and the 60 second limit both give a non-zero status, so a hanging module can't
  // block the test.
  ASSERT_EQ(std::system(("timeout 60 node " + script.string() + " " + served.string() + " > " + out.string()).c_str()), 0);
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<dsp::host::Kind> fromNode;
  ASSERT_TRUE(base::json::Unmarshal(text, fromNode).has_value()) << text;
  ASSERT_EQ(fromNode.size(), 1u);
  EXPECT_EQ(fromNode[0].ID, "gain");
  // The ids differ by the plug-in's prefix, so just the parameters are compared.
  EXPECT_EQ(fromNode[0].Params, kinds.back().Params);

  // A file dropped in appears after a rescan.
  put(plugins / "later.wasm", gain);
  // The new file is picked up on request, with the server still running.
  auto rescan = request(addr, "POST", "/api/plugins/rescan");
  ASSERT_EQ(rescan.status, 200);
  EXPECT_NE(rescan.body.find("{\"name\":\"later\",\"file\":\"later.wasm\""), std::string::npos) << rescan.body;
  EXPECT_EQ(request(addr, "GET", "/plugins/later").body, gain);

  // A device of a plug-in kind is added like a built-in one; once the file
  // is gone and a rescan has run, the kind is unknown and the command refused.
  using testing::post;
  ASSERT_EQ(request(addr, "POST", "/api/commands", post("AddTrack", R"({"id":"T","name":"Keys","role":"keys"})")).status, 200);
  // The kind carries the prefix of the file dropped in above, so this works only after the rescan.
  auto added = request(addr, "POST", "/api/commands",
                       post("AddDevice", R"({"trackId":"T","device":{"id":"g1","kind":"later/gain","enabled":true,"params":{"g":0.5}},"index":-1})"));
  EXPECT_EQ(added.status, 200) << added.body;
  fs::remove(plugins / "later.wasm");
  // Deleting the file is followed by a rescan because that is when the list of kinds is renewed.
  ASSERT_EQ(request(addr, "POST", "/api/plugins/rescan").status, 200);
  auto refused = request(addr, "POST", "/api/commands",
                         post("AddDevice", R"({"trackId":"T","device":{"id":"g2","kind":"later/gain","enabled":true},"index":-1})"));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("later/gain"), std::string::npos) << refused.body;
  // The device already in the song stays as it was.
  auto song = request(addr, "GET", "/api/project");
  // The song keeps its reference to a kind that is no longer known, so losing a plug-in file does
  // not alter the project.
  EXPECT_NE(song.body.find(R"("kind":"later/gain")"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marbulon::servercmd
