/*
 * Checks site loading, page rendering, download listing and the small text helpers through their
 * public functions. The SiteLoad tests build a tree in memory, hand it to LoadSite and compare
 * either the error text or the exact rendered bytes. The downloads test needs real symlinks and a
 * pipe, so it builds a temporary folder on disk and reads the result of downloadPage. The helper
 * test runs tables of inputs against longDate, baseName, downloadable and attachment.
 */
#include "internal/server/site.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/base/format.h"
#include "internal/server/static.h"

namespace marbulon::server {
namespace {

// Each case is a whole tree plus the start of the error it must give. The stylesheet holding a
// broken tag still loads, which shows that only html files are parsed; a broken partial fails the
// load even though no page includes it.
TEST(SiteLoad, EveryTopLevelTemplateMustParse) {
  const std::string ok = "<p>{{Version}}</p>";
  struct Case {
    std::string name;
    std::map<std::string, std::string_view> files;
    std::string error;  // "" = loads
  };
  const std::vector<Case> cases = {
      {"complete", {{"index.html", ok}, {"download.html", ok}, {"header.html", ok}, {"style.css", "{{#"}}, ""},
      {"no index", {{"download.html", ok}}, "site index.html: "},
      {"no download page", {{"index.html", ok}, {"style.css", ok}}, "site download.html: "},
      {"broken partial", {{"index.html", ok}, {"download.html", ok}, {"header.html", "{{#Files}}"}},
       "site header.html: Unclosed section \"Files\""},
      {"unclosed tag", {{"index.html", "<p>{{Version</p>"}, {"download.html", ok}}, "site index.html: Unclosed tag"},
      // Only the top level holds templates; a page further down is a file.
      {"nested page", {{"index.html", ok}, {"download.html", ok}, {"docs/x.html", "{{#"}}, ""},
  };
  for (const auto& c : cases) {
    // The tree is a temporary that is gone after this statement, so the loaded site must not
    // depend on the tree object afterwards. The views inside it point at literals and at ok, which
    // outlive the loop.
    auto site = LoadSite(*MemoryTree(c.files));
    if (c.error.empty()) {
      EXPECT_TRUE(site.has_value()) << c.name << ": " << site.error().message();
    } else {
      // ASSERT stops the test here, because the next line reads error(), which only a failed
      // result has.
      ASSERT_FALSE(site.has_value()) << c.name;
      // Only the beginning is compared, so the two missing-page cases fix the file name but not
      // the wording after it.
      EXPECT_TRUE(site.error().message().starts_with(c.error)) << c.name << ": " << site.error().message();
    }
  }
}

TEST(SiteLoad, PagesRenderWholeWithPartialsAndEscaping) {
  const std::map<std::string, std::string_view> files = {
      {"index.html", "{{> header}}[{{Version}}]"},
      {"download.html",
       "{{> header}}{{#Platforms}}<{{Name}}:{{#Files}}{{Label}}={{URL}}{{#Primary}}!{{/Primary}};{{/Files}}>{{/Platforms}}"
       "{{^Platforms}}none{{/Platforms}}"},
      {"header.html", "<h>{{Version}}</h>"},
  };
  auto site = LoadSite(*MemoryTree(files));
  ASSERT_TRUE(site.has_value()) << site.error().message();
  // The value carries each kind of character that needs escaping, and it is printed once by the
  // partial and once by the page, so both places must escape it.
  auto index = (*site)->renderIndex("1 < 2 & \"3\"");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, "<h>1 &lt; 2 &amp; &quot;3&quot;</h>[1 &lt; 2 &amp; &quot;3&quot;]");
  // Fields are filled in declaration order: the platform is Name, Requires, Files and each file is
  // Label, URL, Size, SHA256, Primary. Only the first file is primary, so only it gets the "!" in
  // the expected text.
  downloadData d{"v", "", {{"macOS", "", {{"a", "/x", "", "", true}, {"<b>", "/y?a=1&b=2", "", "", false}}}}};
  auto page = (*site)->renderDownload(d);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, "<h>v</h><macOS:a=/x!;&lt;b&gt;=/y?a=1&amp;b=2;>");
  // Without platforms the normal section prints nothing and the inverted one prints "none".
  auto empty = (*site)->renderDownload(downloadData{"v", "", {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "<h>v</h>none");
}

// Partials are written into the pages when the site loads; what a page
// renders must be what including them as it renders gives.
TEST(SiteLoad, PartialsRenderInTheirPlaceAndContext) {
  struct Case {
    std::string name;
    std::map<std::string, std::string_view> files;  // index.html and the partials
    std::string want;                               // renderIndex("v")
  };
  // LoadSite refuses a tree without download.html, so each case gets this minimal one although
  // only the index is rendered.
  const std::string_view dl = "-";
  // The last two cases pin down delimiter scope. A partial starts with the default delimiters even
  // when its page has switched, giving "Hv", "v", "Hv"; and a switch made inside a partial ends
  // with it, so the page's own {{Version}} still works.
  const std::vector<Case> cases = {
      {"nested, spaced names", {{"index.html", "{{>a}}|{{ > b }}"}, {"a.html", "a{{> b}}"}, {"b.html", "b{{Version}}"}}, "abv|bv"},
      {"in a section's context", {{"index.html", "{{#Version}}{{> v}}{{/Version}}{{^Version}}none{{/Version}}"}, {"v.html", "<{{.}}>"}},
       "<v>"},
      // Included only while its section has data: it ends.
      {"includes itself", {{"index.html", "{{> loop}}"}, {"loop.html", "[{{Version}}{{#Missing}}{{> loop}}{{/Missing}}]"}}, "[v]"},
      {"not a template", {{"index.html", "x{{> nothing}}y{{{Version}}}"}}, "xyv"},
      {"changes the delimiters", {{"index.html", "{{> h}}{{=<% %>=}}<%Version%><%> h%>"}, {"h.html", "H{{Version}}"}}, "HvvHv"},
      {"a partial changes them", {{"index.html", "{{> h}}{{Version}}"}, {"h.html", "{{=<% %>=}}<%Version%>:"}}, "v:v"},
  };
  for (const auto& c : cases) {
    auto files = c.files;
    files.emplace("download.html", dl);
    auto site = LoadSite(*MemoryTree(files));
    ASSERT_TRUE(site.has_value()) << c.name << ": " << site.error().message();
    // The second round would show state left behind by the first, such as changed delimiters or
    // data.
    for (int i = 0; i < 2; i++) {
      auto page = (*site)->renderIndex("v");
      ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().message();
      EXPECT_EQ(*page, c.want) << c.name;
    }
  }
}

// An entry is listed only when its link serves a regular file: what the
// folder's listing says, and after links.
TEST(SiteDownloads, ListsEntriesWhoseLinksServeRegularFiles) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X characters in place, so it needs this writable
  // string and not a literal.
  std::string tmpl = (fs::temp_directory_path() / "marbulon-site-dl-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  auto write = [](const fs::path& p) { std::ofstream(p) << "x"; };
  write(dir / "plain.dmg");
  fs::create_directory(dir / "mac");
  write(dir / "mac" / "deep.dmg");
  fs::create_symlink(dir / "plain.dmg", dir / "linked.dmg");
  // These three names exist in the folder listing but lead to a directory, to nothing and to a
  // pipe, so none of them may be offered.
  fs::create_symlink(dir / "mac", dir / "folder.dmg");
  fs::create_symlink(dir / "gone", dir / "dangling.dmg");
  ASSERT_EQ(::mkfifo((dir / "fifo.dmg").c_str(), 0600), 0);
  std::string files;
  // Quote escapes the backslash of the last name, so the manifest stays valid JSON and decodes to
  // mac\plain.dmg.
  for (const char* f : {"plain.dmg", "mac/deep.dmg", "linked.dmg", "folder.dmg", "dangling.dmg", "fifo.dmg", "missing.dmg", "mac\\plain.dmg"})
    files += std::string(files.empty() ? "" : ",") + R"({"os":"mac","arch":"x64","kind":"zip","file":)" + base::Quote(f) + "}";
  std::ofstream(dir / "manifest.json") << R"({"version":"2","files":[)" << files << "]}";
  const downloadData d = downloadPage(dir.string(), "1");
  std::vector<std::string> urls;
  for (const auto& p : d.Platforms)
    for (const auto& f : p.Files) urls.push_back(f.URL);
  // Links use only the last path element. mac/deep.dmg would become /downloads/deep.dmg, which is
  // not in the folder, so it is dropped; mac\plain.dmg becomes plain.dmg, which is there, so that
  // link appears twice, in manifest order.
  EXPECT_EQ(urls, (std::vector<std::string>{"/downloads/plain.dmg", "/downloads/linked.dmg", "/downloads/plain.dmg"}));
  fs::remove_all(dir);
}

TEST(SiteHelpers, Tables) {
  // 2000 is a leap year and 1900 is not, as a century must divide by 400. Short fields, other
  // separators and trailing text give "", and the year keeps its leading zeros.
  const std::vector<std::pair<std::string, std::string>> dates = {
      {"2026-03-05", "March 5, 2026"}, {"2024-02-29", "February 29, 2024"}, {"2000-02-29", "February 29, 2000"},
      {"1900-02-29", ""},              {"2026-02-29", ""},                  {"2026-04-31", ""},
      {"2026-12-31", "December 31, 2026"}, {"2026-13-01", ""},              {"2026-00-10", ""},
      {"2026-3-5", ""},                {"26-03-05", ""},                    {"2026-03-05T00:00:00Z", ""},
      {"2026/03/05", ""},              {"", ""},                            {"0099-01-01", "January 1, 0099"},
  };
  for (const auto& [in, want] : dates) EXPECT_EQ(longDate(in), want) << in;
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"Marbulon.dmg", "Marbulon.dmg"}, {"mac/Marbulon.dmg", "Marbulon.dmg"}, {"win\\Setup.exe", "Setup.exe"},
      {"a/b\\c.zip//", "c.zip"},         {"", "."},                            {"///", "/"},
      {"\\", "/"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(baseName(in), want) << in;
  for (std::string_view ok : {"Marbulon.dmg", "a b.zip", "say \"hi\".zip", "x..y"}) EXPECT_TRUE(downloadable(ok)) << ok;
  // The last name is built with an explicit length, since a plain literal would end at the NUL and
  // test just "a".
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", ".hidden", "manifest.json", "a/b", "a\\b", std::string_view("a\0b", 3)})
    EXPECT_FALSE(downloadable(bad)) << bad;
  EXPECT_EQ(attachment("a\"b\\c.zip"), R"(attachment; filename="a\"b\\c.zip")");
  // The expected raw string holds a backslash and a letter for CR and LF, so the header value
  // stays on one line.
  EXPECT_EQ(attachment("line\r\nInjected: 1"), R"(attachment; filename="line\r\nInjected: 1")");
}

}  // namespace
}  // namespace marbulon::server
