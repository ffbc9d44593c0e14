// Every kind, run from its wire JSON through the engine: it changes the song,
// its logged body reads back the same, Undo gives back the project byte for
// byte (Redo the change), and the entry, its Undo and its Redo read as their
// history sentences.
#include <gtest/gtest.h>

#include "internal/commands/describe.h"
#include "internal/commands/kinds_testkit.h"

namespace marbulon::commands {
namespace {

// The fields are plain pointers to string literals, so a row owns nothing. A row may leave out the
// sentence, as the table in the last test does; it is then null and must not be read.
struct Row {
  const char* type;
  const char* body;
  const char* sentence;  // the history sentence of its entry
};

// Each row must change the song from kindkit::Song(), or the test fails on it. Bars in the
// sentences count from 1 and are 3840 ticks long here: tick 15360 is bar 15360 / 3840 + 1 = 5. An
// end tick is exclusive, so 3840 to 7680 reads as "bars 2-2". Programs are shown from 1, so 34
// becomes 35, and a volume of 0.5 is shown as 20 * log10(0.5), about -6.0 dB. A kind has several
// rows where its body can take different forms, such as MIDI or audio, or with and without a given
// id.
const Row kRows[] = {
    {"AddClip", R"({"trackId":"t4","clip":{"id":"n1","start":0,"len":960,"origin":"human","notes":[{"tick":480,"dur":10,"pitch":60,"vel":90},{"tick":0,"dur":10,"pitch":62,"vel":90}]}})",
     "Pad: new clip at bar 1"},
    {"MoveClip", R"({"clipId":"h1","start":1000})",
     "Moved a Bass clip to bar 1"},
    {"MoveClip", R"({"clipId":"h1","start":0,"toTrackId":"t4"})",
     "Moved a Bass clip to bar 1 on Pad"},
    {"ResizeClip", R"({"clipId":"h1","len":1440,"start":480})",
     "Resized a Bass clip"},
    {"ResizeClip", R"({"clipId":"a1","len":4800,"start":960})",
     "Resized a Vox clip"},
    {"DeleteClip", R"({"clipId":"g1"})",
     "Deleted a Bass clip"},
    {"SetClipLock", R"({"clipId":"h1","locked":true})",
     "Locked a Bass clip"},
    {"ReplaceNotes", R"({"clipId":"h1","notes":[{"tick":10,"dur":20,"pitch":50,"vel":60}]})",
     "Replaced the notes of a Bass clip"},
    {"EditNotes", R"({"clipId":"h1","ops":[{"op":"add","note":{"tick":100,"dur":20,"pitch":70,"vel":60}},{"op":"update","match":{"tick":0,"pitch":40},"note":{"tick":5,"dur":20,"pitch":41,"vel":60}},{"op":"remove","match":{"tick":960,"pitch":43}}]})",
     "Edited notes in Bass (3 changes)"},
    {"SetPedal", R"({"clipId":"h1","pedal":[{"tick":100,"dur":5000},{"tick":0,"dur":200}]})",
     "Set the sustain pedal in a Bass clip (2 holds)"},
    {"SplitClip", R"({"clipId":"h1","tick":960})",
     "Split a Bass clip at bar 1"},
    {"SplitClip", R"({"clipId":"a1","tick":3000,"newClipId":"a2"})",
     "Split a Vox clip at bar 1"},
    {"RecordClip", R"({"trackId":"t4","start":0,"len":960,"notes":[{"tick":0,"dur":100,"pitch":60,"vel":100}]})",
     "Recorded MIDI on Pad at bar 1"},
    {"RecordClip", R"({"trackId":"t1","start":480,"len":3840,"mode":"replace","notes":[{"tick":0,"dur":100,"pitch":60,"vel":100}]})",
     "Recorded MIDI on Bass at bar 1"},
    {"RecordClip", R"({"trackId":"t1","start":1000,"len":3000,"mode":"overdub","notes":[{"tick":0,"dur":100,"pitch":60,"vel":100}]})",
     "Recorded MIDI on Bass at bar 1"},
    {"RecordClip", R"({"trackId":"t2","start":7680,"len":960,"mode":"overdub","asset":{"path":"take2.wav"}})",
     "Recorded audio on Vox at bar 3"},
    {"Quantize", R"({"clipIds":["k1"],"grid":480})",
     "Quantized 1 clip"},
    {"Transpose", R"({"clipIds":["h1","a1"],"semitones":2})",
     "Transposed 2 clips by +2 st"},
    {"SetClipProps", R"({"clipId":"a1","gainDb":-3,"pitch":1.5})",
     "Vox clip: gain -3 dB, pitch +1.5 st"},
    {"SetTrackInput", R"({"trackId":"t2","input":""})",
     "Vox: switched to MIDI"},
    {"DuplicateClip", R"({"clipId":"h1","start":1920})",
     "Duplicated a Bass clip to bar 1"},
    {"SetTune", R"({"clipId":"a1","notes":[{"start":1,"end":2,"pitch":60},{"start":0.5,"end":0.9,"pitch":62}]})",
     "Tuned the vocal notes of a Vox clip"},
    {"AddTrack", R"({"name":"Lead","role":"lead"})",
     "Added track \"Lead\""},
    {"AddTrack", R"({"id":"nt","name":"Strings","role":"strings","index":3})",
     "Added track \"Strings\""},
    {"AddTrack", R"({"id":"nt","name":"Strings","role":"strings","group":"gr1","index":0})",
     "Added track \"Strings\""},
    {"RemoveTrack", R"({"trackId":"b1"})",
     "Deleted \"Verb\""},
    {"RemoveTrack", R"({"trackId":"t4"})",
     "Deleted \"Pad\""},
    {"SetInstrument", R"({"trackId":"t1","instrument":{"program":34,"transpose":12},"layers":[{"program":48}]})",
     "Bass: instrument GM program 35"},
    {"SetMix", R"({"trackId":"t1","mute":true,"volume":0.5})",
     "Bass: volume -6.0 dB, muted"},
    {"SetFeel", R"({"trackId":"t1","feel":{"swing":0.5,"swingGrid":240}})",
     "Bass: changed the feel"},
    {"RenameTrack", R"({"trackId":"t1","name":"  Low end  "})",
     "Renamed \"Bass\" to \"  Low end  \""},
    {"MoveTrack", R"({"trackId":"t1","index":3})",
     "Moved \"Bass\" in the track list"},
    {"MoveTrack", R"({"trackId":"t4","index":0,"group":""})",
     "Moved \"Pad\" in the track list"},
    {"SetRouting", R"({"trackId":"t1","output":"b1","sends":[]})",
     "Bass: output to Verb, 0 sends"},
    {"SetMixLayout", R"({"positions":{"t1":null,"b1":{"x":0.25,"y":-0.25}}})",
     "Arranged the mix view (2 boxs)"},
    {"GroupTracks", R"({"name":"Rhythm","color":" #AABBCC ","trackIds":["t1","t2"]})",
     "Grouped 2 tracks as \"Rhythm\""},
    {"Ungroup", R"({"groupId":"gr1"})",
     "Ungrouped \"Band\""},
    {"SetGroup", R"({"groupId":"gr1","name":" Keys ","color":""})",
     "Renamed group \"Band\" to \" Keys \""},
    {"SetTrackColor", R"({"trackId":"t1","color":"#ABCDEF"})",
     "Bass: colour #abcdef"},
    {"SetBendRange", R"({"trackId":"t1","range":12})",
     "Bass: pitch wheel bends \u00b112 semitones"},
    {"AddGroupBus", R"({"groupId":"gr1"})",
     "Added a bus to group \"Band\""},
    {"SetTempo", R"({"tick":3840,"bpm":90,"ramp":true})",
     "Tempo 90 BPM from bar 2"},
    {"SetTempo", R"({"tick":0,"bpm":100})",
     "Tempo 100 BPM from bar 1"},
    {"SetMeter", R"({"tick":3840,"num":3,"den":4})",
     "Time signature 3/4 from bar 2"},
    {"SetKey", R"({"tick":3840,"tonic":"F#","mode":"dorian"})",
     "Key F# dorian from bar 2"},
    {"SetKey", R"({"tick":0,"remove":true})",
     "Removed the key change at bar 1"},
    {"AddSection", R"({"name":"Bridge","startTick":15360,"endTick":19200,"color":"#FF0000"})",
     "Added section \"Bridge\""},
    {"ResizeSection", R"({"id":"s2","startTick":7680,"endTick":9000})",
     "Resized section \"Chorus\" to bars 3-3"},
    {"RenameSection", R"({"id":"s1","name":"Intro"})",
     "Renamed section \"Verse\" to \"Intro\""},
    {"DeleteSection", R"({"id":"s1"})",
     "Removed the section marker \"Verse\""},
    {"SetChords", R"({"startTick":1920,"endTick":5760,"chords":[{"tick":1920,"dur":960,"symbol":"Am7"}]})",
     "Set the chords for bars 1-2"},
    {"SetProjectName", R"({"name":" New name "})",
     "Renamed the project to \" New name \""},
    {"ImportMIDI", R"({"tracks":[{"name":"Piano","role":"keys","instrument":{"program":0},"start":0,"len":3840,"notes":[{"tick":480,"dur":480,"pitch":64,"vel":100},{"tick":0,"dur":480,"pitch":60,"vel":100}],"bendRange":2}],"tempoMap":[{"tick":0,"bpm":90}]})",
     "Imported MIDI (1 track)"},
    {"ImportAudio", R"({"asset":{"path":"take9.wav","sampleRate":48000,"channels":2,"durationSec":2},"start":0,"len":3840})",
     "Imported audio"},
    {"ImportAudio", R"({"asset":{"id":"as9","kind":"audio","path":"take9.wav"},"trackId":"t2","clipId":"a9","start":7680,"len":960})",
     "Imported audio"},
    {"ClearRange", R"({"trackIds":["t1","t3"],"start":960,"end":4800})", "Cleared bars 1-2 on Bass and Keys"},
    {"MoveRange", R"({"trackIds":["t1"],"start":0,"end":3840,"delta":11520})", "Moved bar 1 of Bass to bar 4"},
    {"MoveRange", R"({"trackIds":["t1"],"toTrackIds":["t4"],"start":0,"end":1920,"delta":3840,"copy":true})",
     "Copied bar 1 of Bass to bar 2 onto Pad"},
    {"PasteClips", R"({"at":15360,"len":3840,"tracks":[{"trackId":"t3","clips":[{"id":"x","start":0,"len":960,"origin":"human","notes":[{"tick":0,"dur":100,"pitch":60,"vel":90}]}]},{"trackId":"t1","clips":[]}]})",
     "Pasted 1 clip at bar 5 on Keys and Bass"},
    {"DeleteClips", R"({"clipIds":["h1","g1","h1"]})", "Deleted 3 clips"},
    {"InsertTime", R"({"at":7680,"bars":2})", "Inserted 2 bars at bar 3"},
    {"DeleteTime", R"({"startTick":3840,"endTick":7680})", "Deleted bars 2-2"},
    {"DuplicateSection", R"({"sectionId":"s2"})", "Duplicated section \"Chorus\""},
    {"DuplicateSection", R"({"sectionId":"s1","name":" Bridge "})", "Duplicated section \"Verse\""},
    {"SetSectionColor", R"({"id":"s1","color":" #FFAA00 "})", "Recoloured section \"Verse\""},
    {"AddDevice", R"({"trackId":"t1","device":{"kind":"reverb","enabled":true},"index":-1})", "Bass: added reverb"},
    {"AddDevice", R"({"device":{"kind":"eq","enabled":true},"index":0,"more":[{"kind":"delay","enabled":true}],"name":"Vocal chain"})",
     "the master: added the Vocal chain preset"},
    {"AddDevice", R"({"trackId":"t2","device":{"kind":"eq"},"more":[{"kind":"delay"}]})", "Vox: added 2 effects"},
    {"RemoveDevice", R"({"deviceId":"cmp1"})", "Bass: removed compressor"},
    {"RemoveDevice", R"({"deviceId":"m1"})", "the master: removed compressor"},
    {"MoveDevice", R"({"deviceId":"eq1","index":1})", "Bass: moved eq in the chain"},
    {"SetDevice", R"({"deviceId":"eq1","params":{"lowGain":3}})", "Bass: adjusted eq"},
    {"SetDevice", R"({"deviceId":"m1","enabled":false})", "the master: compressor off"},
    {"SetPluginState", R"({"deviceId":"pl1","state":"c3RhdGU="})", "Keys: Warm's settings"},
    {"SetAutomation", R"({"trackId":"t1","lane":{"target":"eq1:lowGain","points":[{"tick":960,"value":3},{"tick":0,"value":-3}]}})",
     "Bass: automation of lowGain (2 points)"},
    {"SetAutomation", R"({"lane":{"target":"m1:on","points":[]}})", "the master: cleared m1:on automation"},
    {"SetAutomation", R"({"trackId":"t1","lane":{"target":"volume","points":[{"tick":0,"value":1}]}})",
     "Bass: automation of volume (1 point)"},
    {"StretchClips", R"({"clipIds":["g1"],"factor":0.5,"anchor":3840})", "Stretched 1 clip to half length (twice as fast)"},
    {"StretchClips", R"({"clipIds":["k1"],"factor":1.5})", "Stretched 1 clip \u00d71.5"},
    {"StageVariants", R"({"slot":{"trackId":"t3","startTick":7680,"endTick":9600},"variants":[{"label":"A","notes":[{"tick":10,"dur":20,"pitch":62,"vel":90},{"tick":0,"dur":20,"pitch":60,"vel":90}],"provenance":{"generator":"arp","version":"1"}}]})",
     "Proposed 1 idea for Keys"},
    {"CommitVariant", R"({"slot":{"trackId":"t1","startTick":7680,"endTick":9600},"variantId":"v1"})",
     "Kept a proposal on Bass at bar 3"},
    {"DiscardVariants", R"({"slot":{"trackId":"t4","startTick":7680,"endTick":9600}})", "Discarded proposals"},
};

// Each row gets its own engine and song, so rows don't depend on each other or on their order. A
// failed ASSERT leaves the whole test, though, and the rows after it don't run.
TEST(Kinds, ApplyUndoRedoByteForByte) {
  for (const Row& row : kRows) {
    // Adds the kind and its body to any failure reported in this round, since the line number
    // alone wouldn't tell which row it was.
    SCOPED_TRACE(std::string(row.type) + " " + row.body);
    // Ids from a counter and a clock that moves just when told to make a run repeatable, so the
    // bytes can be compared.
    auto ids = std::make_shared<testkit::CountingIDs>();
    auto time = std::make_shared<testkit::FakeTime>();
    auto engine = NewEngine(kindkit::Song(), ids, testkit::ClockOf(time));
    // Taken before anything is submitted; this is what Undo has to give back.
    const std::string before = testkit::Bytes(engine->Snapshot());

    auto cmd = DecodeCommand(row.type, row.body);
    ASSERT_TRUE(cmd) << cmd.error().message();
    // The command is moved out of cmd and shared with the engine, so cmd must not be used after
    // this. Keeping a share lets the test look at the same object once Submit has filled in the
    // ids the body left out.
    std::shared_ptr<Command> shared(std::move(*cmd));
    // The second argument is the revision the command is based on; reading it from the engine
    // right here means it is the current one.
    auto entry = engine->Submit("", engine->Rev(), kUser, shared);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ((*entry)->Env.Cmd->Type(), row.type);
    // A copy of the project after the change. The sentences need it for names and bars, and Rev is
    // reset on it further down without touching the engine.
    Project changed = engine->Snapshot();
    EXPECT_EQ(Describe(**entry, nullptr, &changed), row.sentence);
    // The sentence comes from the logged line alone, as after a reopen.
    auto line = MarshalEntry(**entry);
    ASSERT_TRUE(line);
    // The entry is written out and read back, so a fact the sentence needs but the log line
    // doesn't hold would show up as a different sentence.
    auto reread = UnmarshalEntry(*line);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(Describe(*reread, nullptr, &changed), row.sentence);
    // Rev is put back to 0 so that a raised revision by itself can't pass for a change to the
    // song.
    changed.Rev = 0;
    // Built anew rather than taken from the engine, which makes the comparison independent of what
    // the engine does with its own copy.
    Project orig = kindkit::Song();
    EXPECT_NE(testkit::Bytes(changed), testkit::Bytes(orig)) << "the command changed nothing";

    // The logged body, with the ids prepare filled, reads back to itself.
    auto body = BodyJSON(*shared);
    ASSERT_TRUE(body);
    auto again = DecodeCommand(row.type, *body);
    ASSERT_TRUE(again) << again.error().message();
    // The comparison is between two encoded bodies, not with the row's own text, which may leave
    // out fields or write them in another way.
    EXPECT_EQ(*BodyJSON(**again), *body);

    // Undo and Redo run ten seconds after the change, so a clock reading that either of them wrote
    // into the project would show up in the byte comparisons below.
    time->Advance(std::chrono::seconds(10));
    // Taken before the Undo, with Rev as it stands, to serve as the target for the Redo.
    const std::string after = testkit::Bytes(engine->Snapshot());
    // Undo is a command like the others and goes through the same Submit, again with the current
    // revision.
    auto undo = engine->Submit("", engine->Rev(), kUser, newCommand("Undo"));
    ASSERT_TRUE(undo) << undo.error().message();
    Project undone = engine->Snapshot();
    // The sentence is built from the entry being undone, which has to be passed in as the second
    // argument. Without it, as in the next check, there is nothing to quote and the plain word
    // "Undo" is left.
    EXPECT_EQ(Describe(**undo, entry->get(), &undone), std::string("Undid: ") + row.sentence);
    EXPECT_EQ(Describe(**undo, nullptr, &undone), "Undo");
    // Rev is the one field that may differ from the state before the change; the rest has to match
    // byte for byte.
    undone.Rev = 0;
    EXPECT_EQ(testkit::Bytes(undone), before);

    auto redo = engine->Submit("", engine->Rev(), kUser, newCommand("Redo"));
    ASSERT_TRUE(redo) << redo.error().message();
    Project redone = engine->Snapshot();
    // The Redo is described by the original entry, not by the Undo that came between, so it quotes
    // the same sentence as before.
    EXPECT_EQ(Describe(**redo, entry->get(), &redone), std::string("Redid: ") + row.sentence);
    // The bytes are decoded just to get at the Rev they were written with. Copying it over takes
    // the revision out of the comparison, as setting it to 0 did for the Undo.
    Project afterP = *project::Decode(after);
    redone.Rev = afterP.Rev;
    EXPECT_EQ(testkit::Bytes(redone), after);
  }
}

// An absent list is written null and an empty one [], in the reply and in
// the log alike; both run.
TEST(Kinds, AbsentListsAreWrittenNull) {
  // The rows come in pairs, with the list left out and then given as []. Neither form may be
  // refused, even though both leave the command with no notes, ops or holds to work on.
  const Row rows[] = {
      {"ReplaceNotes", R"({"clipId":"h1"})"}, {"ReplaceNotes", R"({"clipId":"h1","notes":[]})"},
      {"EditNotes", R"({"clipId":"h1"})"},    {"EditNotes", R"({"clipId":"h1","ops":[]})"},
      {"SetPedal", R"({"clipId":"h1"})"},     {"SetPedal", R"({"clipId":"h1","pedal":[]})"},
  };
  // Matched to the rows by position, so the two tables must be kept in the same order and of the
  // same length.
  const char* want[] = {
      R"({"clipId":"h1","notes":null})", R"({"clipId":"h1","notes":[]})", R"({"clipId":"h1","ops":null})",
      R"({"clipId":"h1","ops":[]})",     R"({"clipId":"h1","pedal":null})", R"({"clipId":"h1","pedal":[]})",
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(std::string(rows[i].type) + " " + rows[i].body);
    auto cmd = DecodeCommand(rows[i].type, rows[i].body);
    ASSERT_TRUE(cmd) << cmd.error().message();
    auto body = BodyJSON(**cmd);
    ASSERT_TRUE(body);
    // Checks decoding and encoding alone, before the command has run: {"clipId":"h1"} has to come
    // back with "notes":null, not with the field missing or with [].
    EXPECT_EQ(*body, want[i]);
    // A new song for each row, as the one before it may have emptied the notes or the pedal of h1.
    Project p = kindkit::Song();
    auto r = kindkit::Exec(p, rows[i].type, rows[i].body);
    ASSERT_TRUE(r) << r.error().message();
    // The same text is expected from the command in the logged entry, so running it must not turn
    // an absent list into an empty one or the other way round.
    EXPECT_EQ(*BodyJSON(*r->Env.Cmd), want[i]);
  }
}

}  // namespace
}  // namespace marbulon::commands
