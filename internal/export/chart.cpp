// The chord chart: the same lines go into chart.md as they are and into
// chart.pdf through a tiny typesetter of our own (PDF 1.4, the standard
// Courier fonts, nothing embedded), so the chart needs no PDF library.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/export/export.h"
#include "internal/midi/gm.h"
#include "internal/project/ops.h"

namespace marbulon::exports {

using project::Project;
using project::TimeMap;
using project::Track;

namespace {

// "m:ss" of whole seconds.
std::string minSec(double seconds) {
  // The fraction is cut off, not rounded, so 8.9 gives "0:08". Minutes do not roll over into
  // hours: 3600 gives "60:00".
  const int64_t s = static_cast<int64_t>(seconds);
  return fmt::format("{}:{:02d}", s / 60, s % 60);
}

std::string instrumentText(const Track& t) {
  if (project::IsDrums(t)) return "GM drums";
  return fmt::format("GM {} {}", t.Instrument.Program, midi::ProgramName(t.Instrument.Program));
}

// A run of bars printed under one heading, either a section or a gap between sections.
struct part {
  std::string name;
  int64_t first = 0;  // 1-based
  int64_t end = 0;    // 1-based, exclusive
};

// Splits the song into sections and the gaps around them, then prints each as rows of four bars.
// `last` is the 0-based index of the last bar, while the parts hold 1-based numbers.
void chordGrid(const Project& p, const TimeMap& tm, int64_t last, std::vector<std::string>& out) {
  std::vector<part> parts;
  int64_t next = 1;
  for (const auto& s : p.Sections) {
    const int64_t first = tm.BarIndex(s.StartTick) + 1;
    // EndTick is exclusive, so one tick less falls in the section's last bar. The + 2 below makes
    // that index 1-based and then exclusive: ticks 0 to 15360 in 4/4 with 3840-tick bars give
    // index 3 and end 5, so bars 1-4.
    const int64_t lastBarOf = tm.BarIndex(s.EndTick - 1);
    if (next < first) parts.push_back({"(unnamed)", next, first});
    parts.push_back({s.Name, first, lastBarOf + 2});
    next = lastBarOf + 2;
  }
  // Bars after the last section, or the whole song when there are no sections.
  if (next <= last + 1) parts.push_back({"(unnamed)", next, last + 2});

  for (const auto& pt : parts) {
    std::vector<std::string> cells;
    bool any = false;
    for (int64_t b = pt.first; b < pt.end; ++b) {
      // BarRange takes 1-based bar numbers, unlike BarIndex and BarStart, which work from 0.
      const auto [from, to] = tm.BarRange(b, b);
      std::string cell;
      for (const auto& c : p.Chords) {
        // Half-open overlap: a chord that ends exactly on the barline stays out of the next bar,
        // and one held across bars is repeated in each of them.
        if (c.Tick < to && c.Tick + c.Dur > from) {
          if (!cell.empty()) cell += ' ';
          cell += c.Symbol;
          any = true;
        }
      }
      cells.push_back(cell.empty() ? "-" : cell);
    }
    // A gap without chords is dropped, but a named section is kept and shows a dash for each bar.
    if (!any && pt.name == "(unnamed)") continue;
    out.push_back(fmt::format("### {} (bars {}-{})", pt.name, pt.first, pt.end - 1));
    out.push_back("");
    for (size_t i = 0; i < cells.size(); i += 4) {
      // The four leading spaces make the row a Markdown code block, which keeps the column
      // padding. The number is that of the row's first bar.
      std::string row = fmt::format("    {:3d} | ", pt.first + static_cast<int64_t>(i));
      for (size_t j = i; j < std::min(cells.size(), i + 4); ++j) {
        if (j > i) row += " | ";
        // Pads to eight characters but never cuts, so a longer symbol widens its own cell.
        row += fmt::format("{:<8}", cells[j]);
      }
      row += " |";
      out.push_back(std::move(row));
    }
    out.push_back("");
  }
}

}  // namespace

std::string content(const Track& t) {
  int64_t recorded = 0, generated = 0, proposals = 0;
  for (const auto& c : t.Clips) {
    // Variants are counted before the pending check, so a pending clip adds its proposals here
    // without being counted as recorded or generated.
    proposals += static_cast<int64_t>(c.Variants.size());
    if (c.Pending) continue;
    if (c.Origin == project::OriginHuman)
      ++recorded;
    else
      ++generated;
  }
  std::vector<std::string> items;
  if (recorded > 0) items.push_back(fmt::format("{} recorded/imported clip(s)", recorded));
  if (generated > 0) items.push_back(fmt::format("{} generated clip(s)", generated));
  if (proposals > 0) items.push_back(fmt::format("{} uncommitted proposal(s), not exported", proposals));
  if (items.empty()) return "empty";
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

std::vector<std::string> ChartLines(const Project& p) {
  std::vector<std::string> out;
  auto tmr = project::TimeMapOf(p);
  // Without a usable time map no bar can be worked out, so the chart is just its title.
  if (!tmr) return {fmt::format("# {}", p.Name)};
  const TimeMap& tm = *tmr;
  const int64_t last = lastBar(p, tm);
  auto barOf = [&](int64_t tick) { return tm.BarIndex(tick) + 1; };

  out.push_back(fmt::format("# {}", p.Name));
  out.push_back("");

  std::string tempo;
  const auto tempos = project::Items(p.TempoMap);
  for (size_t i = 0; i < tempos.size(); ++i) {
    // The first entry is taken as the starting value and names no bar; later ones say where they
    // begin. Meter and key below follow the same pattern.
    if (i == 0)
      tempo = base::FormatG(tempos[i].BPM) + " BPM";
    else
      tempo += fmt::format(", {} BPM from bar {}", base::FormatG(tempos[i].BPM), barOf(tempos[i].Tick));
  }
  // The two trailing spaces are a Markdown line break, which keeps these header lines from flowing
  // into one paragraph.
  out.push_back("Tempo: " + tempo + "  ");

  std::string meter;
  const auto meters = project::Items(p.MeterMap);
  for (size_t i = 0; i < meters.size(); ++i) {
    if (i == 0)
      meter = fmt::format("{}/{}", meters[i].Num, meters[i].Den);
    else
      meter += fmt::format(", {}/{} from bar {}", meters[i].Num, meters[i].Den, barOf(meters[i].Tick));
  }
  out.push_back("Meter: " + meter + "  ");

  std::string key;
  for (size_t i = 0; i < p.Keys.size(); ++i) {
    const auto& k = p.Keys[i];
    if (i == 0)
      key = fmt::format("{} {}", k.Tonic, k.Mode);
    else
      key += fmt::format(", {} {} from bar {}", k.Tonic, k.Mode, barOf(k.Tick));
  }
  out.push_back("Key: " + (key.empty() ? std::string("not set") : key) + "  ");
  // last + 1 serves both as the number of bars and as the 0-based index of the bar after the end,
  // whose start time is the length of the song.
  out.push_back(fmt::format("Length: {} bars ({})", last + 1, minSec(tm.Seconds(tm.BarStart(last + 1)))));
  out.push_back("");

  out.push_back("## Tracks");
  out.push_back("");
  out.push_back("| # | Track | Role | Instrument | Content |");
  out.push_back("|---|---|---|---|---|");
  for (size_t i = 0; i < p.Tracks.size(); ++i) {
    const Track& t = p.Tracks[i];
    out.push_back(fmt::format("| {} | {} | {} | {} | {} |", i + 1, t.Name, project::Part(t), instrumentText(t),
                              content(t)));
  }
  out.push_back("");

  out.push_back("## Form");
  out.push_back("");
  if (p.Sections.empty()) {
    out.push_back("No sections marked.");
  } else {
    int64_t prev = 0;
    for (const auto& s : p.Sections) {
      // The second test drops a gap that begins and ends inside the same bar. Bars after the last
      // section get no line here, though chordGrid can still print them.
      if (prev < s.StartTick && tm.BarIndex(prev) < tm.BarIndex(s.StartTick))
        out.push_back(fmt::format("- (unnamed) bars {}-{}", tm.BarIndex(prev) + 1, tm.BarIndex(s.StartTick - 1) + 1));
      out.push_back(fmt::format("- {}: bars {}-{}", s.Name, tm.BarIndex(s.StartTick) + 1, tm.BarIndex(s.EndTick - 1) + 1));
      prev = s.EndTick;
    }
  }
  out.push_back("");

  out.push_back("## Chords");
  out.push_back("");
  if (p.Chords.empty()) {
    out.push_back("No chords on the chord lane.");
    return out;
  }
  chordGrid(p, tm, last, out);
  return out;
}

// After this step one byte is one Courier column, which the wrapping in addWrapped relies on.
std::string asciiOnly(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = base::DecodeRune(s);  // an invalid byte gives U+FFFD, which becomes "?"
    s.remove_prefix(d.width);
    switch (d.rune) {
      case 0x2013: case 0x2014: out += '-'; break;
      case 0x266D: out += 'b'; break;
      case 0x266F: out += '#'; break;
      case 0x2192: out += "->"; break;
      case 0x2026: out += "..."; break;
      default:
        if (d.rune < 0x80)
          out += static_cast<char>(d.rune);
        else
          out += '?';
    }
  }
  return out;
}

// Parentheses delimit a PDF string and the backslash escapes, so these three need a backslash in
// front. Apply it after wrapping, or the added characters would count towards the width.
std::string pdfEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

namespace {

struct styled {
  std::string text;
  bool bold = false;
  double size = 10;
};

// Courier advances 0.6 em per character; the text runs from x 54 to 558.
size_t charsThatFit(double size) { return static_cast<size_t>(504.0 / (0.6 * size) + 1e-9); }

// A line wider than the text area continues on the next typeset line,
// broken at the last space that keeps the piece within the width, else at
// the width itself. Lines that fit are left exactly as they are.
void addWrapped(std::vector<styled>& out, styled line) {
  // 84 characters at 10 points, 70 at 12 and 52 at 16. The small addend in charsThatFit keeps an
  // exact quotient from being truncated to one less by rounding.
  const size_t max = charsThatFit(line.size);
  std::string rest = std::move(line.text);
  while (rest.size() > max) {
    // The search includes index max itself, so a piece of exactly max characters followed by a
    // space stays whole. That space is then skipped.
    size_t cut = rest.rfind(' ', max);
    size_t skip = 1;
    // A break at index 0 would emit an empty piece, so a leading space counts as no break at all.
    if (cut == std::string::npos || cut == 0) {
      cut = max;
      skip = 0;
    }
    out.push_back({rest.substr(0, cut), line.bold, line.size});
    rest.erase(0, cut + skip);
  }
  out.push_back({std::move(rest), line.bold, line.size});
}

}  // namespace

// Styles each line by its Markdown prefix, wraps it, cuts the result into pages and writes the PDF
// objects in a fixed order, followed by the table of their byte offsets.
std::string TextPDF(const std::vector<std::string>& lines) {
  std::vector<styled> typeset;
  for (const auto& raw : lines) {
    std::string l = asciiOnly(raw);
    styled s;
    if (l.starts_with("# ")) {
      s = {l.substr(2), true, 16};
    } else if (l.starts_with("## ")) {
      s = {l.substr(3), true, 12};
    } else if (l.starts_with("### ")) {
      // The table's separator row means something in Markdown alone, so it takes no line in the
      // PDF.
      s = {l.substr(4), true, 10};
    } else if (l.starts_with("|---")) {
      continue;
    } else {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      s = {std::move(l), false, 10};
    }
    addWrapped(typeset, std::move(s));
  }

  constexpr size_t kPerPage = 52;
  // Rounds up, with at least one page: 120 lines make 3 pages, and an empty input still gives a
  // page with its footer.
  const size_t pages = std::max<size_t>(1, (typeset.size() + kPerPage - 1) / kPerPage);

  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  auto object = [&](std::string_view body) {
    // The offset must be taken before the header is written. An object's number is its position in
    // this list, so the order of the calls decides what the references below point to.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n", offsets.size());
    out += body;
    out += "\nendobj\n";
  };

  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Objects 1 to 4 are the catalog, page tree and two fonts. Page j is then object 5 + 2j and its
  // content 6 + 2j, so three pages are 5, 7 and 9.
  for (size_t j = 0; j < pages; ++j) kids += fmt::format("{}{} 0 R", j ? " " : "", 5 + 2 * j);
  object(fmt::format("<< /Type /Pages /Count {} /Kids [{}] >>", pages, kids));
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Bold >>");
  for (size_t j = 0; j < pages; ++j) {
    std::string stream;
    double y = 738;
    const size_t from = j * kPerPage, to = std::min(typeset.size(), from + kPerPage);
    for (size_t i = from; i < to; ++i) {
      const styled& s = typeset[i];
      stream += fmt::format("BT /{} {:.0f} Tf {:.1f} {:.1f} Td ({}) Tj ET\n", s.bold ? "F2" : "F1", s.size, 54.0, y,
                            pdfEscape(s.text));
      // Body lines step down 13 points and headings by their extra size as well: 15 at size 12, 19
      // at size 16. A full page of body text ends at 75, clear of the footer at 27.
      y -= 13;
      if (s.size > 10) y -= s.size - 10;
    }
    stream += fmt::format("BT /F1 8 Tf {:.1f} {:.1f} Td (page {} of {}) Tj ET\n", 488.0, 27.0, j + 1, pages);
    object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.0f} {:.0f}] /Resources << /Font << /F1 3 0 R "
                       "/F2 4 0 R >> >> /Contents {} 0 R >>",
                       612.0, 792.0, 6 + 2 * j));
    // Each drawing line ends in a newline, so endstream starts on its own line and Length matches
    // the bytes between the keywords.
    object(fmt::format("<< /Length {} >>\nstream\n{}endstream", stream.size(), stream));
  }

  const size_t xref = out.size();
  // The count is one more than the number of objects because entry 0 heads the free list.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  // Each entry must be exactly 20 bytes, which is why a space stands before the newline.
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  return out;
}

}  // namespace marbulon::exports
