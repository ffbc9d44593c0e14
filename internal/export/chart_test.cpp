/*
 * Checks the chart in layers, from its text lines up to the finished PDF. Edited copies of
 * SmallSong go through ChartLines and are compared line by line, and the two character helpers are
 * tested on fixed inputs. For TextPDF, Streams pulls the page contents out of the raw bytes so
 * that text, fonts and positions can be compared exactly. The last two tests compare a whole PDF
 * with a stored file and pass another to external PDF tools.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/export/export.h"
#include "internal/export/exporttest.h"

namespace marbulon::exports {
namespace {

using namespace testkit;

// Includes `from` and stops before `to`. An empty or absent `to` runs to the end, and an absent
// `from` gives an empty result.
std::vector<std::string> Between(const std::vector<std::string>& lines, std::string_view from, std::string_view to) {
  auto a = std::find(lines.begin(), lines.end(), from);
  if (a == lines.end()) return {};
  auto b = to.empty() ? lines.end() : std::find(a, lines.end(), to);
  return {a, b};
}

TEST(ChartLines, Header) {
  Project p = SmallSong();
  // Tick 7680 is two 4/4 bars of 3840 ticks, so both changes are reported from bar 3.
  p.TempoMap = std::vector<TempoEvent>{{0, 92.5, false}, {7680, 120, true}};
  p.MeterMap = std::vector<MeterEvent>{{0, 4, 4}, {7680, 6, 8}};
  p.Keys = {{0, "D", "minor", "user"}, {32 * 3840, "E", "minor", "user"}};
  p.Chords.push_back({32 * 3840, 3840, "Em", "user"});  // content up to bar 33 in 6/8 after bar 2
  auto lines = ChartLines(p);
  // Stops the test here if the header is short, since the lines below index up to 6.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "# Small Song");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Tempo: 92.5 BPM, 120 BPM from bar 3  ");
  EXPECT_EQ(lines[3], "Meter: 4/4, 6/8 from bar 3  ");
  // Bar 3 onwards is 6/8 (2880 ticks), so tick 122880 falls in bar 3 + (122880-7680)/2880 = bar 43.
  EXPECT_EQ(lines[4], "Key: D minor, E minor from bar 43  ");
  EXPECT_EQ(lines[6], "");
}

TEST(ChartLines, KeyNotSetAndLength) {
  Project p = SmallSong();
  p.Keys.clear();
  auto lines = ChartLines(p);
  EXPECT_EQ(lines[4], "Key: not set  ");
  // Four bars of content at 120 BPM: the bar after them starts at 8 s.
  EXPECT_EQ(lines[5], "Length: 4 bars (0:08)");
}

// Covers the wording of the Content column and shows that the Instrument column follows the drum
// check and the program, not the track's Input.
TEST(ChartLines, TracksTable) {
  Project p = SmallSong();
  Track drums = MidiTrack("trk-drums", "Drums", "drums", 0);
  Track vox = MidiTrack("trk-vox", "Vox", "vocal", 0);
  vox.Input = "audio";
  Track bus = MidiTrack("trk-bus", "Verb", "other", 0);
  bus.Input = "bus";
  Track lead = MidiTrack("trk-lead", "Lead", "lead", 81);
  lead.Clips = {NotesClip("g1", 0, 960, {}), NotesClip("g2", 960, 960, {}), NotesClip("h1", 1920, 960, {}, "human"),
                NotesClip("p1", 2880, 960, {})};
  // The pending clip counts through its three variants alone, so four clips give one recorded, two
  // generated and three proposals.
  lead.Clips[3].Pending = true;
  lead.Clips[3].Variants = {{.ID = "v1"}, {.ID = "v2"}, {.ID = "v3"}};
  p.Tracks.push_back(drums);
  p.Tracks.push_back(vox);
  p.Tracks.push_back(bus);
  p.Tracks.push_back(lead);
  auto table = Between(ChartLines(p), "## Tracks", "## Form");
  const std::vector<std::string> want = {
      "## Tracks",
      "",
      "| # | Track | Role | Instrument | Content |",
      "|---|---|---|---|---|",
      "| 1 | Piano | keys | GM 0 Acoustic Grand Piano | 1 recorded/imported clip(s) |",
      "| 2 | Drums | drums | GM drums | empty |",
      "| 3 | Vox | vocal | GM 0 Acoustic Grand Piano | empty |",
      "| 4 | Verb | other | GM 0 Acoustic Grand Piano | empty |",
      "| 5 | Lead | lead | GM 81 Lead 2 (sawtooth) | 1 recorded/imported clip(s), 2 generated clip(s), 3 uncommitted "
      "proposal(s), not exported |",
      "",
  };
  EXPECT_EQ(table, want);
}

// Form and grid are checked together because they treat gaps differently: the form lists a gap
// that the grid leaves out when it has no chords.
TEST(ChartLines, FormAndGrid) {
  struct Case {
    std::string name;
    std::vector<Section> sections;
    std::vector<ChordEvent> chords;
    // Length given to the first track's first clip, which can push the end of the song past the
    // last section or chord.
    int64_t clipEnd;
    std::vector<std::string> form, grid;
  };
  const int64_t bar = 3840;
  // In the first case F lasts two bars and so appears in bars 2 and 3, while C and G share bar 4.
  // In the second, the clip runs to bar 18, so the grid gains bars 13-18 after the last section
  // and its final row has two cells.
  const std::vector<Case> cases = {
      {"gap without chords gets a form line but no grid part",
       {{"a", "Verse", 0, 4 * bar, ""}, {"b", "Chorus", 8 * bar, 12 * bar, ""}},
       {{0, bar, "Dm", ""}, {bar, 2 * bar, "F", ""}, {3 * bar, bar / 2, "C", ""}, {3 * bar + bar / 2, bar / 2, "G", ""},
        {8 * bar, bar, "A", ""}},
       4 * bar,
       {"## Form", "", "- Verse: bars 1-4", "- (unnamed) bars 5-8", "- Chorus: bars 9-12", ""},
       {"### Verse (bars 1-4)", "", "      1 | Dm       | F        | F        | C G      |", "",
        "### Chorus (bars 9-12)", "", "      9 | A        | -        | -        | -        |", ""}},
      {"a chord in the gap and content after the last section",
       {{"a", "Verse", 0, 4 * bar, ""}, {"b", "Chorus", 8 * bar, 12 * bar, ""}},
       {{5 * bar, bar, "Bb", ""}, {13 * bar, bar, "Gm", ""}},
       18 * bar,
       {"## Form", "", "- Verse: bars 1-4", "- (unnamed) bars 5-8", "- Chorus: bars 9-12", ""},
       {"### Verse (bars 1-4)", "", "      1 | -        | -        | -        | -        |", "",
        "### (unnamed) (bars 5-8)", "", "      5 | -        | Bb       | -        | -        |", "",
        "### Chorus (bars 9-12)", "", "      9 | -        | -        | -        | -        |", "",
        "### (unnamed) (bars 13-18)", "", "     13 | -        | Gm       | -        | -        |",
        "     17 | -        | -        |", ""}},
      {"no sections, long symbols kept whole",
       {},
       {{0, bar, "Cmaj7#11/E", ""}},
       bar,
       {"## Form", "", "No sections marked.", ""},
       {"### (unnamed) (bars 1-1)", "", "      1 | Cmaj7#11/E |", ""}},
  };
  for (const auto& c : cases) {
    Project p = SmallSong();
    p.Sections = c.sections;
    p.Chords = c.chords;
    p.Tracks[0].Clips[0].Len = c.clipEnd;
    auto lines = ChartLines(p);
    EXPECT_EQ(Between(lines, "## Form", "## Chords"), c.form) << c.name;
    auto grid = Between(lines, "## Chords", "");
    auto all = std::find(lines.begin(), lines.end(), "## Chords");
    // Must hold before the next line steps two past the heading and its blank line.
    ASSERT_NE(all, lines.end());
    std::vector<std::string> got(all + 2, lines.end());
    EXPECT_EQ(got, c.grid) << c.name;
  }
}

TEST(ChartLines, NoChords) {
  Project p = SmallSong();
  p.Chords.clear();
  auto lines = ChartLines(p);
  // The message is the last line, so no grid follows it.
  EXPECT_EQ(lines.back(), "No chords on the chord lane.");
}

TEST(AsciiOnly, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"B\u266d \u2192 F\u266f", "Bb -> F#"},
      {"Verse \u2013 Chorus \u2014 end\u2026", "Verse - Chorus - end..."},
      {"Caf\u00e9", "Caf?"},
      {"\xff\xfe ok", "?? ok"},
      {"\xe2\x82", "??"},  // a cut sequence: each byte on its own
      {"\U0001F3B8", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(asciiOnly(c.in), c.want) << c.in;
  EXPECT_EQ(pdfEscape("a(b)c\\d"), "a\\(b\\)c\\\\d");
}

// The content streams of a PDF made by TextPDF, in page order.
std::vector<std::string> Streams(const std::string& pdf) {
  std::vector<std::string> out;
  size_t at = 0;
  // The keyword also matches the tail of "endstream", which the check on the three characters
  // before it filters out. The search resumes at the closing keyword, so that branch runs after
  // each stream found.
  while ((at = pdf.find("stream\n", at)) != std::string::npos) {
    if (at >= 3 && pdf.compare(at - 3, 3, "end") == 0) {
      at += 7;
      continue;
    }
    // Seven is the length of "stream\n".
    const size_t from = at + 7;
    const size_t to = pdf.find("endstream", from);
    out.push_back(pdf.substr(from, to - from));
    at = to;
  }
  return out;
}

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches would be counted too.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// 120 short lines fill two pages of 52 and leave 16 for the third.
TEST(TextPDF, Paging) {
  std::vector<std::string> lines;
  for (int i = 0; i < 120; ++i) lines.push_back("line " + std::to_string(i));
  const std::string pdf = TextPDF(lines);
  EXPECT_NE(pdf.find("/Count 3 /Kids [5 0 R 7 0 R 9 0 R]"), std::string::npos);
  // Four shared objects and two for each of three pages make 10, and the table adds its entry 0.
  EXPECT_NE(pdf.find("xref\n0 11\n"), std::string::npos);
  EXPECT_NE(pdf.find("10 0 obj\n"), std::string::npos);
  EXPECT_EQ(pdf.find("11 0 obj\n"), std::string::npos);
  auto s = Streams(pdf);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(Count(s[0], " Tj ET\n"), 53u);  // 52 lines and the footer
  EXPECT_EQ(Count(s[1], " Tj ET\n"), 53u);
  // The remaining 16 lines and the footer.
  EXPECT_EQ(Count(s[2], " Tj ET\n"), 17u);
  EXPECT_NE(s[2].find("(page 3 of 3)"), std::string::npos);

  const std::string empty = TextPDF({});
  auto es = Streams(empty);
  ASSERT_EQ(es.size(), 1u);
  // An empty chart still has one page, with nothing but the footer on it.
  EXPECT_EQ(es[0], "BT /F1 8 Tf 488.0 27.0 Td (page 1 of 1) Tj ET\n");
}

// Baselines drop by 19 after the title, 15 after the second heading and 13 after the others. The
// separator row leaves no gap, and body text loses its trailing spaces while the title keeps them.
TEST(TextPDF, StylesAndSpacing) {
  const std::string pdf = TextPDF({"# Title  ", "## Part", "### Sub", "|---|---|", "body (x)   ", "B\u266d"});
  auto s = Streams(pdf);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0],
            "BT /F2 16 Tf 54.0 738.0 Td (Title  ) Tj ET\n"
            "BT /F2 12 Tf 54.0 719.0 Td (Part) Tj ET\n"
            "BT /F2 10 Tf 54.0 704.0 Td (Sub) Tj ET\n"
            "BT /F1 10 Tf 54.0 691.0 Td (body \\(x\\)) Tj ET\n"
            "BT /F1 10 Tf 54.0 678.0 Td (Bb) Tj ET\n"
            "BT /F1 8 Tf 488.0 27.0 Td (page 1 of 1) Tj ET\n");
}

TEST(TextPDF, LongLinesContinue) {
  // 84 characters fit at 10 points, 52 at 16.
  const std::string fits(84, 'x');
  // Thirty copies of "word " make exactly 150 characters. TextPDF strips the final space, leaving
  // 149.
  std::string words;
  while (words.size() < 150) words += "word ";
  const std::string unbroken(100, 'y');
  const std::string pdf = TextPDF({fits, words, unbroken, "# " + std::string(60, 'T')});
  auto s = Streams(pdf);
  ASSERT_EQ(s.size(), 1u);
  std::vector<std::string> texts;
  std::istringstream in(s[0]);
  for (std::string l; std::getline(in, l);) {
    // The text sits between " Td (", five characters long, and ") Tj". This works because none of
    // the inputs contains parentheses.
    const size_t a = l.find(") Tj"), b = l.find(" Td (");
    texts.push_back(l.substr(b + 5, a - b - 5));
  }
  texts.pop_back();  // footer
  // One piece for the line that fits and two for each of the others. The indexes below depend on
  // this count.
  ASSERT_EQ(texts.size(), 1u + 2 + 2 + 2) << s[0];
  EXPECT_EQ(texts[0], fits);
  // Broken at the last space within 84 characters; the space itself goes.
  EXPECT_LE(texts[1].size(), 84u);
  // Index 84 holds a space, so the first piece is 17 whole words and ends in a letter.
  EXPECT_EQ(texts[1].back(), 'd');
  // The first added space is the one dropped at the break, the second the one stripped from the
  // end of the line.
  EXPECT_EQ(texts[1] + " " + texts[2] + " ", words);
  EXPECT_EQ(texts[3], std::string(84, 'y'));
  EXPECT_EQ(texts[4], std::string(16, 'y'));
  EXPECT_EQ(texts[5], std::string(52, 'T'));
  EXPECT_EQ(texts[6], std::string(8, 'T'));
  // Five body lines bring the first title piece to 673, and its 19-point step puts the second at
  // 654.
  EXPECT_NE(s[0].find("/F2 16 Tf 54.0 654.0 Td (TTTTTTTT)"), std::string::npos) << "continuations keep the style";
}

// The chart of a small song, pinned byte for byte.
TEST(TextPDF, Golden) {
  const std::string pdf = TextPDF(ChartLines(SmallSong()));
  const std::string path = std::string(MARBULON_TESTDATA) + "/small-chart.pdf";
  // With the variable set, the stored file is rewritten first, so the comparison below then reads
  // back what was just written.
  if (std::getenv("MARBULON_UPDATE_GOLDEN")) WriteFile(path, pdf);
  EXPECT_EQ(pdf, ReadFile(path));
}

// The value of a "Name:   value" line.
std::string Field(const std::string& out, const std::string& name) {
  // Takes the first line that starts with the name and a colon, and drops the spaces before the
  // value. A missing name gives an empty string.
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(name + ":")) {
      std::string v = l.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
  return "";
}

// Offsets and lengths checked by independent readers.
TEST(TextPDF, Peers) {
  // One missing tool skips the whole test instead of failing it.
  for (const char* tool : {"pdfinfo", "qpdf", "pdftotext", "pdftoppm"})
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  TempDir dir;
  std::vector<std::string> lines = ChartLines(SmallSong());
  // Each filler line holds parentheses, a backslash, a character with a replacement and one
  // without, so escaping and asciiOnly are both seen by the external readers.
  for (int i = 0; i < 70; ++i) lines.push_back("filler (" + std::to_string(i) + ") \\ \u2192 \u00e9");
  // Far wider than 84 characters, with an unbroken run of 120, so it wraps both at a space and in
  // the middle of a word.
  lines.push_back("| 1 | Piano | keys | GM 0 Acoustic Grand Piano | " + std::string(120, 'c') + " |");
  const std::string file = dir / "chart.pdf";
  WriteFile(file, TextPDF(lines));

  auto info = Shell("pdfinfo " + file);
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(Field(info.out, "PDF version"), "1.4") << info.out;
  // The seventy fillers push the chart past the 52 lines of one page.
  EXPECT_EQ(Field(info.out, "Pages"), "2") << info.out;
  EXPECT_EQ(Field(info.out, "Page size"), "612 x 792 pts (letter)") << info.out;

  auto check = Shell("qpdf --check " + file);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;

  auto text = Shell("pdftotext -layout " + file + " -");
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("Small Song"), std::string::npos);
  EXPECT_NE(text.out.find("Tempo: 120 BPM"), std::string::npos);
  // The parentheses and backslash come back unescaped, the arrow as "->" and the accented letter
  // as a question mark.
  EXPECT_NE(text.out.find("filler (69) \\ -> ?"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Bb"), std::string::npos);
  EXPECT_NE(text.out.find("page 2 of 2"), std::string::npos);
  // ChartLines does emit the separator row, so its absence shows that TextPDF dropped it.
  EXPECT_EQ(text.out.find("|---"), std::string::npos);

  // Renders each page to its own numbered image. A low resolution is enough, since just the exit
  // status and the two files are checked.
  auto png = Shell("pdftoppm -png -r 30 " + file + " " + (dir / "page"));
  EXPECT_EQ(png.status, 0) << png.out;
  EXPECT_TRUE(std::filesystem::exists(dir / "page-1.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / "page-2.png"));
}

}  // namespace
}  // namespace marbulon::exports
