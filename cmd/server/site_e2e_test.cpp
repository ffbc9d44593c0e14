// The website of a build that packs one: marbulon-server linked with the
// fixture tree (testdata/site) and started with -site, raw HTTP against it,
// and start-up refusals of builds without a site or with a broken template.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cmd/server/child_testkit.h"
#include "internal/server/testclient.h"

namespace marbulon::servercmd {
namespace {

namespace fs = std::filesystem;
using server::testing::Reply;
using server::testing::request;
using testing::Child;
using testing::slurp;
using testing::tempFolder;

// Creates the parent folders as needed and replaces an existing file. Binary mode keeps the bytes
// as given, which the digest checks depend on.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The digest as 64 lowercase hex digits, two for each of the 32 bytes, so a byte of 10 becomes
// "0a" and not "a". It is computed here with OpenSSL, apart from anything the server says about
// the file.
std::string sha256Hex(std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Bytes no two files share, long enough to be sent in several pieces.
std::string installerBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step that wraps at 32 bits. The top byte is used because the low bits
    // of such a generator repeat after very few steps. Seed 7 becomes 1025555898, whose top byte
    // is 61. The same length and seed give the same bytes on every run.
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

// What the fixture's download.html shows, one line per platform and per
// file: "macOS (macOS 12 or later)", "  Download .dmg (Intel) -> /downloads/x.dmg [2 MB] abc *"
// (a star for a primary file), or "none" when it offers nothing.
std::vector<std::string> offered(const std::string& page) {
  // Two alternatives in one pattern, so headings and files come out in page order: groups 1 and 2
  // belong to a platform heading, 3 to 7 to a file. The texts stop at the first "<", so a value
  // that reached the page with its markup unescaped would not match, and its line would be absent
  // from the result.
  static const std::regex item(
      R"re(<h2>([^<]*)</h2>\s*<p class="requires">([^<]*)</p>|<li class="file( primary)?"><a href="([^"]*)">([^<]*)</a> <span class="size">([^<]*)</span> <code class="sha">([^<]*)</code></li>)re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), item); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // Whether group 1 took part in the match tells the alternatives apart, even when its text is
    // empty. Group 3 marks a primary file in the same way.
    if (m[1].matched)
      out.push_back(m[1].str() + " (" + m[2].str() + ")");
    else
      out.push_back("  " + m[5].str() + " -> " + m[4].str() + " [" + m[6].str() + "] " + m[7].str() +
                    (m[3].matched ? " *" : ""));
  }
  // Added to whatever was found before, so a page that lists files and also says there are none
  // fails the comparison.
  if (page.find(R"(<p class="none">No downloads yet.</p>)") != std::string::npos) out.push_back("none");
  return out;
}

// The text between the first open and the next close. A missing open gives "(missing)", which
// can't be taken for an empty value; a missing close gives everything up to the end of s.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "(missing)";
  a += open.size();
  return s.substr(a, s.find(close, a) - a);
}

// One server process is shared by the tests of this suite, which change the downloads folder while
// it runs. Files stay behind from one test to the next, so a test puts what it needs itself and
// removes manifest.json when done, since a leftover manifest would change what the next one sees.
class Site : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new fs::path(tempFolder("site-e2e"));
    fs::create_directories(*base_ / "dl");
    server_ = new Child({"-site", "-downloads", (*base_ / "dl").string(), "-addr", "127.0.0.1:0", "-no-chat",
                         "-workspaces", (*base_ / "ws").string()},
                        MARBULON_SITE_SERVER_BIN);
    addr_ = new std::string(server_->addr());
  }
  static void TearDownTestSuite() {
    // The process goes first, so nothing is still using the folders when they are removed.
    delete server_;  // killed by pid
    delete addr_;
    fs::remove_all(*base_);
    delete base_;
  }
  // A server that didn't start is reported here with its log; a fatal failure in SetUp keeps the
  // test body from running against an empty address.
  void SetUp() override { ASSERT_FALSE(addr_->empty()) << server_->log; }
  static fs::path dl() { return *base_ / "dl"; }
  static Reply get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return request(*addr_, "GET", target, "", headers);
  }

  // Pointers rather than static objects, so the process starts in SetUpTestSuite and ends in
  // TearDownTestSuite, not during static initialization and destruction.
  static fs::path* base_;
  static Child* server_;
  static std::string* addr_;
};
fs::path* Site::base_ = nullptr;
Child* Site::server_ = nullptr;
std::string* Site::addr_ = nullptr;

TEST_F(Site, DownloadPageOverManifests) {
  // These names really exist at the top of the folder, so when an entry for one of them isn't
  // offered, a rule about the entry is the reason and not a missing file.
  for (auto name : {"Marbulon.dmg", "Marbulon-arm64.zip", "Setup.exe", "Portable.zip", "Top.zip", "odd.bin",
                    "Universal.pkg", "manifest-free.txt"})
    put(dl() / name, name);
  // Only in a subfolder: its link would name a file the folder's top lacks.
  put(dl() / "mac" / "Sub.dmg", "sub");
  put(dl() / ".hidden", "h");
  // A folder with an installer's name: existing is not enough, the entry has to be a file.
  fs::create_directories(dl() / "folder.dmg");
  struct Case {
    std::string name, manifest;
    std::vector<std::string> want;
    std::string version, date;
  };
  // The entries are out of order on purpose. The page groups them as macOS, Windows, Linux and
  // puts the primary file first, with the others in manifest order. A path is cut to its last
  // part, after slashes or backslashes: "builds\win/Top.zip/" becomes Top.zip, which exists and is
  // offered, while "mac/Sub.dmg" becomes Sub.dmg, which the top of the folder lacks. An entry with
  // a url needs no file.
  const std::string full = R"({
    "version": "2.0.0", "date": "2026-03-05", "extra": {"ignored": true},
    "files": [
      {"os": "windows", "arch": "x64", "kind": "portable", "file": "Portable.zip", "size": 3500000, "sha256": "w2"},
      {"os": "mac", "arch": "arm64", "kind": "zip", "file": "Marbulon-arm64.zip", "size": 2500000, "sha256": "m2"},
      {"os": "linux", "arch": "x64", "kind": "appimage", "file": "", "url": "https://example.com/get?x=1&y=2", "size": 0, "sha256": "l1"},
      {"os": "mac", "arch": "x64", "kind": "dmg", "file": "Marbulon.dmg", "size": 2500000, "sha256": "m1", "notes": "unknown key"},
      {"os": "windows", "arch": "x64", "kind": "installer", "file": "Setup.exe", "size": 1000, "sha256": "w1"},
      {"os": "mac", "arch": "universal", "kind": "pkg", "file": "Universal.pkg", "size": 1, "sha256": "m3"},
      {"os": "windows", "arch": "riscv", "kind": "weird", "file": "odd.bin", "size": -5, "sha256": "w3"},
      {"os": "mac", "arch": "x64", "kind": "dmg", "file": "missing.dmg", "size": 1, "sha256": "gone"},
      {"os": "mac", "arch": "x64", "kind": "dmg", "file": "mac/Sub.dmg", "size": 1, "sha256": "sub"},
      {"os": "windows", "arch": "x64", "kind": "zip", "file": "builds\\win/Top.zip/", "size": 1, "sha256": "top"},
      {"os": "mac", "arch": "x64", "kind": "dmg", "file": "folder.dmg", "size": 1, "sha256": "dir"},
      {"os": "mac", "arch": "x64", "kind": "dmg", "file": ".hidden", "size": 1, "sha256": "dot"},
      {"os": "mac", "arch": "x64", "kind": "dmg", "file": "manifest.json", "size": 1, "sha256": "self"},
      {"os": "bsd", "arch": "x64", "kind": "zip", "file": "manifest-free.txt", "size": 1, "sha256": "bsd"}
    ]})";
  // Sizes are whole millions of bytes with halves going to the even number: 2500000 shows as 2 MB,
  // 3500000 as 4 MB and 1000 as 0 MB, while zero or negative shows nothing. A manifest that can't
  // be read, or has a wrong type anywhere, is dropped whole, so its version 9.9.9 gives way to
  // 0.1.0. A date that doesn't exist, such as February 30, loses just the date.
  const std::vector<Case> cases = {
      {"full",
       full,
       {"macOS (macOS 12 or later)",
        "  Download .dmg (Intel) -> /downloads/Marbulon.dmg [2 MB] m1 *",
        "  Download .zip (Apple silicon) -> /downloads/Marbulon-arm64.zip [2 MB] m2",
        "  Download (Apple silicon and Intel) -> /downloads/Universal.pkg [0 MB] m3",
        "Windows (Windows 10 or 11, 64-bit)",
        "  Download installer (64-bit) -> /downloads/Setup.exe [0 MB] w1 *",
        "  Portable .zip (64-bit) -> /downloads/Portable.zip [4 MB] w2",
        "  Download -> /downloads/odd.bin [] w3",
        "  Download .zip (64-bit) -> /downloads/Top.zip [0 MB] top",
        "Linux ()",
        "  Download (64-bit) -> https://example.com/get?x=1&amp;y=2 [] l1"},
       "2.0.0",
       "March 5, 2026"},
      {"no manifest", "", {"none"}, "0.1.0", ""},
      {"broken JSON", R"({"version": "9.9.9", "files": [)", {"none"}, "0.1.0", ""},
      {"a wrong type", R"({"version": "9.9.9", "files": [{"os": "mac", "file": "Marbulon.dmg", "size": "big"}]})",
       {"none"}, "0.1.0", ""},
      {"empty", "{}", {"none"}, "0.1.0", ""},
      {"empty file", " ", {"none"}, "0.1.0", ""},
      {"nothing there",
       R"({"version": "3.0.0", "date": "2026-02-30", "files": [{"os": "mac", "kind": "dmg", "file": "gone.dmg"}]})",
       {"none"}, "3.0.0", ""},
      {"leap day", R"({"date": "2024-02-29", "files": []})", {"none"}, "0.1.0", "February 29, 2024"},
      {"short date", R"({"date": "2026-3-5", "files": []})", {"none"}, "0.1.0", ""},
      {"markup in values",
       R"({"version": "<script>alert(1)</script>", "files": [{"os": "linux", "kind": "<b>", "url": "/x\"onclick=\"y", "sha256": "<i>"}]})",
       {"Linux ()", "  Download -> /x&quot;onclick=&quot;y [] &lt;i&gt;"}, "&lt;script&gt;alert(1)&lt;/script&gt;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dl() / "manifest.json");
    // An empty string stands for no file at all, which is why the "empty file" case holds a single
    // blank.
    if (!c.manifest.empty()) put(dl() / "manifest.json", c.manifest);
    Reply r = get("/download");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(offered(r.body), c.want) << r.body;
    EXPECT_EQ(between(r.body, "<p class=\"version\">Version ", "</p>"), c.version);
    EXPECT_EQ(c.date.empty() ? "" : between(r.body, "<p class=\"date\">Released ", "</p>"), c.date);
    // The comparison above is trivially true for an empty date, so this makes sure the page leaves
    // out the whole element.
    if (c.date.empty()) {
      EXPECT_EQ(r.body.find("class=\"date\""), std::string::npos);
    }
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    // The landing page carries the same version.
    Reply landing = get("/");
    EXPECT_EQ(between(landing.body, "<p class=\"version\">Version ", "</p>"), c.version);
  }
  fs::remove(dl() / "manifest.json");
}

TEST_F(Site, HeadersFilesAndRefusals) {
  for (const std::string page : {"/", "/download"}) {
    Reply r = get(page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.header["content-type"], "text/html; charset=utf-8") << page;
    EXPECT_EQ(r.header["cache-control"], "no-cache") << page;
    // The partial header.html is part of every page.
    EXPECT_NE(r.body.find(R"(<header class="bar"><a class="brand" href="/">Marbulon</a>)"), std::string::npos) << page;
    // A template tag that was not rendered would still show its opening braces.
    EXPECT_EQ(r.body.find("{{"), std::string::npos) << page;
  }
  Reply css = get("/site/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header["content-type"], "text/css; charset=utf-8");
  // The stylesheet may be reused for an hour, whereas the pages, whose content follows the
  // manifest, have to be revalidated each time.
  EXPECT_EQ(css.header["cache-control"], "public, max-age=3600");
  EXPECT_EQ(css.body, slurp(fs::path(MARBULON_TESTDATA) / "site" / "style.css"));

  // The files behind most refused names are really there, so a 404 shows the name was refused and
  // not merely absent. outside.txt lies one level above the downloads folder, where a "../" that
  // got through would find it.
  put(dl() / "Marbulon.dmg", "dmg");
  put(dl() / ".hidden", "secret");
  put(dl() / "sub" / "inner.zip", "inner");
  put(dl() / "manifest.json", "{}");
  put(*base_ / "outside.txt", "outside");
  // Opening a pipe for reading normally blocks until someone writes to it, so a server that opened
  // it before checking the file type would hang here.
  ASSERT_EQ(mkfifo((dl() / "pipe").c_str(), 0644), 0);
  // The separators are percent-encoded so that they show up only once the name is decoded: %2F is
  // a slash, %5C a backslash, %2e a dot. %00 becomes a zero byte, at which a C string would end,
  // turning the last name into the existing Marbulon.dmg.
  const std::vector<std::string> notFound = {
      "/site/page.html",     "/site/index.html",     "/site/missing",          "/site/..%2Fsite%2Fstyle.css",
      "/site/%2e%2e",        "/downloads/manifest.json", "/downloads/.hidden", "/downloads/sub",
      "/downloads/sub%2Finner.zip", "/downloads/sub%5Cinner.zip", "/downloads/%2e",  "/downloads/%2E%2E",
      "/downloads/..%2Foutside.txt", "/downloads/%2e%2e%2foutside.txt", "/downloads/pipe",  "/downloads/missing.dmg",
      "/downloads/",         "/download/x",         "/downloads/Marbulon.dmg%00.txt",
  };
  for (const auto& target : notFound) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    // A refused name and a missing one get the same body, so the reply doesn't tell whether the
    // file exists.
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  // mkfifo fails when the name is taken, so the pipe must not outlive the test.
  fs::remove(dl() / "pipe");
  fs::remove(dl() / "manifest.json");
}

TEST_F(Site, DownloadedBytesMatchFileAndDigest) {
  // 716813 bytes, deliberately not a multiple of a round buffer size, so a short last piece has to
  // arrive as well.
  const std::string big = installerBytes(700 * 1024 + 13, 7);
  const std::string quoted = installerBytes(5000, 9);
  put(dl() / "Marbulon Setup.exe", big);
  // Quotes and blanks need different treatment in the JSON, the link and the Content-Disposition
  // header; the checks below cover all three.
  put(dl() / "say \"hi\".zip", quoted);
  put(dl() / "manifest.json",
      R"({"version":"1.0.0","files":[)"
      R"({"os":"windows","arch":"x64","kind":"installer","file":"win/Marbulon Setup.exe","size":)" +
          std::to_string(big.size()) + R"(,"sha256":")" + sha256Hex(big) + R"("},)"
          R"({"os":"linux","arch":"x64","kind":"zip","file":"say \"hi\".zip","size":5000,"sha256":")" +
          sha256Hex(quoted) + R"("}]})");
  Reply page = get("/download");
  const auto lines = offered(page.body);
  // A heading and one file for each of two platforms. Checked fatally, because lines[1] and
  // lines[3] are read next.
  ASSERT_EQ(lines.size(), 4u) << page.body;
  struct Want {
    std::string line, bytes, disposition;
  };
  const std::vector<Want> wants = {
      {lines[1], big, R"(attachment; filename="Marbulon Setup.exe")"},
      {lines[3], quoted, R"(attachment; filename="say \"hi\".zip")"},
  };
  for (const auto& w : wants) {
    // "  Label -> URL [size] sha", a primary one with " *" behind.
    std::string line = w.line.ends_with(" *") ? w.line.substr(0, w.line.size() - 2) : w.line;
    size_t a = line.find(" -> ") + 4;
    // The link ends at the blank before the size, which works because blanks inside a name are
    // encoded as %20. The digest is whatever follows the last blank, hence the star had to go
    // first.
    std::string url = line.substr(a, line.find(" [", a) - a);
    std::string sha = line.substr(line.rfind(' ') + 1);
    Reply r = get(url);
    ASSERT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.header["content-disposition"], w.disposition);
    EXPECT_EQ(r.header["content-length"], std::to_string(w.bytes.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the length rather than hundreds of
    // kilobytes of binary data.
    EXPECT_TRUE(r.body == w.bytes) << url << ": " << r.body.size() << " bytes";
    // Repeats what a visitor would do: hash the bytes received and compare them with the digest
    // shown on the page.
    EXPECT_EQ(sha256Hex(r.body), sha);
  }
  // Names are encoded in their links.
  EXPECT_NE(lines[1].find("-> /downloads/Marbulon%20Setup.exe ["), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("-> /downloads/say%20%22hi%22.zip ["), std::string::npos) << lines[3];
  fs::remove(dl() / "manifest.json");
}

TEST_F(Site, StudioAndConfig) {
  Reply studio = get("/studio");
  ASSERT_EQ(studio.status, 200);
  EXPECT_EQ(studio.header["content-type"], "text/html; charset=utf-8");
  // The client's page as its own handler serves it, references versioned.
  EXPECT_EQ(studio.body, get("/index.html").body);
  // The match refers to characters inside studio.body, so that string must stay unchanged until
  // m[1] has been read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(studio.body, m, std::regex(R"re(src="(/v/[0-9a-f]{12}/[^"]+\.js)")re"))) << studio.body;
  // Following the reference shows that the versioned address in the page is one this server
  // answers.
  Reply module = get(m[1].str());
  EXPECT_EQ(module.status, 200) << m[1].str();
  EXPECT_EQ(module.header["content-type"], "text/javascript; charset=utf-8");
  Reply config = get("/api/config");
  EXPECT_NE(config.body.find(R"("site":true)"), std::string::npos) << config.body;
}

TEST(SiteStart, WithoutSiteDownloadsOrToken) {
  fs::path base = tempFolder("site-start");
  fs::create_directories(base / "dl");
  put(base / "dl" / "Marbulon.dmg", "dmg");
  put(base / "dl" / "manifest.json",
      R"({"files":[{"os":"mac","arch":"x64","kind":"dmg","file":"Marbulon.dmg","size":1,"sha256":"s"}]})");
  const std::vector<std::string> common = {"-addr", "127.0.0.1:0", "-no-chat", "-workspaces", (base / "ws").string()};
  // Puts a case's own flags before the shared ones. The list is taken by value, so it can be
  // extended and returned.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    return extra;
  };
  {
    // The same build without -site: the client's page at /, no website.
    Child c(with({"-downloads", (base / "dl").string()}), MARBULON_SITE_SERVER_BIN);
    std::string addr = c.addr();
    ASSERT_FALSE(addr.empty()) << c.log;
    Reply root = request(addr, "GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(root.body.find("src=\"/v/"), std::string::npos);
    // The class "bar" belongs to the website's header, so its absence shows that the client's page
    // answers here.
    EXPECT_EQ(root.body.find("class=\"bar\""), std::string::npos);
    EXPECT_EQ(request(addr, "GET", "/download").status, 404);
    // The file exists and -downloads names its folder, yet without -site the address isn't served.
    EXPECT_EQ(request(addr, "GET", "/downloads/Marbulon.dmg").status, 404);
    EXPECT_NE(request(addr, "GET", "/api/config").body.find(R"("site":false)"), std::string::npos);
  }
  {
    // -site without -downloads: the pages render, offering nothing.
    Child c(with({"-site"}), MARBULON_SITE_SERVER_BIN);
    std::string addr = c.addr();
    ASSERT_FALSE(addr.empty()) << c.log;
    Reply page = request(addr, "GET", "/download");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(offered(page.body), std::vector<std::string>{"none"});
    EXPECT_EQ(request(addr, "GET", "/").status, 200);
    Reply dl = request(addr, "GET", "/downloads/Marbulon.dmg");
    EXPECT_EQ(dl.status, 404);
    EXPECT_EQ(dl.body, "404 page not found\n");
  }
  {
    // Desktop mode guards the API, never the website.
    Child c(with({"-site", "-downloads", (base / "dl").string(), "-desktop-token", "tok"}), MARBULON_SITE_SERVER_BIN);
    std::string addr = c.addr();
    ASSERT_FALSE(addr.empty()) << c.log;
    for (const std::string target : {"/", "/download", "/site/style.css", "/studio", "/downloads/Marbulon.dmg"})
      EXPECT_EQ(request(addr, "GET", target).status, 200) << target;
    // None of these requests carries the token, so the 403 proves the guard is active while the
    // five addresses above stay open.
    EXPECT_EQ(request(addr, "GET", "/api/config").status, 403);
  }
  fs::remove_all(base);
}

TEST(SiteStart, BuildsThatCannotServeASite) {
  struct Case {
    std::string program, text;
  };
  // The broken template has to be found at start-up, before a visitor could ask for the page.
  std::vector<Case> cases = {
      {MARBULON_BROKEN_SITE_SERVER_BIN, "server: site download.html: Unclosed section \"Platforms\""},
  };
#if !MARBULON_SITE_BUILT
  // Added only if the ordinary program has no website; one that has would accept -site and keep
  // running instead of exiting with 1.
  cases.push_back({MARBULON_SERVER_BIN,
                   "server: -site: this server was built without the website (configure the build with "
                   "-DMARBULON_SITE_DIR=<folder with index.html and download.html>)\n"});
#endif
  fs::path base = tempFolder("site-refused");
  for (const auto& c : cases) {
    Child x({"-site", "-addr", "127.0.0.1:0", "-no-chat", "-workspaces", (base / "ws").string()}, c.program);
    EXPECT_EQ(x.wait(60000), 1) << x.log;
    EXPECT_NE(x.log.find(c.text), std::string::npos) << x.log;
    // This is the start of the line that announces the address, so its absence shows the refusal
    // came before the server reported itself ready.
    EXPECT_EQ(x.log.find("Marbulon on "), std::string::npos);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace marbulon::servercmd
