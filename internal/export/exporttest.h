// Small songs and helpers for the export tests.
#pragma once

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/project/model.h"
#include "internal/project/ops.h"

namespace marbulon::exports::testkit {

using namespace project;

inline Track MidiTrack(std::string id, std::string name, std::string role, int64_t program) {
  Track t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Role = role;
  t.Instrument = DefaultInstrument(role);
  t.Instrument.Program = program;
  t.Mix.Volume = 1;
  return t;
}

inline Clip NotesClip(std::string id, int64_t start, int64_t len, std::vector<Note> notes,
                      std::string origin = "generated") {
  Clip c;
  c.ID = std::move(id);
  c.Start = start;
  c.Len = len;
  c.Notes = std::move(notes);
  c.Origin = std::move(origin);
  if (c.Origin == "generated") c.Provenance = Provenance{.Generator = "test", .Version = "1"};
  return c;
}

// A 4/4 song at 120 BPM: a piano with four bars of notes, chords and two
// sections.
inline Project SmallSong(std::string name = "Small Song") {
  Project p = New(std::move(name));
  p.Rev = 7;
  p.Keys = {{0, "D", "minor", "user"}};
  p.Sections = {{"sec-a", "Verse", 0, 7680, ""}, {"sec-b", "Chorus", 7680, 15360, ""}};
  p.Chords = {{0, 3840, "Dm", "user"}, {3840, 1920, "B\u266d", "user"}, {5760, 1920, "C", "user"},
              {7680, 7680, "A7", "user"}};
  Track piano = MidiTrack("trk-piano", "Piano", "keys", 0);
  piano.Clips.push_back(NotesClip("clip-1", 0, 15360, {{0, 960, 62, 100, {}}, {3840, 960, 65, 90, {}}}, "human"));
  p.Tracks.push_back(std::move(piano));
  return p;
}

// A fresh folder under the test temporary folder, removed by the owner.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "marbulon-export-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(std::string_view rel) const { return path + "/" + std::string(rel); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Whether a program is on PATH.
inline bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command line (made only of the test's own paths), giving its
// standard output and exit status.
struct Ran {
  int status = -1;
  std::string out;
};
inline Ran Shell(const std::string& cmd) {
  Ran r;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace marbulon::exports::testkit
