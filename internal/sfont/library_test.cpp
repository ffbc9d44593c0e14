/*
 * Checks the instrument library through its public calls, with real files in a temporary folder
 * that each fixture test makes and removes. The fixture's Put and PutSFZ lay down fonts built in
 * memory by the sftest helpers, a Library is opened on the folder, and the tests compare its ids,
 * listings and error texts with what then lies on disk. Since the library reads the folder afresh,
 * a test may add or rewrite files after the Library is made and expect the next call to notice.
 */
#include "internal/sfont/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/sfont/sfonttest.h"

namespace marbulon::sfont {
namespace {

namespace fs = std::filesystem;
using namespace sftest;

// The smallest font that opens: generator 41 in the preset's zone points at instrument 0, and
// generator 53 in the instrument's zone points at sample 0. The 400 zero bytes are 200 frames of
// 16 bits, so the sample's end at 100 lies inside them. The name is also stored as the font's own
// name, which the listing and cache tests read back.
std::string TinyFont(const std::string& name, int program = 0) {
  return Build({{name + " preset", program, 0, {{{{41, 0}}}}}}, {{"I", {{{{53, 0}}}}}},
               {{"s", 0, 100, 10, 90, 44100, 60, 0, 1}}, std::string(400, '\0'), name);
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run side by side out of each
    // other's folders.
    root = fs::temp_directory_path() /
           ("sfont-lib-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "elsewhere");
    // Only the path is set; the folder itself first appears when Put or the library writes into
    // it, so the import tests also cover a missing instruments folder.
    dir = root / "instruments";
  }
  void TearDown() override { fs::remove_all(root); }
  void Put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the library looks.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void PutSFZ(const fs::path& p) {
    Put(p, "<region> sample=a.wav");
    // The region names its sample relative to the .sfz file, so the WAV must lie beside it;
    // without it the instrument has no playable region and fails to open.
    Put(p.parent_path() / "a.wav", MakeWAV({}));
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code a folder that doesn't exist yields an empty set instead of an exception.
    for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
  std::vector<std::string> Ids(Library& lib) {
    std::vector<std::string> out;
    for (const Info& i : lib.List()) out.push_back(i.id);
    return out;
  }
  fs::path root, dir;
};

TEST(IDFor, Names) {
  struct Case {
    std::string path, want;
  } cases[] = {{"/sounds/My Grand Piano.SF2", "my-grand-piano"}, {"gm.sf2", "font-gm"}, {"!!!.sf3", "font-"},
               {"--Strings__2--.sf2", "strings-2"}, {"Grand-piano.sfz", "grand-piano"}, {"noext", "noext"}};
  for (const Case& c : cases) EXPECT_EQ(IDFor(c.path), c.want) << c.path;
}

TEST_F(LibraryTest, ImportTwiceAndRefusals) {
  Library lib(dir.string(), "");
  auto a = lib.Import("Piano.sf2", TinyFont("Piano"));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(*a, "piano");
  // The folder part of an uploaded name is dropped and the extension comes out in lower case, so
  // this becomes "Piano 2.sf2" and its id "piano-2".
  auto b = lib.Import("uploads/Piano.SF2", TinyFont("Piano"));
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*b, "piano-2");
  EXPECT_EQ(Files(), (std::set<std::string>{"Piano.sf2", "Piano 2.sf2"}));

  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"kit.sfz", "<region>", "an SFZ instrument plays its samples from its own folder, so it can't be uploaded on its own: "
                              "in the desktop app, Import SoundFont… links it where it is; here, put its library folder "
                              "in the server's instruments folder"},
      {"notes.txt", TinyFont("x"), "not a SoundFont (.sf2, .sf3) or SFZ instrument (.sfz)"},
      {"broken.sf2", "RIFF....WAVE", "broken.sf2: not a SoundFont (RIFF sfbk)"},
  };
  for (const Case& c : cases) {
    auto r = lib.Import(c.name, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(Files(), (std::set<std::string>{"Piano.sf2", "Piano 2.sf2"}));  // nothing written, no temporaries

  Library none("", "");
  EXPECT_EQ(none.Import("a.sf2", TinyFont("a")).error().message(), "no instruments folder configured");
  EXPECT_EQ(none.Link("/x/a.sfz").error().message(), "no instruments folder configured");
  // The missing folder is reported before the arguments are looked at; with a folder, the same
  // empty sample list gives "no samples".
  EXPECT_EQ(none.BuildFrom("a", {}).error().message(), "no instruments folder configured");
}

TEST_F(LibraryTest, SameNameImportsAtOnceMakeTwoFiles) {
  Library lib(dir.string(), "");
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<std::string> got(6);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); i++)
    ts.emplace_back([&, i] {
      auto r = lib.Import("Same.sf2", TinyFont("Same"));
      // An error text takes the place of the id, so two calls that fail alike make the set below
      // too small and the test fails.
      got[i] = r ? *r : r.error().message();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  EXPECT_EQ(Files().size(), got.size());
}

TEST_F(LibraryTest, ListOrderAndGM) {
  Put(root / "gm.sf2", TinyFont("General", 0));
  Put(dir / "b.sf2", TinyFont("b"));
  Put(dir / "a.SF3", TinyFont("A"));
  Put(dir / "bad.sf2", "RIFF");
  Put(dir / "folder.sf2" / "x", "");  // a folder is not a font
  Library lib(dir.string(), (root / "gm.sf2").string());
  auto list = lib.List();
  // The built-in font, a, b and bad; the folder named "folder.sf2" is left out.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "gm");
  EXPECT_TRUE(list[0].builtin);
  EXPECT_EQ(list[1].name, "A");
  EXPECT_EQ(list[1].file, "a.SF3");
  EXPECT_EQ(list[2].name, "b");
  EXPECT_EQ(list[3].id, "bad");
  // A font that can't be opened has no name of its own to show, so its file name stands in and
  // also decides its place in the order.
  EXPECT_EQ(list[3].name, "bad.sf2");
  EXPECT_NE(list[3].error.find("not a SoundFont"), std::string::npos);
  auto json = base::json::Marshal(list[1]);
  ASSERT_TRUE(json.has_value());
  // The false builtin flag and the empty error are left out of the JSON.
  EXPECT_EQ(*json, R"({"id":"a","name":"A","file":"a.SF3","presets":[{"name":"A preset","bank":0,"program":0}]})");
  EXPECT_EQ(lib.Path("gm"), (root / "gm.sf2").string());
  EXPECT_EQ(lib.Path("b"), (dir / "b.sf2").string());
  EXPECT_FALSE(lib.Path("c").has_value());
  EXPECT_EQ(lib.Font("c").error().message(), "no instrument library \"c\"");
}

TEST_F(LibraryTest, SFZIdsAndDepth) {
  // The plain id "piano" goes to the SoundFont below, so this one gets its folder's name in front:
  // "grand-piano".
  PutSFZ(dir / "Grand" / "piano.sfz");
  PutSFZ(dir / "Upright" / "piano.sfz");
  PutSFZ(dir / "z" / "Upright" / "piano.sfz");  // both names taken: left out
  // Three folders down is still found; the next one, four down, is not, and neither is anything in
  // a folder whose name starts with a dot.
  PutSFZ(dir / "a" / "b" / "c" / "deep3.sfz");
  PutSFZ(dir / "a" / "b" / "c" / "d" / "deep4.sfz");
  PutSFZ(dir / ".hidden" / "h.sfz");
  Put(dir / "piano.sf2", TinyFont("p"));  // SoundFonts claim ids first
  Library lib(dir.string(), "");
  auto list = lib.List();
  std::map<std::string, std::string> byID;
  for (const Info& i : list) byID[i.id] = lib.Path(i.id).value_or("");
  EXPECT_EQ(byID, (std::map<std::string, std::string>{
                      {"piano", (dir / "piano.sf2").string()},
                      {"grand-piano", (dir / "Grand" / "piano.sfz").string()},
                      {"upright-piano", (dir / "Upright" / "piano.sfz").string()},
                      {"deep3", (dir / "a" / "b" / "c" / "deep3.sfz").string()},
                  }));
  for (const Info& i : list) EXPECT_EQ(i.error, "") << i.id;
}

TEST_F(LibraryTest, LinkAndLinkedJSON) {
  PutSFZ(root / "elsewhere" / "kit" / "drums.sfz");
  PutSFZ(dir / "inside" / "keys.sfz");
  Library lib(dir.string(), "");
  // Already covered by the instruments folder: linked.json stays as it is.
  auto in = lib.Link((dir / "inside" / "keys.sfz").string());
  ASSERT_TRUE(in.has_value()) << in.error().message();
  EXPECT_EQ(*in, "keys");
  EXPECT_FALSE(fs::exists(dir / "linked.json"));

  auto out = lib.Link((root / "elsewhere" / "kit" / "." / "drums.sfz").string());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "drums");
  std::stringstream ss;
  ss << std::ifstream(dir / "linked.json").rdbuf();
  EXPECT_EQ(ss.str(), "[\n  \"" + (root / "elsewhere" / "kit").string() + "\"\n]");
  // Linking it again changes nothing.
  ASSERT_TRUE(lib.Link((root / "elsewhere" / "kit" / "drums.sfz").string()).has_value());
  std::stringstream again;
  again << std::ifstream(dir / "linked.json").rdbuf();
  EXPECT_EQ(again.str(), ss.str());
  EXPECT_EQ(Files(), (std::set<std::string>{"inside", "linked.json"}));

  // A relative path gets the same refusal as a wrong extension, while a well-formed path to a
  // missing file reports the failed open.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"relative/x.sfz", "not an SFZ instrument (.sfz)"},
      {(root / "x.sf2").string(), "not an SFZ instrument (.sfz)"},
      {(root / "none.sfz").string(), "none.sfz: open " + (root / "none.sfz").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(lib.Link(c.path).error().message(), c.want) << c.path;
}

TEST_F(LibraryTest, CacheFollowsTheFile) {
  Put(dir / "f.sf2", "RIFF");
  Library lib(dir.string(), "");
  auto bad = lib.Font("f");
  ASSERT_FALSE(bad.has_value());
  const std::string err = bad.error().message();
  EXPECT_EQ(lib.Font("f").error().message(), err);  // the cached error
  // Gives the rewritten file a later modification time, even where the file system's time stamps
  // are coarse; with an equal one the cached entry could still match.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Put(dir / "f.sf2", TinyFont("Fixed"));
  auto good = lib.Font("f");
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ((*good)->Name, "Fixed");
  auto same = lib.Font("f");
  ASSERT_TRUE(same.has_value());
  // The first pointer is still held here, so a font opened anew could not have the same address;
  // equal pointers prove the cache was used.
  EXPECT_EQ(same->get(), good->get());  // served from the cache
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Put(dir / "f.sf2", TinyFont("Changed"));
  auto changed = lib.Font("f");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ((*changed)->Name, "Changed");
}

TEST_F(LibraryTest, BuildFrom) {
  Library lib(dir.string(), "");
  std::vector<SampleIn> s = {{"C4", 44100, 60, 0, std::vector<float>(100, 0.1f)}};
  auto id = lib.BuildFrom("My Sampler", s);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "my-sampler");
  auto again = lib.BuildFrom("My Sampler", s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "my-sampler-2");
  EXPECT_EQ(Files(), (std::set<std::string>{"My Sampler.sf2", "My Sampler 2.sf2"}));
  auto f = lib.Font("my-sampler");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // One sample in gives one zone out.
  EXPECT_EQ((*f)->Presets.at(0).Zones.size(), 1u);
  EXPECT_EQ(lib.BuildFrom("x", {}).error().message(), "no samples");
}

}  // namespace
}  // namespace marbulon::sfont
