// Every kind of the clip, track, group and song families, run from its wire
// JSON through the engine: it changes the song, its logged body reads back
// the same, and Undo gives back the project byte for byte (Redo the change).
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"

namespace marbulon::commands {
namespace {

struct Row {
  const char* type;
  const char* body;
};

const Row kRows[] = {
    {"AddClip", R"({"trackId":"t4","clip":{"id":"n1","start":0,"len":960,"origin":"human","notes":[{"tick":480,"dur":10,"pitch":60,"vel":90},{"tick":0,"dur":10,"pitch":62,"vel":90}]}})"},
    {"MoveClip", R"({"clipId":"h1","start":1000})"},
    {"MoveClip", R"({"clipId":"h1","start":0,"toTrackId":"t4"})"},
    {"ResizeClip", R"({"clipId":"h1","len":1440,"start":480})"},
    {"ResizeClip", R"({"clipId":"a1","len":4800,"start":960})"},
    {"DeleteClip", R"({"clipId":"g1"})"},
    {"SetClipLock", R"({"clipId":"h1","locked":true})"},
    {"ReplaceNotes", R"({"clipId":"h1","notes":[{"tick":10,"dur":20,"pitch":50,"vel":60}]})"},
    {"EditNotes", R"({"clipId":"h1","ops":[{"op":"add","note":{"tick":100,"dur":20,"pitch":70,"vel":60}},{"op":"update","match":{"tick":0,"pitch":40},"note":{"tick":5,"dur":20,"pitch":41,"vel":60}},{"op":"remove","match":{"tick":960,"pitch":43}}]})"},
    {"SetPedal", R"({"clipId":"h1","pedal":[{"tick":100,"dur":5000},{"tick":0,"dur":200}]})"},
    {"SplitClip", R"({"clipId":"h1","tick":960})"},
    {"SplitClip", R"({"clipId":"a1","tick":3000,"newClipId":"a2"})"},
    {"RecordClip", R"({"trackId":"t4","start":0,"len":960,"notes":[{"tick":0,"dur":100,"pitch":60,"vel":100}]})"},
    {"RecordClip", R"({"trackId":"t1","start":480,"len":3840,"mode":"replace","notes":[{"tick":0,"dur":100,"pitch":60,"vel":100}]})"},
    {"RecordClip", R"({"trackId":"t1","start":1000,"len":3000,"mode":"overdub","notes":[{"tick":0,"dur":100,"pitch":60,"vel":100}]})"},
    {"RecordClip", R"({"trackId":"t2","start":7680,"len":960,"mode":"overdub","asset":{"path":"take2.wav"}})"},
    {"Quantize", R"({"clipIds":["k1"],"grid":480})"},
    {"Transpose", R"({"clipIds":["h1","a1"],"semitones":2})"},
    {"SetClipProps", R"({"clipId":"a1","gainDb":-3,"pitch":1.5})"},
    {"SetTrackInput", R"({"trackId":"t2","input":""})"},
    {"DuplicateClip", R"({"clipId":"h1","start":1920})"},
    {"SetTune", R"({"clipId":"a1","notes":[{"start":1,"end":2,"pitch":60},{"start":0.5,"end":0.9,"pitch":62}]})"},
    {"AddTrack", R"({"name":"Lead","role":"lead"})"},
    {"AddTrack", R"({"id":"nt","name":"Strings","role":"strings","index":3})"},
    {"AddTrack", R"({"id":"nt","name":"Strings","role":"strings","group":"gr1","index":0})"},
    {"RemoveTrack", R"({"trackId":"b1"})"},
    {"RemoveTrack", R"({"trackId":"t4"})"},
    {"SetInstrument", R"({"trackId":"t1","instrument":{"program":34,"transpose":12},"layers":[{"program":48}]})"},
    {"SetMix", R"({"trackId":"t1","mute":true,"volume":0.5})"},
    {"SetFeel", R"({"trackId":"t1","feel":{"swing":0.5,"swingGrid":240}})"},
    {"RenameTrack", R"({"trackId":"t1","name":"  Low end  "})"},
    {"MoveTrack", R"({"trackId":"t1","index":3})"},
    {"MoveTrack", R"({"trackId":"t4","index":0,"group":""})"},
    {"SetRouting", R"({"trackId":"t1","output":"b1","sends":[]})"},
    {"SetMixLayout", R"({"positions":{"t1":null,"b1":{"x":0.25,"y":-0.25}}})"},
    {"GroupTracks", R"({"name":"Rhythm","color":" #AABBCC ","trackIds":["t1","t2"]})"},
    {"Ungroup", R"({"groupId":"gr1"})"},
    {"SetGroup", R"({"groupId":"gr1","name":" Keys ","color":""})"},
    {"SetTrackColor", R"({"trackId":"t1","color":"#ABCDEF"})"},
    {"SetBendRange", R"({"trackId":"t1","range":12})"},
    {"AddGroupBus", R"({"groupId":"gr1"})"},
    {"SetTempo", R"({"tick":3840,"bpm":90,"ramp":true})"},
    {"SetTempo", R"({"tick":0,"bpm":100})"},
    {"SetMeter", R"({"tick":3840,"num":3,"den":4})"},
    {"SetKey", R"({"tick":3840,"tonic":"F#","mode":"dorian"})"},
    {"SetKey", R"({"tick":0,"remove":true})"},
    {"AddSection", R"({"name":"Bridge","startTick":15360,"endTick":19200,"color":"#FF0000"})"},
    {"ResizeSection", R"({"id":"s2","startTick":7680,"endTick":9000})"},
    {"RenameSection", R"({"id":"s1","name":"Intro"})"},
    {"DeleteSection", R"({"id":"s1"})"},
    {"SetChords", R"({"startTick":1920,"endTick":5760,"chords":[{"tick":1920,"dur":960,"symbol":"Am7"}]})"},
    {"SetProjectName", R"({"name":" New name "})"},
};

TEST(Kinds, ApplyUndoRedoByteForByte) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.body);
    auto ids = std::make_shared<testkit::CountingIDs>();
    auto time = std::make_shared<testkit::FakeTime>();
    auto engine = NewEngine(kindkit::Song(), ids, testkit::ClockOf(time));
    const std::string before = testkit::Bytes(engine->Snapshot());

    auto cmd = DecodeCommand(row.type, row.body);
    ASSERT_TRUE(cmd) << cmd.error().message();
    std::shared_ptr<Command> shared(std::move(*cmd));
    auto entry = engine->Submit("", engine->Rev(), kUser, shared);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ((*entry)->Env.Cmd->Type(), row.type);
    Project changed = engine->Snapshot();
    changed.Rev = 0;
    Project orig = kindkit::Song();
    EXPECT_NE(testkit::Bytes(changed), testkit::Bytes(orig)) << "the command changed nothing";

    // The logged body, with the ids prepare filled, reads back to itself.
    auto body = BodyJSON(*shared);
    ASSERT_TRUE(body);
    auto again = DecodeCommand(row.type, *body);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*BodyJSON(**again), *body);

    time->Advance(std::chrono::seconds(10));
    const std::string after = testkit::Bytes(engine->Snapshot());
    auto undo = engine->Submit("", engine->Rev(), kUser, newCommand("Undo"));
    ASSERT_TRUE(undo) << undo.error().message();
    Project undone = engine->Snapshot();
    undone.Rev = 0;
    EXPECT_EQ(testkit::Bytes(undone), before);

    auto redo = engine->Submit("", engine->Rev(), kUser, newCommand("Redo"));
    ASSERT_TRUE(redo) << redo.error().message();
    Project redone = engine->Snapshot();
    Project afterP = *project::Decode(after);
    redone.Rev = afterP.Rev;
    EXPECT_EQ(testkit::Bytes(redone), after);
  }
}

}  // namespace
}  // namespace marbulon::commands
