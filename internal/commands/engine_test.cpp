/*
 * Drives an Engine through Submit with hand-moved clocks, counted ids and a sink that fails on
 * chosen calls, then checks the project's bytes, the revision, the log, the undo and redo lists,
 * and what subscribers and the sink received. The tests use a fresh Rig per case, apart from the
 * one for the free Apply. An accepted command raises the revision by one, undo and redo included;
 * a refused one leaves it alone. Ids and sink calls are counted from 1, so an extra submit early
 * in a test shifts the later numbers.
 */
#include "internal/commands/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/commands/engine_testkit.h"
#include "internal/commands/history_kinds.h"
#include "internal/project/validate.h"

namespace marbulon::commands {
namespace {

using namespace std::chrono_literals;
using testkit::Bytes;
using testkit::Rename;
using testkit::TestEdit;
using testkit::Vol;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Holds one engine with its fakes and whatever its callbacks report. The fakes are shared with the
// engine, so a test can move time or arm a failure after the engine is built. The callbacks
// capture this, so a Rig has to stay where it was made. The engine is declared last and therefore
// destroyed first, while the vectors its callbacks write to still exist.
struct Rig {
  std::shared_ptr<testkit::FakeTime> time = std::make_shared<testkit::FakeTime>();
  std::shared_ptr<testkit::CountingIDs> ids = std::make_shared<testkit::CountingIDs>();
  std::shared_ptr<testkit::FakeSink> sink = std::make_shared<testkit::FakeSink>();
  std::vector<ProjectChanged> seen;
  std::vector<std::string> warnings;
  std::unique_ptr<Engine> e;

  explicit Rig(Project p = testkit::SmallProject(), bool withSink = true) {
    if (withSink)
      e = NewEngine(std::move(p), ids, testkit::ClockOf(time), WithSink(sink),
                    WithWarnings([this](const std::string& w) { warnings.push_back(w); }));
    else
      e = NewEngine(std::move(p), ids, testkit::ClockOf(time));
    e->Subscribe([this](const ProjectChanged& c) { seen.push_back(c); });
  }
  // Reads the revision right before submitting, so the base is current; tests of stale bases call
  // Submit themselves. The empty id makes the engine draw one from ids.
  Result<EntryRef> Do(std::shared_ptr<Command> c, Actor a = kUser, std::string group = "") {
    return e->Submit("", e->Rev(), std::move(a), std::move(c), std::move(group));
  }
  Result<EntryRef> Undo(Actor a = kUser) { return e->Submit("", e->Rev(), std::move(a), newCommand("Undo")); }
  Result<EntryRef> Redo(Actor a = kUser) { return e->Submit("", e->Rev(), std::move(a), newCommand("Redo")); }
  double Volume(const std::string& track) {
    // No valid volume is negative (the range is 0-2), so -1 means the track was not found. The
    // callback only copies the number out, because calling the engine from inside it would abort.
    double v = -1;
    e->View([&](const Project& p) {
      for (const auto& t : p.Tracks)
        if (t.ID == track) v = t.Mix.Volume;
    });
    return v;
  }
  std::string Bytes() { return testkit::Bytes(e->Snapshot()); }
};

// A base that differs from the project's revision is refused in either direction, unless the
// command says it is rebase-safe.
TEST(Submit, StaleRevisions) {
  struct Row {
    const char* what;
    int64_t base;
    bool safe;
    bool stale;
  };
  const Row rows[] = {
      {"current base", 3, false, false},
      {"older base", 2, false, true},
      {"newer base", 4, false, true},
      {"older base, rebase-safe", 1, true, false},
      {"newer base, rebase-safe", 9, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Project p = testkit::SmallProject();
    p.Rev = 3;
    Rig r(p);
    const std::string before = r.Bytes();
    auto c = Rename("New name");
    c->safe = row.safe;
    auto got = r.e->Submit("", row.base, kUser, c);
    if (row.stale) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                fmt::format("stale revision: command based on rev {} but project is at rev 3", row.base));
      EXPECT_TRUE(got.error().Is(ErrStaleRevision()));
      ASSERT_NE(got.error().As<StaleRevisionError>(), nullptr);
      EXPECT_EQ(got.error().As<StaleRevisionError>()->Current, 3);
      EXPECT_EQ(r.Bytes(), before);
      EXPECT_EQ(r.e->Rev(), 3);
      EXPECT_TRUE(r.seen.empty());
      EXPECT_EQ(r.sink->appends, 0);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // Numbering follows the project, not the base: even with base 9 the change goes from rev 3
      // to rev 4.
      EXPECT_EQ((*got)->Rev, 4);
      EXPECT_EQ((*got)->From, 3);
      EXPECT_EQ((*got)->Env.BaseRev, row.base);  // kept as given
    }
  }
}

TEST(Submit, FillsIdsRecordsSnapshotsAndPersists) {
  Rig r;
  auto c = std::make_shared<TestEdit>();
  c->section = "?";
  c->trackId = "t1";
  c->volume = 0.5;
  auto got = r.Do(c);
  ASSERT_TRUE(got) << got.error().message();
  const Entry& e = **got;
  EXPECT_EQ(e.Env.ID, "id1");    // the entry id comes first
  EXPECT_EQ(c->section, "id2");  // then the command's own ids
  EXPECT_EQ(e.Rev, 1);
  EXPECT_EQ(e.From, 0);
  EXPECT_EQ(e.At, r.time->wall);
  // Present but empty is not the same as absent: the first says the command touched the sections
  // and there were none, the second, as for Name below, that it left the part alone.
  ASSERT_TRUE(e.Before->Sections);
  EXPECT_TRUE(e.Before->Sections->empty());
  ASSERT_EQ(e.After->Sections->size(), 1u);
  EXPECT_EQ((*e.After->Sections)[0].ID, "id2");
  ASSERT_EQ(e.Before->Tracks.size(), 1u);
  EXPECT_EQ(e.Before->Tracks[0].Track->Mix.Volume, 1);
  EXPECT_EQ(e.After->Tracks[0].Track->Mix.Volume, 0.5);
  EXPECT_FALSE(e.Before->Name);  // untouched parts are absent
  EXPECT_EQ(e.Regions, trackRegion("t1"));

  // A given id is taken as it is.
  auto again = r.e->Submit("mine", 1, kUser, Rename("B"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Env.ID, "mine");

  ASSERT_EQ(r.sink->lines.size(), 2u);
  EXPECT_THAT(r.sink->lines[0], HasSubstr("\"id\":\"id1\""));
  EXPECT_EQ(r.sink->saved, r.Bytes());
  EXPECT_THAT(r.e->UndoIDs(), ElementsAre("id1", "mine"));
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].Rev, 1);
  EXPECT_EQ(r.seen[0].CommandID, "id1");
  EXPECT_EQ(r.seen[0].Type, "TestEdit");
  EXPECT_EQ(r.seen[0].AffectedRegions, trackRegion("t1"));
  EXPECT_EQ(r.seen[1].Rev, 2);
}

TEST(Submit, FailuresLeaveTheProjectByteIdentical) {
  struct Row {
    const char* what;
    std::function<std::shared_ptr<Command>()> make;
    Actor actor;
    std::string text;
    const Error* kind;
  };
  // Starts from a command that changes the name, the sections, a track and the master chain, then
  // lets the row spoil one thing. With that many parts in play, a half-applied edit would show in
  // the bytes.
  auto edit = [](auto tweak) {
    return [tweak] {
      auto c = std::make_shared<TestEdit>();
      c->name = "Changed";
      c->section = "s1";
      c->trackId = "t1";
      c->volume = 0.25;
      c->device = "d1";
      tweak(*c);
      return std::shared_ptr<Command>(c);
    };
  };
  // TestEdit's apply refuses only after it has changed the project it was given, and volume 9
  // passes both check and apply. Those two rows therefore need the engine to discard work already
  // done.
  const Row rows[] = {
      {"nil command", [] { return std::shared_ptr<Command>(); }, kUser, "invalid command: nil command",
       &ErrInvalidCommand()},
      {"unknown actor", edit([](TestEdit&) {}), Actor("User"), "invalid command: unknown actor \"User\"",
       &ErrInvalidCommand()},
      {"check fails", edit([](TestEdit& c) { c.failCheck = true; }), kUser, "TestEdit: invalid command: check refused",
       &ErrInvalidCommand()},
      {"apply fails half-way", edit([](TestEdit& c) { c.failApply = true; }), kUser,
       "TestEdit: invalid command: apply refused", &ErrInvalidCommand()},
      {"result invalid", edit([](TestEdit& c) { c.volume = 9; }), kUser,
       "TestEdit: invalid command: invalid project: tracks[0] (Bass): volume 9 out of range 0-2",
       &project::ErrInvalidProject()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig r;
    const std::string before = r.Bytes();
    auto got = r.e->Submit("", 0, row.actor, row.make());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.text);
    EXPECT_TRUE(got.error().Is(*row.kind));
    // The invalid result matches two kinds at once: the project error that caused it and the
    // command error wrapped around it.
    EXPECT_TRUE(got.error().Is(ErrInvalidCommand()));
    EXPECT_EQ(r.Bytes(), before);
    EXPECT_EQ(r.e->Rev(), 0);
    EXPECT_TRUE(r.e->Log(-1).empty());
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(r.sink->appends, 0);
  }
}

// Prepare runs before check and writes into the caller's command. Here id1 goes to the entry and
// id2 to the section, which keeps it after the refusal. Submitting the same object again would not
// draw another section id, since it no longer holds "?".
TEST(Submit, CheckFailureKeepsPreparedIds) {
  Rig r;
  auto c = std::make_shared<TestEdit>();
  c->section = "?";
  c->failCheck = true;
  ASSERT_FALSE(r.Do(c));
  EXPECT_EQ(c->section, "id2");
}

TEST(Apply, RefusesUndoAndRedo) {
  Project p = testkit::SmallProject();
  testkit::CountingIDs ids;
  for (const char* name : {"Undo", "Redo"}) {
    auto got = Apply(p, ids, Time{}, Envelope{"", 0, kUser, newCommand(name), ""});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(ErrUndoOutsideEngine()));
    EXPECT_EQ(got.error().message(), "undo/redo must be submitted through an Engine");
  }
  // The kinds' own apply says the same.
  EXPECT_TRUE(newCommand("Undo")->apply(p, kUser).error().SameAs(ErrUndoOutsideEngine()));
}

TEST(Submit, WithoutASinkNothingIsWritten) {
  Rig r(testkit::SmallProject(), /*withSink=*/false);
  ASSERT_TRUE(r.Do(Rename("A")));
  EXPECT_EQ(r.sink->appends, 0);
  EXPECT_EQ(r.e->Rev(), 1);
}

TEST(Snapshots, UndoingTheFirstOfAPartEmptiesItAgain) {
  // The project has no sections, no master chain and no groups: each part is
  // captured as present and empty, so undo takes the first one away again.
  Rig r;
  const std::string before = r.Bytes();
  auto c = std::make_shared<TestEdit>();
  c->section = "s1";
  c->device = "d1";
  c->group = "g1";
  c->trackId = "t1";
  ASSERT_TRUE(r.Do(c));
  r.e->View([](const Project& p) {
    EXPECT_EQ(p.Sections.size(), 1u);
    EXPECT_EQ(p.MasterChain.size(), 1u);
    EXPECT_EQ(p.Groups.size(), 1u);
  });
  auto undone = r.Undo();
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(r.Bytes(), [&] {
    Project p = project::Decode(before).value();
    // Undo moves forward to rev 2 instead of back to 0, so the expected project is the old one
    // with only its revision changed.
    p.Rev = 2;
    return Bytes(p);
  }());
  auto redone = r.Redo();
  ASSERT_TRUE(redone);
  r.e->View([](const Project& p) { EXPECT_EQ(p.Sections.size(), 1u); });
}

// Subscribers are called in the order they were added, the Rig's own being the first. The refused
// rename takes no revision and sends nothing, so the numbers run 1, 2, 3 without a gap.
TEST(Subscribers, SeeRisingRevisionsInOrder) {
  Rig r;
  std::vector<std::string> order;
  r.e->Subscribe([&](const ProjectChanged& c) { order.push_back("second " + std::to_string(c.Rev)); });
  r.e->Subscribe([&](const ProjectChanged& c) { order.push_back("third " + std::to_string(c.Rev)); });
  ASSERT_TRUE(r.Do(Rename("A")));
  auto bad = Rename("B");
  bad->failCheck = true;
  ASSERT_FALSE(r.Do(bad));
  ASSERT_TRUE(r.Undo());
  ASSERT_TRUE(r.Redo());
  EXPECT_THAT(order, ElementsAre("second 1", "third 1", "second 2", "third 2", "second 3", "third 3"));
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[1].Type, "Undo");
  EXPECT_EQ(r.seen[2].Type, "Redo");
}

// ---------------------------------------------------------------------------
// Undo and redo

TEST(Undo, RestoresAndRecordsTheTarget) {
  Rig r;
  auto first = r.Do(Vol("t1", 0.5));
  ASSERT_TRUE(first);
  auto undo = r.Undo();
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(r.Volume("t1"), 1);
  EXPECT_EQ((*undo)->Rev, 2);
  EXPECT_EQ((*undo)->From, 1);
  EXPECT_EQ((*undo)->TargetID, (*first)->Env.ID);
  EXPECT_EQ((*undo)->TargetActor, "user");
  EXPECT_EQ((*undo)->Regions, (*first)->Regions);
  // The undo entry points at the target's own two snapshots, with their places swapped, instead of
  // holding copies.
  EXPECT_EQ((*undo)->Before, (*first)->After);
  EXPECT_EQ((*undo)->After, (*first)->Before);
  EXPECT_THAT(r.sink->lines.back(), HasSubstr("\"type\":\"Undo\",\"cmd\":{}"));
  EXPECT_THAT(r.e->RedoIDs(), ElementsAre((*first)->Env.ID));
  EXPECT_TRUE(r.e->UndoIDs().empty());

  auto redo = r.Redo();
  ASSERT_TRUE(redo);
  EXPECT_EQ(r.Volume("t1"), 0.5);
  EXPECT_EQ((*redo)->Rev, 3);
  // Both lists name the original change, not the undo or redo that moved it, so the same id
  // travels back and forth while the log grows to three entries.
  EXPECT_THAT(r.e->UndoIDs(), ElementsAre((*first)->Env.ID));
  EXPECT_EQ(r.e->Log(-1).size(), 3u);

  // Undo, then something new: the redo list is gone.
  ASSERT_TRUE(r.Undo());
  ASSERT_TRUE(r.Do(Rename("X")));
  auto none = r.Redo();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing to redo");
  EXPECT_TRUE(none.error().SameAs(ErrNothingToRedo()));
}

TEST(Undo, Refusals) {
  Rig r;
  auto empty = r.Undo();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "nothing to undo");

  ASSERT_TRUE(r.Do(Vol("t1", 0.5)));
  auto stale = r.e->Submit("", 0, kUser, newCommand("Undo"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "stale revision: command based on rev 0 but project is at rev 1");

  auto actor = r.e->Submit("", 1, Actor("robot"), newCommand("Undo"));
  ASSERT_FALSE(actor);
  EXPECT_EQ(actor.error().message(), "invalid command: unknown actor \"robot\"");

  // An AI actor may undo only its own change; the user may undo anyone's.
  auto llm = r.Undo(kLLM);
  ASSERT_FALSE(llm);
  EXPECT_EQ(llm.error().message(), "nothing to undo: the most recent change was made by \"user\", not \"llm\"");
  EXPECT_TRUE(llm.error().Is(ErrNothingToUndo()));
  EXPECT_EQ(r.e->Rev(), 1);

  ASSERT_TRUE(r.Do(Vol("t2", 0.5), kGenerator));
  auto other = r.Undo(kLLM);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "nothing to undo: the most recent change was made by \"generator\", not \"llm\"");
  // The generator takes back its own change to t2, which leaves the user's change to t1 on top.
  // Once the user undoes that, it is also the next to redo, so the llm is refused by the same
  // rule.
  ASSERT_TRUE(r.Undo(kGenerator));
  ASSERT_TRUE(r.Undo(kUser));
  auto redo = r.Redo(kLLM);
  ASSERT_FALSE(redo);
  EXPECT_EQ(redo.error().message(), "nothing to redo: the most recent change was made by \"user\", not \"llm\"");
  EXPECT_TRUE(redo.error().Is(ErrNothingToRedo()));
  EXPECT_EQ(r.seen.size(), 4u);
}

TEST(Undo, InvalidRestoredStateChangesNothing) {
  // A change that named only the groups while it also moved a track into
  // the new group: undoing it would leave the track in a missing group.
  Rig r;
  auto c = std::make_shared<TestEdit>();
  c->group = "g1";
  c->trackId = "t1";
  c->lieAboutGroup = true;
  ASSERT_TRUE(r.Do(c));
  const std::string before = r.Bytes();
  auto undo = r.Undo();
  ASSERT_FALSE(undo);
  EXPECT_THAT(undo.error().message(), HasSubstr("Undo: restored state is invalid: invalid project: "));
  EXPECT_THAT(undo.error().message(), HasSubstr("unknown group \"g1\""));
  EXPECT_EQ(r.Bytes(), before);
  EXPECT_EQ(r.e->Rev(), 1);
  // The change keeps its place on the undo list: an undo that fails must not use it up.
  EXPECT_EQ(r.e->UndoIDs().size(), 1u);
  EXPECT_TRUE(r.e->RedoIDs().empty());
}

TEST(Undo, FailedAppendLeavesStacksAndProject) {
  Rig r;
  ASSERT_TRUE(r.Do(Vol("t1", 0.5)));
  // The edit was append 1, so the undo's own line is the one that fails.
  r.sink->failAppend = {2};
  const std::string before = r.Bytes();
  auto undo = r.Undo();
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message(), "persist Undo: append log: disk full");
  EXPECT_EQ(r.Bytes(), before);
  EXPECT_EQ(r.e->Rev(), 1);
  EXPECT_EQ(r.e->UndoIDs().size(), 1u);
  EXPECT_EQ(r.e->Log(-1).size(), 1u);
  EXPECT_EQ(r.seen.size(), 1u);
}

// ---------------------------------------------------------------------------
// Coalescing

TEST(Coalesce, Rules) {
  struct Row {
    const char* what;
    std::chrono::nanoseconds gap;
    Actor actor;
    std::string group;
    std::string key;
    bool undoBetween;
    bool merges;
  };
  // The window includes its end: 2500 ms still merges and one nanosecond more does not. The rows
  // after that stay at 100 ms and change one other condition each. In the last one the same change
  // is back on top of the undo list, yet it no longer takes in later edits.
  const Row rows[] = {
      {"quick repeat", 100ms, kUser, "", "mix:t1", false, true},
      {"exactly 2.5 s", 2500ms, kUser, "", "mix:t1", false, true},
      {"just over 2.5 s", 2500ms + 1ns, kUser, "", "mix:t1", false, false},
      {"other actor", 100ms, kLLM, "", "mix:t1", false, false},
      {"other group", 100ms, kUser, "turn-2", "mix:t1", false, false},
      {"other key", 100ms, kUser, "", "mix:t2", false, false},
      {"after an undo and redo", 100ms, kUser, "", "mix:t1", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig r;
    auto first = r.Do(Vol("t1", 0.5));
    ASSERT_TRUE(first);
    if (row.undoBetween) {
      ASSERT_TRUE(r.Undo());
      ASSERT_TRUE(r.Redo());
    }
    r.time->Advance(row.gap);
    auto second = r.Do(Vol("t1", 0.7, row.key), row.actor, row.group);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(r.Volume("t1"), 0.7);
    if (row.merges) {
      EXPECT_EQ((*second)->Replaces, (*first)->Env.ID);
      // The merged entry covers the whole run: it starts at rev 0 with the first edit's before
      // snapshot, but still takes a new revision, 2. It replaces the first entry in the log and on
      // the undo list rather than joining it there.
      EXPECT_EQ((*second)->From, 0);
      EXPECT_EQ((*second)->Rev, 2);
      EXPECT_EQ((*second)->Since, (*first)->At);
      EXPECT_EQ((*second)->Before, (*first)->Before);
      EXPECT_THAT(r.e->UndoIDs(), ElementsAre((*second)->Env.ID));
      EXPECT_EQ(r.e->Log(-1).size(), 1u);
      // One undo takes back the whole run.
      ASSERT_TRUE(r.Undo());
      EXPECT_EQ(r.Volume("t1"), 1);
    } else {
      EXPECT_TRUE((*second)->Replaces.empty());
      EXPECT_EQ((*second)->From, (*second)->Rev - 1);
      EXPECT_FALSE((*second)->Since);
    }
  }
}

// A rename has an empty key, so two in a row with no time between them stay apart.
TEST(Coalesce, NeverWithoutAKeyAndRunsChain) {
  Rig r;
  ASSERT_TRUE(r.Do(Rename("A")));
  auto b = r.Do(Rename("B"));
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->Replaces.empty());

  auto v1 = r.Do(Vol("t1", 0.1));
  // v1 and v3 are 4 s apart, beyond the 2.5 s window, yet they end up in one entry: the window is
  // measured from the latest edit of the run, so each fold opens it again. The log ends with A, B
  // and the merged run.
  r.time->Advance(2s);
  auto v2 = r.Do(Vol("t1", 0.2));
  r.time->Advance(2s);
  auto v3 = r.Do(Vol("t1", 0.3));
  ASSERT_TRUE(v1 && v2 && v3);
  EXPECT_EQ((*v3)->Replaces, (*v2)->Env.ID);
  EXPECT_EQ((*v3)->From, (*v1)->From);
  EXPECT_EQ((*v3)->Since, (*v1)->At);
  EXPECT_EQ(r.e->Log(-1).size(), 3u);
}

// The steady reading decides whether edits merge. An hour's jump of the wall clock either way
// makes no difference, and 3 s of steady time ends the run even if the wall clock stands still.
TEST(Coalesce, TimesTheWindowWithTheSteadyClock) {
  struct Row {
    const char* what;
    std::chrono::nanoseconds wall, steady;
    bool merges;
  };
  const Row rows[] = {
      {"wall clock set back an hour", -1h, 1s, true},
      {"wall clock set forward an hour", 1h, 1s, true},
      {"wall clock stalls while time passes", 0s, 3s, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig r;
    ASSERT_TRUE(r.Do(Vol("t1", 0.5)));
    r.time->wall += std::chrono::duration_cast<Time::duration>(row.wall);
    r.time->steady += row.steady;
    auto second = r.Do(Vol("t1", 0.6));
    ASSERT_TRUE(second);
    EXPECT_EQ(!(*second)->Replaces.empty(), row.merges);
    EXPECT_EQ((*second)->At, r.time->wall);  // the log still shows wall time
  }
}

// ---------------------------------------------------------------------------
// Persistence faults

TEST(Persist, FailedAppendAfterAFoldKeepsThePreviousEntry) {
  Rig r;
  auto first = r.Do(Vol("t1", 0.5));
  ASSERT_TRUE(first);
  const std::string afterFirst = r.Bytes();
  // The second edit would fold into the first, so taking it back must also keep the entry it was
  // about to replace, not just the project.
  r.sink->failAppend = {2};
  r.time->Advance(100ms);
  auto second = r.Do(Vol("t1", 0.7));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "persist TestEdit: append log: disk full");
  // Only this command is taken back; the previous change stays applied,
  // listed and logged.
  EXPECT_EQ(r.Bytes(), afterFirst);
  EXPECT_EQ(r.e->Rev(), 1);
  EXPECT_THAT(r.e->UndoIDs(), ElementsAre((*first)->Env.ID));
  ASSERT_EQ(r.e->Log(-1).size(), 1u);
  EXPECT_EQ(r.e->Log(-1)[0], *first);
  EXPECT_EQ(r.sink->lines.size(), 1u);
  EXPECT_EQ(r.sink->saves, 1);
  EXPECT_EQ(r.seen.size(), 1u);

  // The next like edit folds into the previous entry as usual.
  auto third = r.Do(Vol("t1", 0.8));
  ASSERT_TRUE(third);
  // The failed edit used up no revision and left the first entry open to folding, so this one is
  // rev 2 and a single undo goes back past both to volume 1.
  EXPECT_EQ((*third)->Replaces, (*first)->Env.ID);
  EXPECT_EQ((*third)->Rev, 2);
  ASSERT_TRUE(r.Undo());
  EXPECT_EQ(r.Volume("t1"), 1);
}

// The append is the point of no return. Once the line is in the log the change stands, and a
// failed save becomes a warning and a debt instead of an error.
TEST(Persist, FailedSaveAfterTheAppendCommitsTheChange) {
  Rig r;
  ASSERT_TRUE(r.Do(Rename("A")));
  ASSERT_TRUE(r.Undo());
  // The first rename is save 1 and its undo save 2, so the fault hits the rename to B.
  r.sink->failSave = {3};
  auto got = r.Do(Rename("B"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(r.e->Rev(), 3);
  EXPECT_EQ(r.e->UndoIDs().back(), (*got)->Env.ID);
  EXPECT_EQ(r.e->Log(-1).back(), *got);
  EXPECT_TRUE(r.e->RedoIDs().empty());
  EXPECT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.sink->lines.size(), 3u);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "persist TestEdit: change logged but project.json not saved: save project: disk full");
  EXPECT_TRUE(r.e->SaveOwed());

  // The next change saves the whole project again.
  ASSERT_TRUE(r.Do(Rename("C")));
  // A save writes the whole project, so one that works settles the earlier miss too.
  EXPECT_FALSE(r.e->SaveOwed());
  EXPECT_EQ(r.sink->saved, r.Bytes());
}

// The log comes first, so the append error is the one returned and the failing save is not
// reached.
TEST(Persist, BothFailingWritesNothing) {
  Rig r;
  r.sink->failAppend = {1};
  r.sink->failSave = {1};
  const std::string before = r.Bytes();
  auto got = r.Do(Rename("A"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "persist TestEdit: append log: disk full");
  EXPECT_EQ(r.sink->saves, 0);
  EXPECT_EQ(r.Bytes(), before);
  EXPECT_TRUE(r.warnings.empty());
}

// ---------------------------------------------------------------------------
// ApplySnapshot

TEST(ApplySnapshotKind, RestoresAsOneUndoableChange) {
  Rig r;
  ASSERT_TRUE(r.Do(Vol("t1", 0.5)));
  auto snap = std::make_shared<ApplySnapshot>();
  snap->Kind = "restore";
  snap->Rev = 0;
  snap->Snap = capture(testkit::SmallProject(), TouchSet{}.track("t1", "t2"));
  auto got = r.Do(snap);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(r.Volume("t1"), 1);
  // Both captured tracks are reported in full, from 0 to the end of the song, though only t1 had
  // been edited.
  EXPECT_EQ((*got)->Regions,
            (std::vector<Region>{{"t1", 0, project::EndOfSong}, {"t2", 0, project::EndOfSong}}));
  ASSERT_TRUE(r.Undo());
  EXPECT_EQ(r.Volume("t1"), 0.5);
}

TEST(ApplySnapshotKind, Refusals) {
  Rig r;
  auto wrong = std::make_shared<ApplySnapshot>();
  wrong->Kind = "undo";
  auto got = r.Do(wrong);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ApplySnapshot: invalid command: kind must be restore or revert");

  // Writing a whole snapshot would pass every clip fence: only the user may.
  for (const Actor& ai : {kLLM, kGenerator}) {
    auto c = std::make_shared<ApplySnapshot>();
    c->Kind = "revert";
    auto refused = r.Do(c, ai);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("ApplySnapshot: protected: actor \"{}\" cannot modify clip  (restoring or reverting is "
                          "reserved for the user); stage variants instead",
                          std::string(ai)));
    EXPECT_TRUE(refused.error().Is(ErrProtected()));
    // Being protected is a different kind of error from being invalid, so a caller can tell a
    // forbidden command from a malformed one.
    EXPECT_FALSE(refused.error().Is(ErrInvalidCommand()));
  }
}

}  // namespace
}  // namespace marbulon::commands
