#include "desktop/src/main/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/process.h"

namespace marbulon::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The origin "null" comes both from text that does not parse and from schemes such as mailto that
// do, so each row states the two results separately.
TEST(URL, ParsesAbsoluteAddressesAndTheirOrigins) {
  struct Case {
    std::string in;
    bool ok;
    std::string origin;
  } cases[] = {
      {"http://127.0.0.1:47821/", true, "http://127.0.0.1:47821"},
      {"HTTP://LocalHost:80/a?b#c", true, "http://localhost"},
      {"https://127.0.0.1:443", true, "https://127.0.0.1"},
      {"  http://127.0.0.1:8080\n", true, "http://127.0.0.1:8080"},
      {"http://[::1]:9/", true, "http://[::1]:9"},
      {"mailto:someone", true, "null"},
      {"file:///tmp/x", true, "null"},
      {"", false, "null"},
      {"127.0.0.1:47821", false, "null"},
      {"http://", false, "null"},
      {"http://h:65536/", false, "null"},
      {"http://h:8x/", false, "null"},
      {"1http://h/", false, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseURL(c.in).has_value(), c.ok) << c.in;
    EXPECT_EQ(OriginOf(c.in), c.origin) << c.in;
  }
}

TEST(URL, OnlyPlainHttpOnTheLoopbackAddressMayCallTheBridge) {
  for (const char* ok : {"http://127.0.0.1:47821/", "http://127.0.0.1/", "http://127.0.0.1:1/a/b?c"})
    EXPECT_TRUE(MayCallBridge(ok)) << ok;
  for (const char* no : {"http://localhost:47821/", "https://127.0.0.1:47821/", "http://127.0.0.2/", "http://127.0.0.1.evil/",
                         "http://x@127.0.0.1/", "file:///index.html", "about:blank", ""})
    EXPECT_FALSE(MayCallBridge(no)) << no;
}

TEST(Script, StringLiteralsEscapeWhatMustBeEscaped) {
  EXPECT_EQ(ScriptString("a\"b\\c"), R"("a\"b\\c")");
  // The length is given because a plain C string would end at the NUL and lose the x.
  EXPECT_EQ(ScriptString(std::string("\t\r\n\0x", 5)), R"("\t\r\n\0x")");
  EXPECT_EQ(ScriptString("\x01\x7f"), R"("\u{1}\u{7f}")");
  // The line separator is escaped, while the accented letter is printable and stays as its UTF-8
  // bytes.
  EXPECT_EQ(ScriptString("\u2028\u00e9"), "\"\\u{2028}\u00e9\"");
  // 0xFF cannot start a UTF-8 character, so it takes the replacement path.
  EXPECT_EQ(ScriptString("\xff"), R"("\u{fffd}")");
}

// The script run in Node with a stand-in window: what the page would read.
nlohmann::json RunInNode(const std::string& script, const std::string& href) {
  auto node = base::LookPath("node");
  if (!node) return nullptr;
  // The process id keeps test processes running at the same time apart. Runs within one process
  // reuse the name, which works because each removes the folder before the next begins.
  fs::path dir = fs::temp_directory_path() / ("desktop-bridge-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The unnamed stream closes at the end of the statement, so the script is fully written before
  // Node opens it.
  std::ofstream(dir / "bridge.js") << script;
  std::ofstream(dir / "run.js") << R"js(
const fs = require('fs');
const cookies = [];
const posted = [];
const window = { webkit: { messageHandlers: { marbulon: { postMessage: (m) => { posted.push(m); return Promise.resolve(null); } } } } };
const document = { set cookie(v) { cookies.push(v); } };
const location = new URL(process.argv[3]);
new Function('window', 'document', 'location', fs.readFileSync(process.argv[2], 'utf8'))(window, document, location);
const b = window.__marbulonDesktop;
b.pickSave();
b.pickSave({ filters: [] });
b.pickFile({ title: 'T', defaultPath: '/x' });
b.pickFolder();
let threw = '';
try { b.pickFolder(null); } catch (e) { threw = e.constructor.name; }
process.stdout.write(JSON.stringify({ keys: Object.keys(b), engine: b.engine, token: b.token, cookies, posted, threw }));
)js";
  base::ProcessOptions o;
  // Node puts itself and run.js first in process.argv, so the bridge script's path is argv[2] and
  // the page's address argv[3].
  o.argv = {*node, (dir / "run.js").string(), (dir / "bridge.js").string(), href};
  o.captureStdout = true;
  auto r = base::RunProcess(o);
  // Removed before the result is looked at, so a failed run leaves no files behind.
  fs::remove_all(dir);
  // Without a result the error says why; with one, the program's own error output does.
  if (!r || !r->Success()) {
    ADD_FAILURE() << (r ? r->err : r.error().message());
    return nullptr;
  }
  return nlohmann::json::parse(r->out);
}

// Each value is used as the token and as the tail of the engine address, so it must survive both
// as a script literal and, percent-encoded, in the cookie.
TEST(Script, ReadsBackExactlyInTheBrowsersLanguage) {
  if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
  const std::string origin = "http://127.0.0.1:47821";
  // The third value needs its length, 19 bytes, to carry the NUL and the text after it.
  std::string values[] = {
      "0123456789abcdef0123456789abcdef0123456789abcdef",
      "quote\" back\\slash",
      std::string("tab\tcr\rlf\nnul\0bell\x07", 19),
      "sep\u2028para\u2029",
      "caf\u00e9 \u97f3\u697d \U0001F3B5",
      "</script><img src=x onerror=alert(1)>",
  };
  for (const auto& v : values) {
    auto got = RunInNode(BridgeScript("ws://x/" + v, v, origin), origin + "/");
    ASSERT_FALSE(got.is_null());
    EXPECT_EQ(got["engine"], "ws://x/" + v);
    EXPECT_EQ(got["token"], v);
    ASSERT_EQ(got["cookies"].size(), 1u);
    std::string enc;
    for (unsigned char c : v) {
      if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) enc += static_cast<char>(c);
      else enc += fmt::format("%{:02X}", c);
    }
    EXPECT_EQ(got["cookies"][0], "marbulon_token=" + enc + "; path=/; SameSite=Strict");
  }
}

TEST(Script, MembersPickersAndTheirOptions) {
  if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
  auto got = RunInNode(BridgeScript("", "tok", "http://127.0.0.1:47821"), "http://127.0.0.1:47821/");
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["keys"], nlohmann::json({"engine", "token", "pickFolder", "pickFile", "pickSave", "version"}));
  const auto& p = got["posted"];
  // Five picks are tried, but the one with null throws before it posts.
  ASSERT_EQ(p.size(), 4u);
  // The title and default path are undefined here, and JSON.stringify leaves such keys out.
  EXPECT_EQ(p[0], nlohmann::json::parse(R"({"cmd":"save","args":{"createFolders":true,"filters":[{"name":"Marbulon project","extensions":["marbulon"]}]}})"));
  // An empty list is the page's own choice and is not replaced by the project filter.
  EXPECT_EQ(p[1]["args"]["filters"], nlohmann::json::array());
  EXPECT_EQ(p[2], nlohmann::json::parse(R"({"cmd":"open","args":{"directory":false,"title":"T","defaultPath":"/x"}})"));
  EXPECT_EQ(p[3], nlohmann::json::parse(R"({"cmd":"open","args":{"directory":true,"createFolders":true}})"));
  EXPECT_EQ(got["threw"], "TypeError") << "null throws before anything is posted";
}

TEST(Script, OtherOriginsGetNoTokenAndNoCookie) {
  if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
  // These differ from the script's origin in port, host and scheme in turn; a difference in any
  // one withholds the token.
  for (const char* href : {"http://127.0.0.1:47822/", "http://localhost:47821/", "https://127.0.0.1:47821/"}) {
    auto got = RunInNode(BridgeScript("ws://e", "secret", "http://127.0.0.1:47821"), href);
    ASSERT_FALSE(got.is_null());
    EXPECT_EQ(got["token"], "") << href;
    EXPECT_EQ(got["cookies"].size(), 0u) << href;
    // The engine address is not tied to the origin, so these pages still read it.
    EXPECT_EQ(got["engine"], "ws://e");
  }
  // An empty token sets no cookie at all, leaving any earlier one alone.
  auto got = RunInNode(BridgeScript("", "", "http://127.0.0.1:47821"), "http://127.0.0.1:47821/");
  EXPECT_EQ(got["cookies"].size(), 0u);
}

TEST(Calls, AreCheckedBeforeAnyDialog) {
  auto ok = ParseCall(R"({"cmd":"save","args":{"title":"Save","defaultPath":"/a/b.marbulon","createFolders":true,
      "filters":[{"name":"Marbulon project","extensions":["marbulon",".MID"]}]}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->kind, BridgeCall::Kind::Save);
  EXPECT_EQ(ok->title, "Save");
  EXPECT_TRUE(ok->create_folders);
  ASSERT_EQ(ok->filters.size(), 1u);
  // The leading dot of ".MID" is gone, but its letter case is kept.
  EXPECT_EQ(ok->filters[0].extensions, (std::vector<std::string>{"marbulon", "MID"}));
  // The filter is well formed, so its absence from the result comes from the directory flag alone.
  auto folder = ParseCall(R"({"cmd":"open","args":{"directory":true,"filters":[{"name":"x","extensions":["y"]}]}})");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
  EXPECT_TRUE(folder->filters.empty()) << "folders are not filtered";
  // args may be left out altogether.
  EXPECT_TRUE(ParseCall(R"({"cmd":"version"})"));

  // Over 65536 bytes in all, so it is refused for its size before the JSON is read.
  std::string huge = R"({"cmd":"open","args":{"title":")" + std::string(70000, 'x') + R"("}})";
  // Over the 4096 bytes of a title but well within the limit of a whole call, so the title's own
  // check is the one that answers.
  std::string long_title = R"({"cmd":"open","args":{"title":")" + std::string(5000, 'x') + R"("}})";
  std::string many = R"({"cmd":"open","args":{"filters":[)";
  // 65 filters, one more than allowed, with a comma before each but the first.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + R"({"name":"a","extensions":["b"]})";
  many += "]}}";
  struct Case {
    std::string in, want;
  } bad[] = {
      {"[]", "a call is an object {cmd, args}"},
      {"not json", "a call is an object {cmd, args}"},
      {R"({"cmd":5})", "cmd must be text"},
      {R"({"cmd":"exec"})", "unknown command \"exec\""},
      {R"({"cmd":"open","args":[1]})", "args must be an object"},
      {R"({"cmd":"open","args":{"title":7}})", "title must be text"},
      {R"({"cmd":"open","args":{"defaultPath":{}}})", "defaultPath must be text"},
      {R"({"cmd":"open","args":{"directory":"yes"}})", "directory must be true or false"},
      {R"({"cmd":"open","args":{"filters":"*.x"}})", "filters must be a list"},
      {R"({"cmd":"open","args":{"filters":[{"name":"a","extensions":["*"]}]}})", "an extension is a short name without * ? [ ] / or \\"},
      {R"({"cmd":"open","args":{"filters":[{"extensions":["a"]}]}})", "a filter's name must be text"},
      {huge, "the call is too large (" + std::to_string(huge.size()) + " bytes, at most 65536)"},
      {long_title, "title is too long (at most 4096 bytes)"},
      {many, "too many filters (at most 64)"},
  };
  for (const auto& c : bad) {
    auto r = ParseCall(c.in);
    // The label is cut to 80 bytes so that a failure on the oversized calls stays readable.
    ASSERT_FALSE(r) << c.in.substr(0, 80);
    // The full text is compared, so changing a message in ParseCall means changing its row here.
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Calls, ExtensionPatternsMatchAnyCase) {
  EXPECT_EQ(AnyCasePattern("marbulon"), "*.[mM][aA][rR][bB][uU][lL][oO][nN]");
  // Lower case comes first in each pair whichever case was given, and the digit has no pair.
  EXPECT_EQ(AnyCasePattern("Mp3"), "*.[mM][pP]3");
}

}  // namespace
}  // namespace marbulon::desktop
