/*
 * Turns a project into its export folder in one pass: checks first, then the project file, MIDI,
 * stems, chart and README, and last the archive. Build leads, and writeFile puts down the files
 * whose bytes are already in memory, while renderStems writes its own and reports them through a
 * callback. Both routes end in the same Result and the same archiver, so the file list and the ZIP
 * agree. The README comes after the stems and chart because it reads the Result filled so far.
 * scratchDir is a separate helper that ties a temporary folder to an object's lifetime.
 */
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "internal/export/export.h"
#include "internal/export/stems.h"
#include "internal/midi/convert.h"
#include "internal/midi/song.h"
#include "internal/project/codec.h"
#include "internal/project/validate.h"

namespace marbulon::exports {

namespace fs = std::filesystem;

namespace {

std::string localMinute() {
  const time_t now = ::time(nullptr);
  // localtime_r fills this local struct, so threads don't share a buffer. tm_year counts from 1900
  // and tm_mon from 0: 124 and 0 print as 2024-01.
  struct tm tm {};
  ::localtime_r(&now, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Writes one file of the folder, lists it and hands it to the archive.
base::Status writeFile(const std::string& dir, const std::string& rel, std::string_view bytes, Result& res,
                       archiver* zip) {
  const fs::path path = fs::path(dir) / rel;
  std::error_code ec;
  // Makes subfolders such as midi/ on first use; a folder that already exists is no error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message()));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::Fail(fmt::format("export: open {}: {}", path.string(), std::strerror(errno)));
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved at once, because fclose may overwrite errno. The message uses this value for a failed
  // write and the current errno for a failed close.
  const int err = errno;
  // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed)
    return base::Fail(fmt::format("export: write {}: {}", path.string(), std::strerror(wrote ? errno : err)));
  ::chmod(path.c_str(), 0644);
  // Reached only once the file is closed: the archiver may start reading it straight away.
  res.Files.push_back(rel);
  if (zip) zip->written(rel);
  return {};
}

}  // namespace

scratchDir::~scratchDir() {
  // An empty path means make() never succeeded, so there is nothing to remove.
  if (path.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor; the error is dropped.
  fs::remove_all(path, ec);
}

base::Status scratchDir::make(std::string_view prefix) {
  // mkdtemp replaces the six X's in place, so it needs a writable string ending in them.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return base::Fail(fmt::format("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  // Set only after success, so the destructor can't remove a folder that this object didn't make.
  path = std::move(tmpl);
  return {};
}

// The checks run before anything touches the disk, so a refused project or rate leaves no folder
// behind. opts is taken by value because the sample rate is filled in below.
base::Result<Result> Build(const base::Cancel* cancel, const project::Project& p, const std::string& root,
                           const render::Renderer* renderer, Options opts) {
  if (cancel && cancel->Fired()) return base::Fail("export: context canceled");
  if (auto st = project::Validate(p); !st) return base::Fail(base::Wrap("export", st.error()));
  if (auto st = CheckSampleRate(opts.SampleRate); !st) return base::Fail(st.error());

  auto started = std::chrono::steady_clock::now();
  double inStems = 0;
  Result res;
  res.Dir = (fs::path(root) / Slug(p.Name)).string();
  std::error_code ec;
  // An existing empty folder is reused, but one with content is refused so that old and new files
  // never mix.
  if (fs::is_directory(res.Dir, ec) && !fs::is_empty(res.Dir, ec))
    return base::Fail(fmt::format("export: {} already exists and is not empty", res.Dir));
  fs::create_directories(res.Dir, ec);
  if (ec) return base::Fail(fmt::format("export: mkdir {}: {}", res.Dir, ec.message()));

  // Must come before the stems and README, which both read opts and need the real rate rather than
  // 0.
  if (opts.SampleRate == 0) opts.SampleRate = kDefaultRate;

  // The archive's entries are compressed while later files are made.
  std::unique_ptr<archiver> zip;
  if (opts.Zip) zip = std::make_unique<archiver>(res.Dir);

  auto tm = project::TimeMapOf(p);
  if (!tm) return base::Fail(base::Wrap("export", tm.error()));
  // One end tick serves the full MIDI file, the track files and the stems, so they cover the same
  // span.
  const int64_t end = endTick(p, *tm);
  res.Seconds = tm->Seconds(end);

  auto encoded = project::Encode(p);
  if (!encoded) return base::Fail(encoded.error());
  if (auto st = writeFile(res.Dir, "project.json", *encoded, res, zip.get()); !st) return base::Fail(st.error());

  const std::vector<trackFile> files = trackFiles(p);

  if (opts.MIDI) {
    midi::ExportOptions mo;
    mo.BakeFeel = opts.BakeFeel;
    mo.IncludeMuted = true;
    mo.Mix = true;
    mo.DescriptiveNames = true;
    mo.EndTick = end;
    auto song = midi::FromProject(p, mo);
    if (!song) return base::Fail(song.error());
    auto bytes = midi::Bytes(*song);
    if (!bytes) return base::Fail(bytes.error());
    if (auto st = writeFile(res.Dir, "midi/full-arrangement.mid", *bytes, res, zip.get()); !st)
      return base::Fail(st.error());
    for (const auto& f : files) {
      // Tracks with audio clips alone are in the list too, but have nothing to put in a MIDI file.
      if (f.notes == 0) continue;
      auto one = midi::TrackFromProject(p, f.track->ID, mo);
      if (!one) return base::Fail(one.error());
      auto b = midi::Bytes(*one);
      if (!b) return base::Fail(b.error());
      if (auto st = writeFile(res.Dir, "midi/" + f.base + ".mid", *b, res, zip.get()); !st)
        return base::Fail(st.error());
    }
  }

  stemResult stems;
  bool rendered = false;
  // No renderer, a failed check or no content only adds a warning, and the export goes on. A
  // failure inside renderStems fails the whole export.
  if (opts.Stems || opts.Mixdown) {
    if (!renderer) {
      res.Warnings.push_back("no offline renderer configured; stems skipped");
    } else if (auto st = renderer->Check(); !st) {
      res.Warnings.push_back("stems skipped: " + st.error().message());
    } else if (files.empty()) {
      res.Warnings.push_back("no notes to render");
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      // Hands over each stem as it is reported, so its compression can overlap the remaining work.
      auto r = renderStems(cancel, p, res.Dir, files, end, res.Seconds, opts, *renderer, [&](const std::string& rel) {
        if (zip) zip->written(rel);
      });
      inStems = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!r) return base::Fail(r.error());
      stems = std::move(*r);
      rendered = true;
      // Added before the README is made, which reads the warnings through res.
      res.Warnings.insert(res.Warnings.end(), stems.warnings.begin(), stems.warnings.end());
      res.Files.insert(res.Files.end(), stems.files.begin(), stems.files.end());
    }
  }

  if (opts.Chart) {
    const auto lines = ChartLines(p);
    std::string md;
    for (const auto& l : lines) md += l + "\n";
    if (auto st = writeFile(res.Dir, "chart.md", md, res, zip.get()); !st) return base::Fail(st.error());
    if (auto st = writeFile(res.Dir, "chart.pdf", TextPDF(lines), res, zip.get()); !st)
      return base::Fail(st.error());
  }

  readmeInput in;
  // These pointers borrow locals of Build, so the input must not outlive this call.
  in.opts = &opts;
  in.res = &res;
  in.tracks = &files;
  if (rendered) {
    in.stemLines = stems.report;
    in.gain = stems.gain;
  }
  if (renderer && renderer->Check()) in.renderer = renderer->Describe();
  in.when = localMinute();
  if (auto st = writeFile(res.Dir, "README.txt", readme(p, in), res, zip.get()); !st) return base::Fail(st.error());

  // Files were added in the order they were made; sorting waits until README.txt is in the list.
  std::sort(res.Files.begin(), res.Files.end());

  auto since = [](auto t) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(); };
  // The stem time is taken out, so "files" covers the rest of the work up to here.
  if (opts.Phase) opts.Phase("files", since(started) - inStems);
  if (opts.Zip) {
    const auto z0 = std::chrono::steady_clock::now();
    // The archive sits beside the folder, not in it, so it can't become one of its own entries.
    const std::string path = res.Dir + ".zip";
    if (auto st = zip->write(path); !st) return base::Fail(st.error());
    res.Zip = path;
    if (opts.Phase) opts.Phase("zip", since(z0));
  }
  return res;
}

}  // namespace marbulon::exports
