/*
 * Drives an engine with random commands and then compares two ways of going back to a revision.
 * Commands are built as JSON text, decoded by make and submitted until 300 have been accepted. For
 * each revision from 0 to the current one, the log's before-snapshots are written back one by one,
 * and the result must agree with RestoreSnapshot. The final project and log are read once, so both
 * ways start from the same state.
 */
#include <gtest/gtest.h>

#include <random>

#include "internal/commands/engine.h"
#include "internal/commands/engine_testkit.h"

namespace marbulon::commands {
namespace {

// A body that does not decode records a test failure and gives null.
std::shared_ptr<Command> make(const std::string& type, const std::string& body) {
  auto c = DecodeCommand(type, body);
  EXPECT_TRUE(c) << type << " " << body << ": " << c.error().message();
  return c ? std::shared_ptr<Command>(std::move(*c)) : nullptr;
}

// Restore copies each part once, from the oldest entry that holds it; the
// project must be the one the entry-by-entry walk gives: every before
// snapshot written back, newest first.
TEST(Restore, SameProjectAsTheWalkOverEveryEntry) {
  // The fixed seed repeats the same sequence in each run, so a failing revision can be reproduced.
  std::mt19937 rng(7);
  Project start = testkit::SmallProject();
  auto e = NewEngine(start, std::make_shared<testkit::CountingIDs>(), SystemClock());
  int made = 0, next = 3;
  while (made < 300) {
    Project p = e->Snapshot();
    std::string tid = p.Tracks.empty() ? "t1" : p.Tracks[rng() % p.Tracks.size()].ID;
    std::string n = std::to_string(next);
    std::vector<std::pair<std::string, std::string>> options = {
        {"AddTrack", R"({"id":"t)" + n + R"(","name":"T)" + n + R"(","role":"keys"})"},
        {"RemoveTrack", R"({"trackId":")" + tid + "\"}"},
        {"MoveTrack", R"({"trackId":")" + tid + R"(","index":)" + std::to_string(rng() % 4) + "}"},
        {"SetMix", R"({"trackId":")" + tid + R"(","volume":)" + std::to_string((rng() % 100) / 100.0) + "}"},
        {"SetTempo", R"({"tick":)" + std::to_string((rng() % 4) * 3840) + R"(,"bpm":)" +
                         std::to_string(60 + rng() % 100) + "}"},
        {"AddSection", R"({"id":"s)" + n + R"(","name":"S","startTick":)" + std::to_string(next * 3840) +
                           R"(,"endTick":)" + std::to_string(next * 3840 + 3840) + "}"},
        {"SetProjectName", R"({"name":"N)" + n + "\"}"},
        {"Undo", "{}"},
        {"Redo", "{}"},
    };
    const auto& [type, body] = options[rng() % options.size()];
    // Advances for refused commands as well, so a later AddTrack or AddSection never reuses a
    // number.
    ++next;
    auto r = e->Submit("", e->Rev(), kUser, make(type, body));
    // Random commands may be refused, such as an Undo with nothing to undo, and these do not
    // count.
    if (r) ++made;
  }
  const Project cur = e->Snapshot();
  const auto log = e->Log(-1);
  for (int64_t rev = 0; rev <= cur.Rev; ++rev) {
    SCOPED_TRACE(rev);
    Project plain = cur;
    for (auto it = log.rbegin(); it != log.rend() && (*it)->Rev > rev; ++it) restore(plain, *(*it)->Before);
    auto snap = e->RestoreSnapshot(rev);
    ASSERT_TRUE(snap) << snap.error().message();
    TouchSet set;
    mergeTouch(*snap, set);
    // Captures only the parts that the restore snapshot holds, so both sides have the same shape.
    ASSERT_EQ(*snap, capture(plain, set));
    // Written over the current project it gives the old one.
    Project restored = cur;
    restore(restored, *snap);
    restored.Rev = plain.Rev;
    ASSERT_EQ(restored.Tracks, plain.Tracks);
    ASSERT_EQ(restored.Sections, plain.Sections);
    ASSERT_EQ(restored.Name, plain.Name);
  }
}

}  // namespace
}  // namespace marbulon::commands
