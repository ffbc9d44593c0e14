// The export folder: a project turned into files a songwriter can hand to a
// studio or open in another workstation (project.json, Standard MIDI Files,
// rendered stems and a mixdown, a chord chart as Markdown and PDF, a README
// and optionally a ZIP of it all). Build does the whole job on the calling
// thread and reports what it wrote; whatever it wrote before a failure stays.
//
// Threads: Build uses nothing shared but the renderer, which is safe to use
// from several threads. Stem rendering runs the synthesizer renders on tasks
// of its own and waits for all of them before returning.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/project/model.h"
#include "internal/project/timemap.h"
#include "internal/render/render.h"

// `export` is a keyword, hence the plural.
namespace marbulon::exports {

// An instrument library id to its file's path; found false when unknown.
using SoundFontLookup = std::function<std::pair<std::string, bool>(std::string_view id)>;

struct Options {
  bool MIDI = false;
  bool Stems = false;
  bool Mixdown = false;
  bool Chart = false;
  bool Zip = false;
  bool BakeFeel = false;
  bool Reverb = false;
  SoundFontLookup SoundFonts;  // may be empty
  int64_t SampleRate = 0;      // 0: 44100
  std::string AssetsDir;       // may be empty
  // Told how long each phase took ("renders", "pass1", "pass2", "files",
  // "zip"), for measurements; may be empty.
  std::function<void(std::string_view phase, double seconds)> Phase;
};
const base::json::Record<Options>& JsonRecord(const Options*);

// The rate an export renders at when none is asked for.
inline constexpr int64_t kDefaultRate = 44100;
// A sample rate a request may ask for: 0 (the default) or this range.
inline constexpr int64_t kMinRate = 8000;
inline constexpr int64_t kMaxRate = 384000;
base::Status CheckSampleRate(int64_t rate);

struct Result {
  std::string Dir;
  std::vector<std::string> Files;  // relative, "/" separated, sorted by bytes
  std::string Zip;                 // empty: no archive
  std::vector<std::string> Warnings;
  double Seconds = 0;  // the song with one bar of tail
};

// Builds the export into root/<slug of the project's name>. The project is
// not changed; the renderer may be null (no stems then). A fired cancel
// kills the running renders and fails the export.
base::Result<Result> Build(const base::Cancel* cancel, const project::Project& p, const std::string& root,
                           const render::Renderer* renderer, Options opts);

// One track with content, as the export names its files.
struct trackFile {
  const project::Track* track = nullptr;
  std::string base;  // "NN-slug" from the track's 1-based position
  int64_t notes = 0;  // notes in clips that are not pending
  int64_t audio = 0;  // clips that reference audio, pending or not
};
// The tracks with notes or audio, in project order.
std::vector<trackFile> trackFiles(const project::Project& p);

// The file-name form of a name: ASCII letters and digits lower-cased, other
// letters and digits dropped, every run of anything else one "-", no "-" at
// either end, "untitled" for nothing.
std::string Slug(std::string_view name);

// The end of the bar after the last bar with content (an empty song has
// two bars), and the last bar with content (0-based).
int64_t contentEnd(const project::Project& p);
int64_t lastBar(const project::Project& p, const project::TimeMap& tm);
int64_t endTick(const project::Project& p, const project::TimeMap& tm);

// The chord chart as text lines: heading, song facts, tracks table, form
// and a chord grid per section. The project must be valid.
std::vector<std::string> ChartLines(const project::Project& p);
// A track's content cell in the tracks table.
std::string content(const project::Track& t);
// The lines typeset into a PDF 1.4 file with the standard Courier fonts.
std::string TextPDF(const std::vector<std::string>& lines);
std::string asciiOnly(std::string_view s);
std::string pdfEscape(std::string_view s);

// Writes an archive of the folder: entries "<base name>/<relative path>",
// Deflate, lexical order, no times, no folder entries.
base::Status zipDir(const std::string& dir, const std::string& zipPath);

// Where the archive's 64-bit records begin, and the largest file deflated
// in memory whole (bigger ones are streamed); tests lower them.
struct zipLimits {
  uint64_t field = 0xffffffff;        // a size or offset from here on
  uint64_t entries = 0xffff;          // a count from here on
  uint64_t wholeBuffer = 64ull << 20;
};

// Makes the archive of a folder that is still being written: each file
// handed to written() is deflated on a worker at once, and write() (zipDir
// on the folder as it is then) takes those entries whose files have not
// changed since and compresses the rest.
class archiver {
 public:
  explicit archiver(std::string dir, zipLimits limits = {});
  ~archiver();
  archiver(const archiver&) = delete;
  archiver& operator=(const archiver&) = delete;
  // rel: a finished file, relative to the folder.
  void written(const std::string& rel);
  base::Status write(const std::string& zipPath);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// A fresh folder in the system's temporary folder, removed with everything
// in it when this goes.
struct scratchDir {
  std::string path;
  scratchDir() = default;
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  ~scratchDir();
  // Makes the folder, named prefix + a random suffix.
  base::Status make(std::string_view prefix);
};

// What the README says about the renderer: its description when it is
// there and passed its check, none otherwise.
struct readmeInput {
  const Options* opts = nullptr;  // with the effective sample rate
  const Result* res = nullptr;
  const std::vector<trackFile>* tracks = nullptr;
  std::vector<std::string> stemLines;  // empty: no stems were rendered
  double gain = 1;
  std::optional<std::string> renderer;
  // The local time of writing, "YYYY-MM-DD HH:MM".
  std::string when;
};
std::string readme(const project::Project& p, const readmeInput& in);

}  // namespace marbulon::exports
