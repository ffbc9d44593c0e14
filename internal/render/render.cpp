#include "internal/render/render.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/base/text.h"
#include "internal/render/soundfont.h"

namespace marbulon::render {

namespace fs = std::filesystem;

const base::Error& ErrRendererUnavailable() {
  static const base::Error e = base::Error::New("offline renderer unavailable");
  return e;
}

Options Options::withDefaults() const {
  Options o = *this;
  if (o.SampleRate == 0) o.SampleRate = 44100;
  if (o.Gain == 0) o.Gain = 0.6;
  return o;
}

namespace {

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// The version probe is a courtesy: a program that hangs on it must not hold
// up the server's start.
constexpr auto kVersionLimit = std::chrono::seconds(10);

}  // namespace

base::Result<FluidSynth> NewFluidSynth(const std::string& soundFont) {
  auto bin = base::LookPath("fluidsynth");
  if (!bin)
    return base::Fail(base::Error::Wrap(ErrRendererUnavailable().message() +
                                            ": fluidsynth not found on PATH (install it with: apt-get install "
                                            "fluidsynth; on macOS: brew install fluid-synth)",
                                        {ErrRendererUnavailable()}));
  std::string font = soundFont;
  if (font.empty()) {
    for (const auto& c : SoundFontCandidates()) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(c, ec)) || fs::exists(c, ec)) {
        font = c;
        break;
      }
    }
    if (font.empty())
      return base::Fail(base::Error::Wrap(
          ErrRendererUnavailable().message() +
              ": no SoundFont found (install the General MIDI SoundFont with: apt-get install "
              "musescore-general-soundfont-small, then set "
              "MARBULON_SOUNDFONT=/usr/share/sounds/sf3/MuseScore_General_Lite.sf3 or pass -soundfont)",
          {ErrRendererUnavailable()}));
  }
  FluidSynth f;
  f.Bin = *bin;
  std::error_code ec;
  const fs::path abs = fs::absolute(font, ec);
  f.SoundFont = ec ? font : abs.lexically_normal().string();
  auto v = base::RunProcess({.argv = {f.Bin, "--version"},
                             .captureStdout = true,
                             .deadline = std::chrono::steady_clock::now() + kVersionLimit});
  if (v && v->Success()) {
    const std::string& out = v->out;
    f.version = std::string(base::TrimSpace(std::string_view(out).substr(0, out.find('\n'))));
  }
  return f;
}

base::Status FluidSynth::Check() const {
  std::error_code ec;
  const auto st = fs::status(SoundFont, ec);
  if (!ec && fs::exists(st)) return {};
  const std::string why = ec ? ec.message() : "no such file or directory";
  return base::Fail(base::Error::Wrap(ErrRendererUnavailable().message() + ": stat " + SoundFont + ": " + why,
                                      {ErrRendererUnavailable()}));
}

std::string Credits(const std::string& soundFontBase) {
  if (soundFontBase.size() <= 16 || !soundFontBase.starts_with("MuseScore_General")) return "";
  return "MuseScore_General SoundFont 0.2.1 (MIT; some samples public domain or CC0)\n"
         "  Fluid (R3) GM SoundFont: Frank Wen, 2000-2008\n"
         "  Fluid (R3) Mono conversion: Michael Cowgill, 2014-2017\n"
         "  Adaptation into MuseScore_General: S. Christian Collins, 2018-2021\n"
         "  MuseScore Drumline samples: S. Christian Collins and Amir Oosman, 2018-2021\n"
         "  Temple Blocks instrument: Ethan Winer, 2002\n"
         "  Available as the Debian package musescore-general-soundfont-small\n";
}

std::string FluidSynth::Describe() const {
  const std::string base = baseName(SoundFont);
  return fmt::format("Engine: {} (LGPL-2.1), invoked as a separate program.\nSoundFont: {}\n",
                     version.empty() ? "FluidSynth" : version, base) +
         Credits(base);
}

std::vector<std::string> FluidSynth::Args(const std::string& midiPath, const std::string& wavPath,
                                          const Options& opts) const {
  const Options o = opts.withDefaults();
  return {"-ni",
          "-q",
          "-o",
          "synth.dynamic-sample-loading=1",
          "-R",
          o.Reverb ? "1" : "0",
          "-C",
          o.Chorus ? "1" : "0",
          "-g",
          fmt::format("{:.2f}", o.Gain),
          "-r",
          std::to_string(o.SampleRate),
          "-T",
          "wav",
          "-O",
          "s16",
          "-F",
          wavPath,
          o.SoundFont.empty() ? SoundFont : o.SoundFont,
          midiPath};
}

base::Status FluidSynth::Render(const Context& ctx, const std::string& midiPath, const std::string& wavPath,
                                const Options& opts) const {
  std::vector<std::string> argv = Args(midiPath, wavPath, opts);
  argv.insert(argv.begin(), Bin);
  auto run = base::RunProcess({.argv = std::move(argv), .deadline = ctx.Deadline, .cancel = ctx.Cancel});
  const std::string midi = baseName(midiPath);
  if (!run)
    return base::Fail(base::Error::Wrap(fmt::format("fluidsynth {}: {}: ", midi, run.error().message()), {run.error()}));
  if (!run->Success())
    return base::Fail(fmt::format("fluidsynth {}: {}: {}", midi, run->Outcome(), base::TrimSpace(run->err)));
  std::error_code ec;
  if (!fs::exists(wavPath, ec)) return base::Fail(fmt::format("fluidsynth produced no output for {}", midi));
  return {};
}

}  // namespace marbulon::render
