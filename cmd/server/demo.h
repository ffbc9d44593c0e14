// The demo projects at start-up: -fixture fills an empty folder with the
// D minor demo before it is opened as -dir would open it, and -synthetic
// serves the benchmark project from memory.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/commands/engine.h"

namespace marbulon::servercmd {

// Writes the D minor demo through the project store when dir has no
// project.json; a folder that holds one is left exactly as it is.
base::Status prepareFixture(const std::string& dir);

// What -synthetic serves: the 12-track, 10,000-note project behind a
// command engine with random ids and no sink, so nothing reaches the disk.
struct Synthetic {
  std::shared_ptr<commands::Engine> engine;
  std::string exportRoot, assetsDir;
};
Synthetic openSynthetic(const std::string& tempDir);

}  // namespace marbulon::servercmd
