/*
 * Tests how an engine rebuilds its revision, project and undo and redo stacks from a command log,
 * and how project.json and commands.jsonl stay in step when a save fails or the log ends in half a
 * line. The Folder tests use real temporary folders: Create writes the starting project, Open
 * loads it and replays the log, and inner blocks drop one engine before the next opens the folder.
 * Most Recover tests skip the disk and feed lines built by Line and Text to an engine from Fresh.
 * Edits are renames, so the project's name shows which change is in force.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/commands/engine.h"
#include "internal/commands/engine_testkit.h"
#include "internal/commands/history_kinds.h"
#include "internal/store/dir.h"

namespace marbulon::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An edit the registry can read back from the log: a snapshot naming the project.
std::shared_ptr<Command> Name(std::string name) {
  auto c = std::make_shared<ApplySnapshot>();
  c->Kind = "restore";
  c->Snap.Name = std::move(name);
  return c;
}

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp writes the chosen name over the X characters in place, so tmpl itself is the path to
// return. Each test removes its folder at the end; one that stops at a failed ASSERT leaves it
// behind.
std::string MakeFolder() {
  std::string tmpl = ::testing::TempDir() + "/commands-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return tmpl;
}

// Opens a project folder the way the server does: load project.json, read
// the log, build the engine over the folder's sink and replay.
struct Opened {
  std::unique_ptr<Engine> e;
  // Counts the entries applied to the project, not the lines read, so it is 0 when project.json is
  // already at the log's last revision.
  int64_t replayed = 0;
};
// A given sink replaces only the writing side; project and log are still read from the folder.
// That lets a test make saves fail on real data.
Result<Opened> Open(const std::string& folder, std::shared_ptr<Sink> sink = nullptr) {
  auto dir = store::Dir::Open(folder);
  if (!dir) return base::Fail(dir.error());
  auto d = std::make_shared<store::Dir>(std::move(*dir));
  auto bytes = d->LoadBytes();
  if (!bytes) return base::Fail(bytes.error());
  auto p = project::Decode(*bytes);
  if (!p) return base::Fail(p.error());
  auto lines = d->ReadLog();
  if (!lines) return base::Fail(lines.error());
  Opened o;
  o.e = NewEngine(std::move(*p), std::make_shared<testkit::CountingIDs>(), SystemClock(),
                  WithSink(sink ? sink : FolderSink(d)), WithWarnings([](const std::string&) {}));
  auto n = o.e->Recover(*lines);
  if (!n) return base::Fail(n.error());
  o.replayed = *n;
  return o;
}

std::string NameOf(Engine& e) { return e.Snapshot().Name; }

// Do and Undo submit against the engine's current revision, so the tests need not track it.
Result<EntryRef> Do(Engine& e, std::shared_ptr<Command> c) { return e.Submit("", e.Rev(), kUser, std::move(c)); }
Result<EntryRef> Undo(Engine& e) { return e.Submit("", e.Rev(), kUser, newCommand("Undo")); }

// ASSERT_TRUE needs a void function and returns only from this one, so after a failure here the
// calling test carries on.
void Create(const std::string& folder, const Project& p) {
  auto d = store::Dir::Prepare(folder);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(d->SaveBytes(*project::Encode(p)));
}

TEST(Folder, TornLastLineThenAnEditThenReopen) {
  const std::string folder = MakeFolder();
  Create(folder, testkit::SmallProject());
  {
    auto o = Open(folder);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->replayed, 0);
    ASSERT_TRUE(Do(*o->e, Name("First")));
    ASSERT_TRUE(Do(*o->e, Name("Second")));
  }
  // A crash in the middle of a third append left half a line.
  {
    // Appended without a newline, as an interrupted write would leave it.
    std::ofstream log(folder + "/commands.jsonl", std::ios::app | std::ios::binary);
    log << "{\"rev\":3,\"at\":\"2026-";
  }
  {
    auto o = Open(folder);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->replayed, 0);  // project.json holds both changes already
    EXPECT_EQ(o->e->Rev(), 2);
    // Nothing was replayed, yet the undo stack is full: it is rebuilt from the log lines, which
    // project.json does not replace.
    EXPECT_EQ(o->e->UndoIDs().size(), 2u);
    ASSERT_TRUE(Do(*o->e, Name("Third")));
  }
  const std::string log = ReadFile(folder + "/commands.jsonl");
  // Two earlier lines and the new one. Had the third edit been glued to the torn piece, the count
  // would still be 3, which is why each line is also parsed below.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  // The torn piece was cut before the append, so every line is whole.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(UnmarshalEntry(line)) << line;
  {
    auto o = Open(folder);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->e->Rev(), 3);
    // The first Undo after a reopen takes back the last logged change.
    auto u = Undo(*o->e);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(NameOf(*o->e), "Second");
  }
  {
    auto o = Open(folder);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(NameOf(*o->e), "Second");
    // The undo was logged as a line of its own, so the redo stack survives the reopen too.
    EXPECT_EQ(o->e->RedoIDs().size(), 1u);
    auto r = o->e->Submit("", o->e->Rev(), kUser, newCommand("Redo"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(NameOf(*o->e), "Third");
  }
  std::filesystem::remove_all(folder);
}

TEST(Folder, ProjectJsonBehindItsLogIsReplayedAndSaved) {
  const std::string folder = MakeFolder();
  Create(folder, testkit::SmallProject());
  {
    auto d = std::make_shared<store::Dir>(folder);
    auto real = FolderSink(d);
    int saves = 0;
    std::vector<std::string> warnings;
    // Appends go through to the folder while the second save fails, which leaves the log one
    // revision ahead of project.json.
    auto sink = std::make_shared<LogSink>([real](const Entry& e) { return real->AppendEntry(e); },
                                          [real, &saves](const Project& p) -> Status {
                                            if (++saves == 2) return base::Fail("save project: disk full");
                                            return real->SaveProject(p);
                                          });
    auto e = NewEngine(project::Decode(*d->LoadBytes()).value(), std::make_shared<testkit::CountingIDs>(),
                       SystemClock(), WithSink(sink),
                       WithWarnings([&](const std::string& w) { warnings.push_back(w); }));
    ASSERT_TRUE(Do(*e, Name("First")));
    auto second = Do(*e, Name("Second"));
    ASSERT_TRUE(second) << second.error().message();  // logged, so committed
    // The failed save surfaces as a warning only, and the edit still succeeds.
    EXPECT_EQ(warnings.size(), 1u);
  }
  EXPECT_THAT(ReadFile(folder + "/project.json"), HasSubstr("\"name\": \"First\""));
  auto o = Open(folder);
  ASSERT_TRUE(o) << o.error().message();
  // project.json stopped at revision 1 and the log reaches 2, so exactly one entry is applied.
  EXPECT_EQ(o->replayed, 1);
  EXPECT_EQ(NameOf(*o->e), "Second");
  EXPECT_EQ(o->e->Rev(), 2);
  // Replay saved the project again.
  EXPECT_EQ(ReadFile(folder + "/project.json"), testkit::Bytes(o->e->Snapshot()));
  std::filesystem::remove_all(folder);
}

// A folder whose project.json cannot be written still opens over its log,
// and every later change tries the save again.
// The folder sink keeps its buffers from one change to the next: a long
// change followed by a short one must still write exactly the fresh bytes.
TEST(Folder, LongThenShortChangesWriteExactlyTheirOwnBytes) {
  const std::string folder = MakeFolder();
  Create(folder, testkit::SmallProject());
  auto o = Open(folder);
  ASSERT_TRUE(o) << o.error().message();
  for (std::string name : {std::string(20000, 'x'), std::string("B")}) {
    ASSERT_TRUE(Do(*o->e, Name(name)));
    EXPECT_EQ(ReadFile(folder + "/project.json"), *project::Encode(o->e->Snapshot())) << name.size();
  }
  // Taking back "B" restores the 20000-character name, so the file has to grow again after
  // shrinking.
  ASSERT_TRUE(Undo(*o->e));
  EXPECT_EQ(ReadFile(folder + "/project.json"), *project::Encode(o->e->Snapshot()));
  std::string want;
  // The log must equal the engine's own entries, the undo included, each followed by one newline.
  for (const auto& e : o->e->Log(0)) want += *MarshalEntry(*e) + "\n";
  EXPECT_EQ(ReadFile(folder + "/commands.jsonl"), want);
  std::filesystem::remove_all(folder);
}

TEST(Folder, UnwritableProjectJsonOpensAndRetriesTheSave) {
  const std::string folder = MakeFolder();
  Create(folder, testkit::SmallProject());
  auto d = std::make_shared<store::Dir>(folder);
  auto real = FolderSink(d);
  int saves = 0;
  // The log can be written but project.json cannot, so the folder's project stays at the state
  // Create gave it.
  auto unwritable = std::make_shared<LogSink>([real](const Entry& e) { return real->AppendEntry(e); },
                                              [&saves](const Project&) -> Status {
                                                ++saves;
                                                return base::Fail("save project: permission denied");
                                              });
  {
    auto o = Open(folder, unwritable);
    ASSERT_TRUE(o) << o.error().message();
    ASSERT_TRUE(Do(*o->e, Name("First")));
  }
  // Reset so that the next block counts only the saves made by opening and by its own edit.
  saves = 0;
  {
    auto o = Open(folder, unwritable);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->replayed, 1);
    EXPECT_EQ(NameOf(*o->e), "First");
    // Recover tried to save once after replaying, and the failure did not stop the folder from
    // opening.
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(o->e->SaveOwed());
    ASSERT_TRUE(Do(*o->e, Name("Second")));
    // One more attempt, not two: the save for this edit also covers the one still owed.
    EXPECT_EQ(saves, 2);
  }
  // Once the folder can be written again, opening catches project.json up.
  auto o = Open(folder);
  ASSERT_TRUE(o) << o.error().message();
  // Neither edit ever reached project.json, so both come from the log.
  EXPECT_EQ(o->replayed, 2);
  EXPECT_EQ(NameOf(*o->e), "Second");
  EXPECT_FALSE(o->e->SaveOwed());
  EXPECT_EQ(ReadFile(folder + "/project.json"), testkit::Bytes(o->e->Snapshot()));
  std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------------------
// Replay of hand-made lines

Entry Line(int64_t rev, std::string id, std::string name, std::string before) {
  // Builds the entry for one rename from the revision just before it: Line(2, "b", "B", "A") goes
  // from 1 to 2 and turns A into B. Times rise by a second per revision, so they are fixed and in
  // order.
  Entry e;
  e.Rev = rev;
  e.From = rev - 1;
  e.At = Time(std::chrono::seconds(1'700'000'000 + rev));
  // Name gets a copy here because name is moved from only further down, into the after snapshot.
  e.Env = Envelope{std::move(id), rev - 1, kUser, Name(name), ""};
  Snapshot b, a;
  b.Name = std::move(before);
  a.Name = std::move(name);
  e.Before = std::make_shared<const Snapshot>(b);
  e.After = std::make_shared<const Snapshot>(a);
  return e;
}
std::string Text(const Entry& e) { return *MarshalEntry(e); }

// A nonzero rev claims that the project already holds the log up to there, while its name stays
// "Song". The name then shows whether Recover applied a line it should have passed over.
std::unique_ptr<Engine> Fresh(int64_t rev = 0) {
  Project p = testkit::SmallProject();
  p.Rev = rev;
  return NewEngine(std::move(p), std::make_shared<testkit::CountingIDs>(), SystemClock());
}

// The kept line belongs to the entry it was made from: a copy is made to be
// changed and encodes afresh, a move carries the line along.
TEST(EntryLine, KeptOnlyWhileTheEntryIsTheSame) {
  Entry e = Line(1, "a", "A", "Song");
  auto first = EntryLine(e);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, Text(e));
  // The same address, so the second call returned the kept line and did not encode again.
  EXPECT_EQ(EntryLine(e)->get(), first->get());
  Entry copy = e;
  copy.Rev = 7;
  EXPECT_EQ(**EntryLine(copy), Text(copy));
  EXPECT_NE(**EntryLine(copy), **first);
  // Assignment is tried apart from copy construction, since a class can treat the two differently.
  Entry assigned;
  assigned = copy;
  assigned.Replaces = "z";
  EXPECT_EQ(**EntryLine(assigned), Text(assigned));
  Entry moved = std::move(e);
  EXPECT_EQ(EntryLine(moved)->get(), first->get());
}

TEST(Recover, EmptyLogDoesNothing) {
  auto e = Fresh();
  auto n = e->Recover({});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(e->Log(-1).empty());
}

// Both lines are within the project's revision 2, so they feed the undo stack and nothing else.
TEST(Recover, RebuildsStacksWithoutReplayingWhatProjectJsonHas) {
  auto e = Fresh(2);
  auto n = e->Recover({Text(Line(1, "a", "A", "Song")), Text(Line(2, "b", "B", "A"))});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(NameOf(*e), "Song");  // not applied: project.json is at rev 2
  EXPECT_THAT(e->UndoIDs(), ElementsAre("a", "b"));
}

TEST(Recover, CoalescedLineReplacesTheEntryBefore) {
  auto e = Fresh();
  Entry merged = Line(2, "b", "B", "Song");
  // Line set From to 1; the merged entry spans the whole run, from 0 to 2, and its before name is
  // that of the run's start.
  merged.From = 0;
  merged.Replaces = "a";
  // This is the At that Line gives revision 1, the start of the run.
  merged.Since = Time(std::chrono::seconds(1'700'000'001));
  auto n = e->Recover({Text(Line(1, "a", "A", "Song")), Text(merged)});
  ASSERT_TRUE(n) << n.error().message();
  // Both lines are applied in turn although only the merged entry stays in the log.
  EXPECT_EQ(*n, 2);
  EXPECT_THAT(e->UndoIDs(), ElementsAre("b"));
  ASSERT_EQ(e->Log(-1).size(), 1u);
  EXPECT_EQ(e->Log(-1)[0]->Since, merged.Since);
  // One undo goes from B straight to Song and does not stop at A.
  ASSERT_TRUE(Undo(*e));
  EXPECT_EQ(NameOf(*e), "Song");
}

// The log route leaves out the entries a merged run replaced, so the lines
// a client kept may go from a run's start straight to its last revision.
TEST(Recover, MergedRunContinuesFromItsStart) {
  auto e = Fresh(1);
  // Covers revisions 2 to 4 in one line. It replaces "c", which is not among the lines, so "a" has
  // to stay on the stack.
  Entry run = Line(4, "d", "D", "A");
  run.From = 1;
  run.Replaces = "c";
  auto n = e->Recover({Text(Line(1, "a", "A", "Song")), Text(run)});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(e->Rev(), 4);
  EXPECT_EQ(NameOf(*e), "D");
  EXPECT_THAT(e->UndoIDs(), ElementsAre("a", "d"));
  ASSERT_TRUE(Undo(*e));
  EXPECT_EQ(NameOf(*e), "A");

  // A line that starts after the project's revision leaves a hole.
  Entry late = Line(4, "d", "D", "B");
  // The project is at 1 and this run starts from 2, so the change that made revision 2 is nowhere
  // to be found.
  late.From = 2;
  late.Replaces = "c";
  auto f = Fresh(1);
  auto bad = f->Recover({Text(Line(1, "a", "A", "Song")), Text(late)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "recover: log jumps from rev 1 to 4");
}

TEST(Recover, UndoAndRedoLinesMoveOnlyTheirTarget) {
  auto undoLine = [](int64_t rev, std::string target, const char* kind) {
    // Line supplies a well-formed entry, whose command is then swapped for the undo or redo; the
    // names x and y play no part in the stacks.
    Entry u = Line(rev, "u" + std::to_string(rev), "x", "y");
    u.Env.Cmd = newCommand(kind);
    u.TargetID = std::move(target);
    return Text(u);
  };
  auto e = Fresh();
  auto n = e->Recover({Text(Line(1, "a", "A", "Song")), Text(Line(2, "b", "B", "A")), undoLine(3, "a", "Undo")});
  ASSERT_TRUE(n);
  EXPECT_THAT(e->UndoIDs(), ElementsAre("a", "b"));  // "a" is not on top
  EXPECT_TRUE(e->RedoIDs().empty());

  auto f = Fresh();
  // The target moves to the redo stack, back, and over again, ending there. The log keeps all four
  // entries all the same.
  n = f->Recover({Text(Line(1, "a", "A", "Song")), undoLine(2, "a", "Undo"), undoLine(3, "a", "Redo"),
                  undoLine(4, "a", "Undo")});
  ASSERT_TRUE(n);
  EXPECT_TRUE(f->UndoIDs().empty());
  EXPECT_THAT(f->RedoIDs(), ElementsAre("a"));
  EXPECT_EQ(f->Log(-1).size(), 4u);
}

TEST(Recover, Failures) {
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    std::string text;
  };
  Entry invalid = Line(1, "a", "A", "Song");
  Snapshot bad;
  // An empty tempo map encodes without trouble but makes the project invalid once applied, so the
  // failure comes from the check after replay.
  bad.TempoMap = std::vector<project::TempoEvent>{};
  invalid.After = std::make_shared<const Snapshot>(bad);
  const Row rows[] = {
      {"gap", {Text(Line(2, "b", "B", "A"))}, "recover: log jumps from rev 0 to 2"},
      {"bad second line",
       {Text(Line(1, "a", "A", "Song")), "{\"rev\":2,\"env\":{\"type\":\"Nope\"}}"},
       "recover: log line 2: invalid command: unknown command type \"Nope\""},
      {"not an object", {"[1]"}, "recover: log line 1: json: cannot unmarshal array into a value of type object"},
      {"replayed project invalid", {Text(invalid)}, "recover: replayed project is invalid: invalid project: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto e = Fresh();
    auto n = e->Recover(row.lines);
    ASSERT_FALSE(n);
    // Only the start is compared, because the last row's message goes on with the details of what
    // is invalid.
    EXPECT_THAT(n.error().message(), ::testing::StartsWith(row.text));
  }
}

TEST(Recover, LineWithoutFromGetsThePreviousRevision) {
  // Cuts the encoded entry at its from field and closes the object again, which also drops the
  // fields that follow.
  auto lineWithout = [](int64_t rev) {
    std::string t = Text(Line(rev, "x" + std::to_string(rev), "A", "Song"));
    auto at = t.find(",\"from\":");
    return t.substr(0, at) + "}";
  };
  auto one = UnmarshalEntry(lineWithout(1));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->From, 0);
  auto three = UnmarshalEntry(lineWithout(3));
  ASSERT_TRUE(three);
  // The missing value is taken as rev - 1, so 3 gives 2, just as 1 gave 0.
  EXPECT_EQ(three->From, 2);
}

}  // namespace
}  // namespace marbulon::commands
