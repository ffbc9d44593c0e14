#include "internal/server/site.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/server/static.h"

namespace marbulon::server {
namespace {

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
    auto site = LoadSite(*MemoryTree(c.files));
    if (c.error.empty()) {
      EXPECT_TRUE(site.has_value()) << c.name << ": " << site.error().message();
    } else {
      ASSERT_FALSE(site.has_value()) << c.name;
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
  auto index = (*site)->renderIndex("1 < 2 & \"3\"");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, "<h>1 &lt; 2 &amp; &quot;3&quot;</h>[1 &lt; 2 &amp; &quot;3&quot;]");
  downloadData d{"v", "", {{"macOS", "", {{"a", "/x", "", "", true}, {"<b>", "/y?a=1&b=2", "", "", false}}}}};
  auto page = (*site)->renderDownload(d);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, "<h>v</h><macOS:a=/x!;&lt;b&gt;=/y?a=1&amp;b=2;>");
  auto empty = (*site)->renderDownload(downloadData{"v", "", {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "<h>v</h>none");
}

TEST(SiteHelpers, Tables) {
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
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", ".hidden", "manifest.json", "a/b", "a\\b", std::string_view("a\0b", 3)})
    EXPECT_FALSE(downloadable(bad)) << bad;
  EXPECT_EQ(attachment("a\"b\\c.zip"), R"(attachment; filename="a\"b\\c.zip")");
  EXPECT_EQ(attachment("line\r\nInjected: 1"), R"(attachment; filename="line\r\nInjected: 1")");
}

}  // namespace
}  // namespace marbulon::server
