/*
 * Runs the external synthesizer to turn a MIDI file into a WAV file. NewFluidSynth finds the
 * program and a SoundFont and asks for the version; after that, FluidSynth::Render builds the
 * words with Args, wraps them in a SynthRun and waits for the child. A SynthRun owns a temporary
 * folder and the child's environment, so it must stay alive until the process has ended. Failures
 * come back as errors, and those about a missing program or font wrap ErrRendererUnavailable so
 * callers can recognise them.
 */
#include "internal/render/render.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "internal/base/text.h"
#include "internal/render/soundfont.h"

namespace marbulon::render {

namespace fs = std::filesystem;

// Built on first use and then shared, so it is ready even when called during static
// initialisation, and the language makes that first use safe between threads.
const base::Error& ErrRendererUnavailable() {
  static const base::Error e = base::Error::New("offline renderer unavailable");
  return e;
}

// Works on a copy and treats zero as not set, so a gain of exactly 0 cannot be asked for. An empty
// SoundFont stays empty here, because only the renderer knows its own default; Args fills it in.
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

// Variables that lead a child to per-user state or to a sound server; the
// child gets its own values or none.
bool PerUserVariable(std::string_view name) {
  // These are compared whole, so a longer name that merely begins with HOME still reaches the
  // child.
  static constexpr std::string_view exact[] = {"HOME", "TMPDIR", "TMP", "TEMP", "DBUS_SESSION_BUS_ADDRESS",
                                               "DISPLAY", "WAYLAND_DISPLAY"};
  static constexpr std::string_view prefixes[] = {"XDG_", "PULSE_", "PIPEWIRE_", "JACK_", "SDL_", "ALSA_"};
  for (auto e : exact)
    if (name == e) return true;
  for (auto p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

}  // namespace

// C linkage makes this the process's own environment array, although the declaration stands inside
// a namespace.
extern "C" char** environ;

base::Result<SynthRun> SynthRun::Make(const std::string& bin, std::vector<std::string> words) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp replaces the six X characters in place and creates the folder for this user alone, so
  // the string must be writable and holds the real path afterwards.
  std::string tmpl = (tmp / "marbulon-synth-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    return base::Fail(fmt::format("synthesizer folder {}: {}", tmpl, std::strerror(errno)));
  SynthRun r;
  // From here on the folder belongs to r, whose destructor removes it on any way out of this
  // function.
  r.folder_ = tmpl;
  r.argv_.reserve(words.size() + 1);
  r.argv_.push_back(bin);
  for (auto& w : words) r.argv_.push_back(std::move(w));
  for (char** e = environ; e && *e; e++) {
    const std::string_view kv(*e);
    // An entry without an equals sign is judged by its full text, since substr then takes
    // everything. PATH=/usr/bin passes, while PULSE_SERVER=x is dropped.
    if (!PerUserVariable(kv.substr(0, kv.find('=')))) r.env_.emplace_back(kv);
  }
  const std::string& f = r.folder_;
  // Each name set here is one the filter above removes, so the child never sees two values for it.
  // A new entry needs a matching exact name or prefix in PerUserVariable to keep that true.
  for (const std::string& kv : {
           "HOME=" + f, "TMPDIR=" + f, "XDG_RUNTIME_DIR=" + f, "XDG_CONFIG_HOME=" + f + "/.config",
           "XDG_CACHE_HOME=" + f + "/.cache", "XDG_DATA_HOME=" + f + "/.local/share",
           "XDG_STATE_HOME=" + f + "/.local/state", "PULSE_RUNTIME_PATH=" + f + "/pulse",
           "PULSE_STATE_PATH=" + f + "/pulse",
           // No sound-server client at all: SDL's audio (started by the
           // program whatever it is asked to do) gets its silent driver,
           // and no JACK server is started on our behalf.
           std::string("SDL_AUDIODRIVER=dummy"), std::string("JACK_NO_START_SERVER=1")})
    r.env_.push_back(kv);
  return r;
}

// The source's folder name is explicitly emptied, because a moved-from string need not be empty.
// Otherwise both objects would own the folder, and the destruction of the first would delete it
// under the child of the second.
SynthRun::SynthRun(SynthRun&& o) noexcept
    : argv_(std::move(o.argv_)), env_(std::move(o.env_)), folder_(std::exchange(o.folder_, std::string())) {}

// An empty name marks a moved-from object that owns nothing. Removal errors are dropped, as a
// destructor has nowhere to report them.
SynthRun::~SynthRun() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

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
      // A candidate that is a dangling link is accepted too, because symlink_status looks at the
      // link itself. Check follows links and will report such a font.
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
  // The path is fixed against the current directory now, so a later change of directory does not
  // matter: fonts/../gm.sf2 in /srv becomes /srv/gm.sf2.
  const fs::path abs = fs::absolute(font, ec);
  f.SoundFont = ec ? font : abs.lexically_normal().string();
  auto probe = SynthRun::Make(f.Bin, {"--version"});
  // Starts out as a failure, so a probe that could not be set up and one that ran badly end the
  // same way: version stays empty and the renderer is still returned.
  base::Result<base::ProcessResult> v = base::Fail("no version");
  if (probe) {
    base::ProcessOptions po = probe->Options();
    po.captureStdout = true;
    po.deadline = std::chrono::steady_clock::now() + kVersionLimit;
    v = base::RunProcess(po);
  }
  if (v && v->Success()) {
    const std::string& out = v->out;
    f.version = std::string(base::TrimSpace(std::string_view(out).substr(0, out.find('\n'))));
  }
  return f;
}

// Looks at the disk on every call, since the font may vanish after construction. A missing file
// can show up as an error code or as a not-found status, and both lead to the failure below.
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

// Gives only the font's file name, not its folder. An empty version falls back to the plain
// program name, and an unknown font adds no credit lines.
std::string FluidSynth::Describe() const {
  const std::string base = baseName(SoundFont);
  return fmt::format("Engine: {} (LGPL-2.1), invoked as a separate program.\nSoundFont: {}\n",
                     version.empty() ? "FluidSynth" : version, base) +
         Credits(base);
}

// Options come first, then the SoundFont and last the MIDI file. A font named in the options
// replaces the default for this render alone, and the gain is written with two decimals, so the
// default becomes 0.60.
std::vector<std::string> FluidSynth::Args(const std::string& midiPath, const std::string& wavPath,
                                          const Options& opts) const {
  const Options o = opts.withDefaults();
  return {"-ni",
          "-q",
          "-a",
          "file",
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

// The job has to outlive RunProcess, because its destructor deletes the folder the child uses as
// HOME and TMPDIR. Both file paths come from the caller and lie outside that folder's ownership,
// so the WAV file remains after the return.
base::Status FluidSynth::Render(const Context& ctx, const std::string& midiPath, const std::string& wavPath,
                                const Options& opts) const {
  const std::string midi = baseName(midiPath);
  auto job = SynthRun::Make(Bin, Args(midiPath, wavPath, opts));
  if (!job) return base::Fail(base::Error::Wrap(fmt::format("fluidsynth {}: {}", midi, job.error().message()), {job.error()}));
  base::ProcessOptions po = job->Options();
  po.deadline = ctx.Deadline;
  po.cancel = ctx.Cancel;
  auto run = base::RunProcess(po);
  if (!run)
    return base::Fail(base::Error::Wrap(fmt::format("fluidsynth {}: {}: ", midi, run.error().message()), {run.error()}));
  if (!run->Success())
    return base::Fail(fmt::format("fluidsynth {}: {}: {}", midi, run->Outcome(), base::TrimSpace(run->err)));
  std::error_code ec;
  // A successful exit is not taken as proof of a result; the output file must exist as well, or
  // the caller would fail later with a less helpful message.
  if (!fs::exists(wavPath, ec)) return base::Fail(fmt::format("fluidsynth produced no output for {}", midi));
  return {};
}

}  // namespace marbulon::render
