// Offline rendering of Standard MIDI Files to WAV through the external
// synthesizer program, one child process per render.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace marbulon::render {

// Every failure to build or use a renderer wraps this.
const base::Error& ErrRendererUnavailable();

struct Options {
  int64_t SampleRate = 0;  // Hz; 0: 44100
  double Gain = 0;         // master gain; exactly 0: 0.6
  bool Reverb = false;
  bool Chorus = false;
  std::string SoundFont{};  // empty: the renderer's own

  Options withDefaults() const;
};

// What one render is bound to: the child is killed when the cancel fires or
// the deadline passes. Neither set: it runs to its end.
struct Context {
  const base::Cancel* Cancel = nullptr;
  std::optional<std::chrono::steady_clock::time_point> Deadline{};
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Whether it can still render now.
  virtual base::Status Check() const = 0;
  // For the export README and the export information.
  virtual std::string Describe() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Status Render(const Context& ctx, const std::string& midiPath, const std::string& wavPath,
                              const Options& opts) const = 0;
};

// One run of the synthesizer program, kept away from the user's per-user
// state: libpulse, SDL and JACK (which the program loads even to render to a
// file) would otherwise leave runtime folders in $TMPDIR and links in $HOME.
// The child gets a folder of its own as HOME, TMPDIR and every XDG folder,
// no sound-server client, and the folder goes when this goes.
class SynthRun {
 public:
  static base::Result<SynthRun> Make(const std::string& bin, std::vector<std::string> words);
  SynthRun(SynthRun&& o) noexcept;
  SynthRun& operator=(SynthRun&&) = delete;
  SynthRun(const SynthRun&) = delete;
  ~SynthRun();

  // The program and its words, and its whole environment.
  base::ProcessOptions Options() const { return {.argv = argv_, .env = env_}; }
  const std::string& Folder() const { return folder_; }

 private:
  SynthRun() = default;
  std::vector<std::string> argv_, env_;
  std::string folder_;
};

// Immutable once made; renders may run from several threads at once.
class FluidSynth final : public Renderer {
 public:
  std::string Bin;        // full path of the program
  std::string SoundFont;  // absolute path of the default SoundFont
  std::string version;    // first line of "--version"; may be empty

  base::Status Check() const override;
  std::string Describe() const override;
  std::string Name() const override { return "fluidsynth"; }
  base::Status Render(const Context& ctx, const std::string& midiPath, const std::string& wavPath,
                      const Options& opts) const override;

  // The program's words for one render, always the same 22.
  std::vector<std::string> Args(const std::string& midiPath, const std::string& wavPath, const Options& opts) const;
};

// Finds the program on PATH and the SoundFont (the given path, or the first
// candidate that exists) and asks the program for its version.
base::Result<FluidSynth> NewFluidSynth(const std::string& soundFont);

// The credit lines for a SoundFont known by its file's base name; empty for
// one we know nothing about.
std::string Credits(const std::string& soundFontBase);

}  // namespace marbulon::render
