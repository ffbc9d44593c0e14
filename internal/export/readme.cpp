// README.txt: what the folder holds and how to use it, for whoever receives
// it. Written last before the archive, so NOTES lists every warning.
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/export/export.h"
#include "internal/midi/gm.h"
#include "internal/project/ops.h"
#include "internal/render/wav.h"

namespace marbulon::exports {

// Builds the text from top to bottom in one string. in.opts, in.res and in.tracks are dereferenced
// without a check, so the caller must set them, and the track pointers inside in.tracks must still
// be valid. Stem lines, warnings and the renderer's text may be missing, and their sections adapt.
std::string readme(const project::Project& p, const readmeInput& in) {
  const Options& o = *in.opts;
  const Result& res = *in.res;
  std::string out;
  auto line = [&](std::string_view s) {
    out += s;
    out += '\n';
  };

  line(p.Name + ": Marbulon export");
  line(std::string(p.Name.size() + 18, '='));
  line("");
  line(fmt::format("Exported {} from project revision {}.", in.when, p.Rev));
  line("");

  const auto tempos = project::Items(p.TempoMap);
  const auto meters = project::Items(p.MeterMap);
  // The first tempo speaks for the song, here and again in the import advice below, so the two
  // can't disagree.
  const std::string bpm = tempos.empty() ? "0" : base::FormatG(tempos[0].BPM);
  std::string song = "Tempo " + bpm + " BPM";
  if (tempos.size() > 1) song += " (with tempo changes; see the MIDI tempo map)";
  if (!meters.empty()) song += fmt::format(", meter {}/{}", meters[0].Num, meters[0].Den);
  if (!p.Keys.empty()) song += fmt::format(", key {} {}", p.Keys[0].Tonic, p.Keys[0].Mode);
  // Whole seconds are cut, not rounded, while the figure in brackets keeps two decimals: 83.75
  // gives 1:23 (83.75 s).
  const int64_t whole = static_cast<int64_t>(res.Seconds);
  song += fmt::format(". Length {}:{:02d} ({:.2f} s) including one bar of tail.", whole / 60, whole % 60, res.Seconds);
  line(song);
  line("");

  line("IMPORTING INTO A DAW");
  line("- Set the session tempo to " + bpm +
       " BPM (or import midi/full-arrangement.mid, which carries the tempo and meter maps).");
  line("- Every stem starts at 0:00 = bar 1 beat 1 and all stems have the same length: drop them at the session "
       "start and they line up.");
  line("- MIDI files use 960 PPQ, GM program changes, and per-track volume (CC7) and pan (CC10); drums are on "
       "channel 10.");
  line("- Track names in the MIDI files are \"Name (Instrument)\".");
  line("");

  line("FEEL (SWING / HUMANIZE)");
  if (o.BakeFeel)
    line("- MIDI: feel is BAKED into the note timing and velocity (bake feel = on).");
  else
    line("- MIDI: notes are quantized as written; each track's swing/humanize is NOT baked in (bake feel = off).");
  line("- Stems: always rendered with each track's feel, as heard in the Marbulon preview.");
  // Feel values are fractions, so a swing of 0.5 prints as 50%. A track with neither swing nor
  // humanize gets no line.
  for (const auto& f : *in.tracks) {
    const auto& feel = f.track->Feel;
    if (feel.Swing > 0 || feel.Humanize > 0)
      line(fmt::format("  {}: swing {:.0f}%, humanize {:.0f}%", f.track->Name, feel.Swing * 100, feel.Humanize * 100));
  }
  line("");

  line("TRACKS");
  for (const auto& f : *in.tracks) {
    const auto& t = *f.track;
    std::string inst;
    // The counts come from trackFiles, which drops a track with neither notes nor audio, so no
    // notes here means audio clips, and the instrument program is left out.
    if (f.notes == 0)
      inst = "audio";
    else if (project::IsDrums(t))
      inst = "GM drums";
    else
      inst = fmt::format("GM {} {}", t.Instrument.Program, midi::ProgramName(t.Instrument.Program));
    std::string what;
    if (f.notes > 0) what = fmt::format("{} notes", f.notes);
    // The comma goes in only after a note count: "120 notes, 2 audio clip(s)", but just "2 audio
    // clip(s)" for an audio track.
    if (f.audio > 0) what += fmt::format("{}{} audio clip(s)", what.empty() ? "" : ", ", f.audio);
    std::string flags;
    if (t.Mix.Mute) flags += " [muted]";
    if (t.Mix.Solo) flags += " [solo]";
    line(fmt::format("- {}: {}, {}, {}, volume {}, pan {}{}", f.base, project::Part(t), inst, what,
                     base::FormatFixed(t.Mix.Volume, 2), base::FormatSignedFixed(t.Mix.Pan, 2), flags));
  }
  line("");

  // Without stem lines the whole section goes, mixdown sentences included, even if o.Mixdown is
  // set.
  if (!in.stemLines.empty()) {
    line("STEMS");
    line(fmt::format("Rendered offline, 16-bit stereo WAV, {} Hz, {}.", o.SampleRate,
                     o.Reverb ? "with synth reverb" : "dry (no reverb or chorus)"));
    line("The preview instruments are placeholders for arrangement decisions, not final sounds.");
    for (const auto& l : in.stemLines) line(l);
    if (o.Mixdown) {
      if (p.MasterChain.empty()) {
        line("stems/mixdown.wav is exactly the sum of the audible stems.");
      } else {
        std::string kinds;
        for (const auto& d : p.MasterChain) {
          if (!kinds.empty()) kinds += " -> ";
          kinds += d.Kind;
          if (!d.Enabled) kinds += " (off)";
        }
        line("stems/mixdown.wav is the master effect chain (" + kinds + ") applied to the sum of the audible stems.");
      }
    }
    line("Track effect chains are included in each stem, processed by the same DSP code the Marbulon preview uses.");
    // With a master chain the stems and the mixdown are scaled separately, so one shared gain
    // can't be claimed; a gain of 1 changes nothing and needs no sentence. A gain of 2 prints as
    // +6.0 dB.
    if (in.gain != 1 && p.MasterChain.empty())
      line(fmt::format("All stems and the mixdown share one gain of {} dB (set so the mix peaks at -1 dBFS), so their "
                       "balance matches the Marbulon mixer.",
                       base::FormatSignedFixed(render::DBFS(in.gain), 1)));
    line("");
  }

  if (!res.Warnings.empty()) {
    line("NOTES");
    for (const auto& w : res.Warnings) line("- " + w);
    line("");
  }

  line("RENDERING AND CREDITS");
  // The renderer's text is appended as it is, so it has to end with its own line break, or the
  // blank line that closes the section would be lost.
  if (in.renderer)
    out += *in.renderer;
  else
    line("No audio was rendered.");
  line("");
  line("The songwriter's recorded and imported material is theirs. Parts marked generated were proposed by "
       "Marbulon's");
  line("generators or its AI producer and accepted by the songwriter; see project.json for each clip's provenance.");
  return out;
}

}  // namespace marbulon::exports
