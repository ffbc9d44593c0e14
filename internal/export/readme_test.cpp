/*
 * Checks the README text by building it from in-memory data, with no rendering and no files.
 * Fixture holds the project, options, result and input the text is made from; a test changes those
 * fields and then calls Text() for a fresh string. Lines and Section cut that string up so that
 * one section can be compared exactly, with nothing missing or extra. Sentences compared this way
 * are fixed word for word: changing one in readme() means changing it here.
 */
#include <gtest/gtest.h>

#include "internal/export/export.h"
#include "internal/export/exporttest.h"

namespace marbulon::exports {
namespace {

using namespace testkit;

// getline gives no extra empty item after the final line break, so the last item is the README's
// last line of text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The lines of one section: from its heading to the empty line after it.
std::vector<std::string> Section(const std::string& text, std::string_view heading) {
  // An absent heading gives an empty list. The closing empty line is left out, and a blank line
  // inside a section would cut it short.
  auto lines = Lines(text);
  auto a = std::find(lines.begin(), lines.end(), heading);
  if (a == lines.end()) return {};
  auto b = std::find(a, lines.end(), "");
  return {a, b};
}

struct Fixture {
  Project p = SmallSong("Demo");
  Options o{.MIDI = true, .Stems = true, .Mixdown = true, .Chart = true, .SampleRate = 44100};
  Result res{.Seconds = 83.75};
  std::vector<trackFile> files;
  readmeInput in;
  // Rebuilds the track list on each call because its entries point into p.Tracks: adding a track
  // can move that storage, and a list made earlier would dangle. The pointers handed to readme()
  // are set here for the same fresh state.
  std::string Text() {
    files = trackFiles(p);
    in.opts = &o;
    in.res = &res;
    in.tracks = &files;
    in.when = "2026-12-15 14:05";
    return readme(p, in);
  }
};

TEST(Readme, TitleSongLineAndClosing) {
  Fixture f;
  f.p.TempoMap = std::vector<TempoEvent>{{0, 96, false}};
  f.p.Keys.clear();
  auto lines = Lines(f.Text());
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Demo: Marbulon export");
  EXPECT_EQ(lines[1], std::string(22, '='));
  EXPECT_EQ(lines[3], "Exported 2026-12-15 14:05 from project revision 7.");
  EXPECT_EQ(lines[5], "Tempo 96 BPM, meter 4/4. Length 1:23 (83.75 s) including one bar of tail.");
  // The closing paragraph is two lines, so its first is the one before last.
  EXPECT_EQ(lines[lines.size() - 2],
            "The songwriter's recorded and imported material is theirs. Parts marked generated were proposed by "
            "Marbulon's");
  const std::string text = f.Text();
  EXPECT_TRUE(text.ends_with("see project.json for each clip's provenance.\n"));

  // The song line shows the first tempo and adds a hint that others follow; the half in 92.5 must
  // survive the formatting.
  f.p.TempoMap = std::vector<TempoEvent>{{0, 92.5, false}, {3840, 80, true}};
  f.p.Keys = {{0, "F#", "dorian", "user"}};
  EXPECT_EQ(Lines(f.Text())[5],
            "Tempo 92.5 BPM (with tempo changes; see the MIDI tempo map), meter 4/4, key F# dorian. Length 1:23 "
            "(83.75 s) including one bar of tail.");
  EXPECT_NE(f.Text().find("- Set the session tempo to 92.5 BPM (or import"), std::string::npos);
}

TEST(Readme, FeelAndTracks) {
  Fixture f;
  // Either value above 0 is enough for a feel line, which then prints both, here 50% and 0%.
  f.p.Tracks[0].Feel.Swing = 0.5;
  f.p.Tracks[0].Mix = {0.8, -0.25, true, true};
  Track drums = MidiTrack("trk-d", "Drums", "drums", 0);
  drums.Clips.push_back(NotesClip("d1", 0, 3840, std::vector<Note>(120, Note{0, 10, 36, 100, {}})));
  for (int i = 0; i < 2; ++i) {
    Clip a;
    a.ID = "a" + std::to_string(i);
    a.Len = 960;
    a.AudioRef = "aud";
    drums.Clips.push_back(a);
  }
  // Program 52 must not show: with no notes the track is described as audio.
  Track vox = MidiTrack("trk-v", "Vox", "vocal", 52);
  vox.Input = "audio";
  // Clips 1 and 2 of the drum track are the two audio clips; clip 0 holds the notes.
  vox.Clips.push_back(drums.Clips[1]);
  vox.Clips.push_back(drums.Clips[2]);
  vox.Mix.Pan = 0.5;
  Track plug = MidiTrack("trk-p", "Synth", "lead", 81);
  // A plugin on the track does not change its line: the GM program is still what is named.
  plug.Instrument.Plugin.ID = "PX";
  plug.Clips.push_back(NotesClip("p1", 0, 960, {{0, 10, 60, 100, {}}}));
  f.p.Tracks.push_back(drums);
  f.p.Tracks.push_back(vox);
  f.p.Tracks.push_back(plug);
  const std::string text = f.Text();
  EXPECT_EQ(Section(text, "FEEL (SWING / HUMANIZE)"),
            (std::vector<std::string>{
                "FEEL (SWING / HUMANIZE)",
                "- MIDI: notes are quantized as written; each track's swing/humanize is NOT baked in (bake feel = off).",
                "- Stems: always rendered with each track's feel, as heard in the Marbulon preview.",
                "  Piano: swing 50%, humanize 0%",
            }));
  EXPECT_EQ(Section(text, "TRACKS"), (std::vector<std::string>{
                                         "TRACKS",
                                         "- 01-piano: keys, GM 0 Acoustic Grand Piano, 2 notes, volume 0.80, pan -0.25 "
                                         "[muted] [solo]",
                                         "- 02-drums: drums, GM drums, 120 notes, 2 audio clip(s), volume 1.00, pan +0.00",
                                         "- 03-vox: vocal, audio, 2 audio clip(s), volume 1.00, pan +0.50",
                                         "- 04-synth: lead, GM 81 Lead 2 (sawtooth), 1 notes, volume 1.00, pan +0.00",
                                     }));
  f.o.BakeFeel = true;
  EXPECT_EQ(Section(f.Text(), "FEEL (SWING / HUMANIZE)")[1],
            "- MIDI: feel is BAKED into the note timing and velocity (bake feel = on).");
}

TEST(Readme, WithoutRenderer) {
  Fixture f;
  f.res.Warnings = {"no offline renderer configured; stems skipped"};
  const std::string text = f.Text();
  // The search is case-sensitive, so the "Stems:" line under FEEL does not match the heading.
  EXPECT_EQ(text.find("STEMS"), std::string::npos);
  EXPECT_EQ(Section(text, "NOTES"),
            (std::vector<std::string>{"NOTES", "- no offline renderer configured; stems skipped"}));
  EXPECT_EQ(Section(text, "RENDERING AND CREDITS"),
            (std::vector<std::string>{"RENDERING AND CREDITS", "No audio was rendered."}));
  f.res.Warnings.clear();
  EXPECT_EQ(f.Text().find("NOTES"), std::string::npos);
}

TEST(Readme, Stems) {
  struct Case {
    std::string name;
    std::vector<Device> master;
    double gain;
    bool reverb;
    std::vector<std::string> want;
  };
  const std::vector<std::string> report = {"  stems/01-piano.wav  peak -1.0 dBFS"};
  const std::string head = "The preview instruments are placeholders for arrangement decisions, not final sounds.";
  const std::string chains =
      "Track effect chains are included in each stem, processed by the same DSP code the Marbulon preview uses.";
  // A gain of 2 is 20 * log10(2), about +6.0 dB. Unity gain and a master chain each drop the gain
  // sentence, and the chain does so even at 0.5.
  const std::vector<Case> cases = {
      {"no master chain, scaled",
       {},
       2,
       false,
       {"STEMS", "Rendered offline, 16-bit stereo WAV, 44100 Hz, dry (no reverb or chorus).", head, report[0],
        "stems/mixdown.wav is exactly the sum of the audible stems.", chains,
        "All stems and the mixdown share one gain of +6.0 dB (set so the mix peaks at -1 dBFS), so their balance "
        "matches the Marbulon mixer."}},
      {"no master chain, unity gain",
       {},
       1,
       true,
       {"STEMS", "Rendered offline, 16-bit stereo WAV, 44100 Hz, with synth reverb.", head, report[0],
        "stems/mixdown.wav is exactly the sum of the audible stems.", chains}},
      {"master chain: kinds named, no gain sentence",
       {{.ID = "m1", .Kind = "compressor", .Enabled = false}, {.ID = "m2", .Kind = "limiter", .Enabled = true}},
       0.5,
       false,
       {"STEMS", "Rendered offline, 16-bit stereo WAV, 44100 Hz, dry (no reverb or chorus).", head, report[0],
        "stems/mixdown.wav is the master effect chain (compressor (off) -> limiter) applied to the sum of the "
        "audible stems.",
        chains}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so no master chain or gain carries over.
    Fixture f;
    f.p.MasterChain = c.master;
    f.o.Reverb = c.reverb;
    f.in.stemLines = report;
    f.in.gain = c.gain;
    // Ends with a line break, as readme() adds it unchanged; the blank line written next then
    // closes the section.
    f.in.renderer = "Engine: FluidSynth (LGPL-2.1), invoked as a separate program.\nSoundFont: x.sf2\n";
    const std::string text = f.Text();
    EXPECT_EQ(Section(text, "STEMS"), c.want) << c.name;
    EXPECT_EQ(Section(text, "RENDERING AND CREDITS"),
              (std::vector<std::string>{"RENDERING AND CREDITS",
                                        "Engine: FluidSynth (LGPL-2.1), invoked as a separate program.",
                                        "SoundFont: x.sf2"}));
  }
}

}  // namespace
}  // namespace marbulon::exports
