// Names and measures shared by the export's files: slugs, the track file
// list, the song's end with its bar of tail, and the request's options.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/export/export.h"
#include "internal/project/ops.h"

namespace marbulon::exports {

namespace json = base::json;

const json::Record<Options>& JsonRecord(const Options*) {
  static const json::Record<Options> r("export.Options", {
      json::F<&Options::MIDI>("midi"),
      json::F<&Options::Stems>("stems"),
      json::F<&Options::Mixdown>("mixdown"),
      json::F<&Options::Chart>("chart"),
      json::F<&Options::Zip>("zip"),
      json::F<&Options::BakeFeel>("bakeFeel"),
      json::F<&Options::Reverb>("reverb"),
      json::F<&Options::SampleRate>("sampleRate", json::OmitEmpty),
  });
  return r;
}

base::Status CheckSampleRate(int64_t rate) {
  // Every buffer of an export is sized from the rate: a negative or huge one
  // must not get that far.
  if (rate == 0 || (rate >= kMinRate && rate <= kMaxRate)) return {};
  return base::Fail(fmt::format("export: sample rate {} is out of range (0 for {}, or {} to {})", rate, kDefaultRate,
                                kMinRate, kMaxRate));
}

std::string Slug(std::string_view name) {
  const std::string lower = base::ToLower(name);
  std::string out;
  bool dash = false;  // the last thing appended was a separator
  std::string_view s = lower;
  while (!s.empty()) {
    const auto d = base::DecodeRune(s);
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    if (r < 0x80 && (base::IsLetter(r) || base::IsDecimalDigit(r))) {
      out += static_cast<char>(r);
      dash = false;
    } else if (base::IsLetter(r) || base::IsDecimalDigit(r)) {
      // Letters and digits of other scripts leave no trace.
    } else if (!out.empty() && !dash) {
      out += '-';
      dash = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  size_t lead = 0;
  while (lead < out.size() && out[lead] == '-') ++lead;
  out.erase(0, lead);
  return out.empty() ? "untitled" : out;
}

std::vector<trackFile> trackFiles(const project::Project& p) {
  std::vector<trackFile> out;
  for (size_t i = 0; i < p.Tracks.size(); ++i) {
    const auto& t = p.Tracks[i];
    trackFile f{&t, fmt::format("{:02d}-{}", i + 1, Slug(t.Name)), 0, 0};
    for (const auto& c : t.Clips) {
      if (!c.Pending) f.notes += static_cast<int64_t>(c.Notes.size());
      if (!c.AudioRef.empty()) ++f.audio;
    }
    if (f.notes > 0 || f.audio > 0) out.push_back(std::move(f));
  }
  return out;
}

int64_t contentEnd(const project::Project& p) {
  int64_t end = 0;
  for (const auto& s : p.Sections) end = std::max(end, s.EndTick);
  for (const auto& c : p.Chords) end = std::max(end, c.Tick + c.Dur);
  for (const auto& t : p.Tracks)
    for (const auto& c : t.Clips)
      if (!c.Pending) end = std::max(end, project::End(c));
  return end;
}

int64_t lastBar(const project::Project& p, const project::TimeMap& tm) {
  return tm.BarIndex(std::max<int64_t>(0, contentEnd(p) - 1));
}

int64_t endTick(const project::Project& p, const project::TimeMap& tm) { return tm.BarStart(lastBar(p, tm) + 2); }

}  // namespace marbulon::exports
