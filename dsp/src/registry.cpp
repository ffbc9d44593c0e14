// The table of built-in kinds and the device schema text made from it.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/mathx.h"
#include "dsp/src/tables.h"

namespace marbulon::dsp {

namespace {

// Holds the parameter tables of the built-in effects, gathers them in DEVICE_KINDS and writes them
// out as JSON. Position carries meaning: a row's place in its table is the index that effects such
// as Phaser receive in set_param, and a kind's place in DEVICE_KINDS is the index written to the
// schema. schema_json walks kinds, parameters and meters in order and sends the text through Out.
// Choice lists such as this one end in nullptr, because Out::param reads until it finds it.
constexpr const char* kOffOn[] = {"Off", "On", nullptr};
// Meter lists have no nullptr at the end: their length is the count given by hand in the ROW
// entry, so the two must change together.
constexpr const char* kGR[] = {"Gain reduction (dB)"};

// The columns are name, label, minimum, maximum, default, unit, log flag and step, then the
// optional choices, off-at-minimum flag, when, sync, mult, and beats with its count. Inserting a
// row in the middle shifts the index of the rows after it, so the effect that reads them must
// change too.
constexpr ParamSpec kEq[] = {
    {"lowcut", "Low cut", 20, 1000, 20, "Hz", true, 0},
    {"lowFreq", "Low freq", 30, 1000, 120, "Hz", true, 0},
    {"lowGain", "Low", -15, 15, 0, "dB", false, 0},
    {"midFreq", "Mid freq", 100, 10000, 1000, "Hz", true, 0},
    {"midGain", "Mid", -15, 15, 0, "dB", false, 0},
    {"midQ", "Mid Q", 0.3f, 8, 1, "", true, 0},
    {"highFreq", "High freq", 1000, 16000, 8000, "Hz", true, 0},
    {"highGain", "High", -15, 15, 0, "dB", false, 0},
    {"output", "Output", -24, 24, 0, "dB", false, 0},
};

constexpr const char* kSharpRound[] = {"Sharp", "Round", nullptr};
// Makes the four rows of one node, pasting the number into names and labels: CURVE_NODE(3) gives
// n3f, n3g, n3s and n3on. The last row has no comma, since the place of use supplies it.
#define CURVE_NODE(N)                                                         \
  {"n" #N "f", "Node " #N " freq", 20, 20000, 1000, "Hz", true, 0},           \
      {"n" #N "g", "Node " #N " gain", -24, 24, 0, "dB", false, 0},           \
      {"n" #N "s", "Node " #N " shape", 0, 1, 1, "", false, 1, kSharpRound},  \
      {"n" #N "on", "Node " #N, 0, 1, 0, "", false, 1, kOffOn}
// Three global rows come first, so node N starts at index 3 + 4 * (N - 1): node 3's frequency is
// at 11. Twelve nodes make 51 parameters in all.
constexpr ParamSpec kCurveEq[] = {
    {"low", "20 Hz", -24, 24, 0, "dB", false, 0},
    {"high", "20 kHz", -24, 24, 0, "dB", false, 0},
    {"output", "Output", -24, 24, 0, "dB", false, 0},
    CURVE_NODE(1), CURVE_NODE(2), CURVE_NODE(3), CURVE_NODE(4), CURVE_NODE(5), CURVE_NODE(6),
    CURVE_NODE(7), CURVE_NODE(8), CURVE_NODE(9), CURVE_NODE(10), CURVE_NODE(11), CURVE_NODE(12),
};
#undef CURVE_NODE

constexpr ParamSpec kCompressor[] = {
    {"threshold", "Threshold", -60, 0, -18, "dB", false, 0},
    {"ratio", "Ratio", 1, 20, 4, ":1", true, 0},
    {"attack", "Attack", 0.1f, 100, 10, "ms", true, 0},
    {"release", "Release", 10, 1000, 120, "ms", true, 0},
    {"knee", "Knee", 0, 24, 6, "dB", false, 0},
    {"makeup", "Makeup", 0, 24, 0, "dB", false, 0},
    {"mix", "Dry/Wet", 0, 1, 1, "", false, 0},
};

constexpr ParamSpec kReverb[] = {
    {"size", "Size", 0, 1, 0.6f, "", false, 0},
    {"damping", "Damping", 0, 1, 0.5f, "", false, 0},
    {"width", "Width", 0, 1, 1, "", false, 0},
    {"predelay", "Predelay", 0, 200, 10, "ms", false, 0},
    {"lowcut", "Low cut", 20, 1000, 150, "Hz", true, 0},
    {"mix", "Dry/Wet", 0, 1, 0.25f, "", false, 0},
};

// Entry 0 is the unsynced choice. The eight names pair by index with the eight values of
// kDelaySyncBeats, so a new name needs a new beat value, a higher maximum and a higher count in
// the sync row.
constexpr const char* kDelaySyncNames[] = {"Free (ms)", "1/16", "1/8", "1/8 dotted", "1/4",
                                           "1/4 dotted", "1/2", "1/1 (4 beats)", nullptr};
// The strings "!sync" and "sync" refer to another row by its name, not its index. Renaming that
// row means changing them as well.
constexpr ParamSpec kDelay[] = {
    {"time", "Time", 1, 2000, 375, "ms", true, 0, nullptr, false, "!sync", "sync"},
    {"sync", "Sync", 0, 7, 0, "", false, 1, kDelaySyncNames, false, "", "", "", kDelaySyncBeats, 8},
    {"feedback", "Feedback", 0, 0.95f, 0.35f, "", false, 0},
    {"pingpong", "Ping-pong", 0, 1, 0, "", false, 1, kOffOn},
    {"lowcut", "Low cut", 20, 2000, 120, "Hz", true, 0},
    {"highcut", "High cut", 1000, 20000, 9000, "Hz", true, 0},
    {"mix", "Dry/Wet", 0, 1, 0.25f, "", false, 0},
};

// After the free entry the names run from the shortest note to the longest, with triplets and
// dotted notes placed by length. That is why 1/8 dotted, at 3/16 of a whole note, follows 1/4
// triplet, at 1/6.
constexpr const char* kTSyncNames[] = {"Free (ms)",    "1/64",        "1/32 triplet", "1/32",        "1/16 triplet",
                                       "1/32 dotted",  "1/16",        "1/8 triplet",  "1/16 dotted", "1/8",
                                       "1/4 triplet",  "1/8 dotted",  "1/4",          "1/2 triplet", "1/4 dotted",
                                       "1/2",          "1/1 triplet", "1/2 dotted",   "1/1",         nullptr};

// Defaults into kTSyncNames are indices: 9 is 1/8 on the left and 11 is 1/8 dotted on the right.
// In the when strings, the exclamation mark and the comma between names are part of the text,
// which Out::param copies out as it stands.
constexpr ParamSpec kTDelay[] = {
    {"lsync", "Left", 0, 18, 9, "", false, 1, kTSyncNames, false, "", "", "", kTDelaySyncBeats, 19},
    {"ltime", "Left time", 1, 8000, 250, "ms", true, 0, nullptr, false, "!lsync", "lsync", "lmult"},
    {"lmult", "Left \xC3\x97", 1, 16, 1, "\xC3\x97", false, 1, nullptr, false, "lsync"},
    {"link", "Right = left", 0, 1, 0, "", false, 1, kOffOn},
    {"rsync", "Right", 0, 18, 11, "", false, 1, kTSyncNames, false, "!link", "", "", kTDelaySyncBeats, 19},
    {"rtime", "Right time", 1, 8000, 375, "ms", true, 0, nullptr, false, "!link,!rsync", "rsync", "rmult"},
    {"rmult", "Right \xC3\x97", 1, 16, 1, "\xC3\x97", false, 1, nullptr, false, "!link,rsync"},
    {"feedback", "Feedback", 0, 0.95f, 0.35f, "", false, 0},
    {"pingpong", "Ping-pong", 0, 1, 0, "", false, 1, kOffOn},
    {"lowcut", "Low cut", 20, 2000, 120, "Hz", true, 0},
    {"highcut", "High cut", 1000, 20000, 9000, "Hz", true, 0},
    {"mix", "Dry/Wet", 0, 1, 0.3f, "", false, 0},
};

constexpr const char* kSatTypes[] = {"Soft", "Hard", "Tube", nullptr};
constexpr ParamSpec kSaturator[] = {
    {"drive", "Drive", 0, 36, 6, "dB", false, 0},
    {"type", "Type", 0, 2, 0, "", false, 1, kSatTypes},
    {"tone", "Tone", 1000, 20000, 12000, "Hz", true, 0},
    {"output", "Output", -24, 6, 0, "dB", false, 0},
    {"mix", "Dry/Wet", 0, 1, 1, "", false, 0},
};

constexpr const char* kFilterTypes[] = {"Low-pass", "High-pass", "Band-pass", "Notch", nullptr};
// The LFO rate starts at 0 and so keeps its log flag false, as a logarithmic scale cannot reach
// zero. The rows that do set the flag in these tables have minimums above zero.
constexpr ParamSpec kFilter[] = {
    {"type", "Type", 0, 3, 0, "", false, 1, kFilterTypes},
    {"cutoff", "Cutoff", 20, 20000, 1000, "Hz", true, 0},
    {"resonance", "Resonance", 0.5f, 12, 0.9f, "Q", true, 0},
    {"lfoRate", "LFO rate", 0, 10, 0, "Hz", false, 0},
    {"lfoDepth", "LFO depth", 0, 4, 0, "oct", false, 0},
    {"mix", "Dry/Wet", 0, 1, 1, "", false, 0},
};

constexpr ParamSpec kGate[] = {
    {"threshold", "Threshold", -80, 0, -45, "dB", false, 0},
    {"attack", "Attack", 0.1f, 50, 1, "ms", true, 0},
    {"hold", "Hold", 0, 500, 50, "ms", false, 0},
    {"release", "Release", 5, 2000, 150, "ms", true, 0},
    {"range", "Range", -80, 0, -80, "dB", false, 0},
};

constexpr ParamSpec kLimiter[] = {
    {"ceiling", "Ceiling", -12, 0, -1, "dB", false, 0},
    {"gain", "Gain", 0, 24, 0, "dB", false, 0},
    {"release", "Release", 1, 1000, 60, "ms", true, 0},
};

constexpr ParamSpec kUtility[] = {
    {"gain", "Gain", -36, 36, 0, "dB", false, 0},
    {"pan", "Pan", -1, 1, 0, "", false, 0},
    {"width", "Width", 0, 2, 1, "", false, 0},
    {"mono", "Mono", 0, 1, 0, "", false, 1, kOffOn},
};

// PitchShift::set_param clamps to these same limits, 24 semitones and 100 cents either way.
// Widening a range here has no audible effect until that clamp is widened too.
constexpr ParamSpec kPitchShift[] = {
    {"semitones", "Semitones", -24, 24, 0, "st", false, 1},
    {"cents", "Cents", -100, 100, 0, "ct", false, 1},
    {"mix", "Dry/Wet", 0, 1, 1, "", false, 0},
};

// The index is the pitch class counted from C, which PitchCorrect takes as the tonic. MIDI note 69
// gives 69 % 12 = 9, the entry for A.
constexpr const char* kKeys[] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B", nullptr};
// The order must match kScaleMasks, which PitchCorrect indexes with the same number: Minor is 1 in
// both, and Blues is 10. PitchCorrect also caps the scale at 10, so an eleventh index would need
// changes there.
constexpr const char* kScales[] = {"Major",     "Minor",     "Dorian",           "Phrygian",
                                   "Lydian",    "Mixolydian", "Locrian",         "Chromatic",
                                   "Major pentatonic", "Minor pentatonic", "Blues", nullptr};
constexpr ParamSpec kPitchCorrect[] = {
    {"key", "Key", 0, 11, 0, "", false, 1, kKeys},
    {"scale", "Scale", 0, 10, 1, "", false, 1, kScales},
    {"followSong", "Use song key", 0, 1, 1, "", false, 1, kOffOn},
    {"amount", "Amount", 0, 1, 1, "", false, 0},
    {"speed", "Retune speed", 0, 400, 30, "ms", false, 0},
    {"mix", "Dry/Wet", 0, 1, 1, "", false, 0},
};
// The order follows PitchCorrect::meter: index 0 returns the detected note, 1 the target note and
// 2 the smoothed shift.
constexpr const char* kPitchCorrectMeters[] = {"Detected (MIDI)", "Target (MIDI)", "Shift (st)"};

constexpr const char* kAmpModels[] = {"Clean", "Crunch", "Classic rock", "Lead", "Modern metal", nullptr};
constexpr const char* kCabNames[] = {"Off (direct)", "1x12 open back", "2x12", "4x12 vintage", "4x12 modern", nullptr};
// The pedal and the gate set the off-at-minimum flag and default to their minimum, 0 and -90.
// Moving either minimum means moving its default along with it.
constexpr ParamSpec kAmp[] = {
    {"model", "Amp", 0, 4, 1, "", false, 1, kAmpModels},
    {"gain", "Gain", 0, 10, 5, "", false, 0},
    {"bass", "Bass", 0, 10, 5, "", false, 0},
    {"mid", "Mid", 0, 10, 5, "", false, 0},
    {"treble", "Treble", 0, 10, 5, "", false, 0},
    {"presence", "Presence", 0, 10, 5, "", false, 0},
    {"pedal", "Overdrive pedal", 0, 10, 0, "", false, 0, nullptr, true},
    {"tight", "Tight", 0, 10, 3, "", false, 0},
    {"gate", "Noise gate", -90, -20, -90, "dB", false, 0, nullptr, true},
    {"cab", "Cabinet", 0, 4, 3, "", false, 1, kCabNames},
    {"output", "Output", -24, 12, 0, "dB", false, 0},
};

// Voices is a plain number from 1 to 3 with step 1 and no choice list, so its value is not a
// zero-based index like the named choices.
constexpr ParamSpec kChorus[] = {
    {"rate", "Rate", 0.05f, 5, 0.8f, "Hz", true, 0},
    {"depth", "Depth", 0, 1, 0.5f, "", false, 0},
    {"delay", "Delay", 5, 30, 12, "ms", false, 0},
    {"voices", "Voices", 1, 3, 2, "", false, 1},
    {"width", "Width", 0, 1, 1, "", false, 0},
    {"mix", "Dry/Wet", 0, 1, 0.5f, "", false, 0},
};

constexpr ParamSpec kFlanger[] = {
    {"rate", "Rate", 0.02f, 5, 0.3f, "Hz", true, 0},
    {"depth", "Depth", 0, 1, 0.7f, "", false, 0},
    {"delay", "Delay", 0.1f, 5, 1, "ms", false, 0},
    {"feedback", "Feedback", -0.95f, 0.95f, 0.5f, "", false, 0},
    {"width", "Width", 0, 1, 0.5f, "", false, 0},
    {"mix", "Dry/Wet", 0, 1, 0.5f, "", false, 0},
};

// These labels repeat the values of kPhaserStages in phaser.cpp, and the parameter carries only
// the index. Changing one list without the other would show a stage count that is not the one
// running.
constexpr const char* kStages[] = {"2", "4", "6", "8", "12", nullptr};
// The defaults equal the starting values of Phaser's p_ array, so a new effect that has had no
// set_param call already agrees with the schema.
constexpr ParamSpec kPhaser[] = {
    {"rate", "Rate", 0.02f, 5, 0.5f, "Hz", true, 0},
    {"depth", "Depth", 0, 1, 0.8f, "", false, 0},
    {"stages", "Stages", 0, 4, 1, "", false, 1, kStages},
    {"center", "Center", 100, 4000, 800, "Hz", true, 0},
    {"feedback", "Feedback", 0, 0.9f, 0.5f, "", false, 0},
    {"width", "Width", 0, 1, 0.5f, "", false, 0},
    {"mix", "Dry/Wet", 0, 1, 0.5f, "", false, 0},
};

// The names are not in order of length, since 1/2 comes last at index 5, so a larger index does
// not mean a longer note. Unlike the delays, the sync row of this effect has no beat values, and
// its schema entry has no beats list.
constexpr const char* kTremSync[] = {"Free (Hz)", "1/4", "1/8", "1/8 triplet", "1/16", "1/2", nullptr};
constexpr const char* kShapes[] = {"Sine", "Triangle", "Square", nullptr};
constexpr const char* kTremModes[] = {"Tremolo", "Auto-pan", nullptr};
constexpr ParamSpec kTremolo[] = {
    {"rate", "Rate", 0.1f, 20, 5, "Hz", true, 0},
    {"sync", "Sync", 0, 5, 0, "", false, 1, kTremSync},
    {"depth", "Depth", 0, 1, 0.5f, "", false, 0},
    {"shape", "Shape", 0, 2, 0, "", false, 1, kShapes},
    {"mode", "Mode", 0, 1, 0, "", false, 1, kTremModes},
    {"width", "Pan width", 0, 1, 1, "", false, 0},
};

constexpr const char* kDeessModes[] = {"Highs only", "Whole signal", nullptr};
constexpr ParamSpec kDeesser[] = {
    {"freq", "Frequency", 2000, 12000, 6500, "Hz", true, 0},
    {"threshold", "Threshold", -60, 0, -30, "dB", false, 0},
    {"amount", "Max reduction", 0, 24, 10, "dB", false, 0},
    {"mode", "Mode", 0, 1, 0, "", false, 1, kDeessModes},
    {"listen", "Listen to the S's", 0, 1, 0, "", false, 1, kOffOn},
};

constexpr ParamSpec kTransient[] = {
    {"attack", "Attack", -100, 100, 0, "%", false, 0},
    {"sustain", "Sustain", -100, 100, 0, "%", false, 0},
    {"output", "Output", -24, 12, 0, "dB", false, 0},
};

// After the two crossover rows come three rows per band, starting at 2, 5 and 8 for low, mid and
// high. The crossover ranges meet at 1000 Hz, so within their limits the low one cannot pass the
// high one.
constexpr ParamSpec kMultiband[] = {
    {"lowX", "Low / mid", 40, 1000, 200, "Hz", true, 0},
    {"highX", "Mid / high", 1000, 10000, 3000, "Hz", true, 0},
    {"lowThreshold", "Low threshold", -60, 0, -20, "dB", false, 0},
    {"lowRatio", "Low ratio", 1, 20, 3, ":1", true, 0},
    {"lowGain", "Low gain", -12, 12, 0, "dB", false, 0},
    {"midThreshold", "Mid threshold", -60, 0, -20, "dB", false, 0},
    {"midRatio", "Mid ratio", 1, 20, 3, ":1", true, 0},
    {"midGain", "Mid gain", -12, 12, 0, "dB", false, 0},
    {"highThreshold", "High threshold", -60, 0, -20, "dB", false, 0},
    {"highRatio", "High ratio", 1, 20, 3, ":1", true, 0},
    {"highGain", "High gain", -12, 12, 0, "dB", false, 0},
    {"attack", "Attack", 0.1f, 100, 10, "ms", true, 0},
    {"release", "Release", 10, 1000, 150, "ms", true, 0},
    {"mix", "Dry/Wet", 0, 1, 1, "", false, 0},
};
// Low, mid, high is also the order of the band rows in kMultiband.
constexpr const char* kMultibandMeters[] = {"Low GR (dB)", "Mid GR (dB)", "High GR (dB)"};

constexpr ParamSpec kLofi[] = {
    {"bits", "Bits", 1, 16, 8, "", false, 0},
    {"rate", "Sample rate", 500, 48000, 12000, "Hz", true, 0},
    {"tone", "Tone", 1000, 20000, 20000, "Hz", true, 0},
    {"mix", "Dry/Wet", 0, 1, 1, "", false, 0},
};

// Takes the length from the array type, so a table's row count follows its contents. A pointer
// does not match the parameter, so passing one fails to compile instead of giving a wrong count.
template <size_t N>
constexpr uint32_t count(const ParamSpec (&)[N]) {
  return N;
}

}  // namespace

// Fills in the parameter count from the table itself; the meter count stays a separate argument
// because a kind without meters passes nullptr, which has no length to deduce.
#define ROW(id, label, cat, params, meters, nmeters, fn) {id, label, cat, params, count(params), meters, nmeters, fn}
// The position here is the index in the schema, for example 16 for the phaser, so reordering rows
// renumbers kinds. A row too many for kNumKinds fails to compile, but a row too few leaves a
// zeroed entry, whose null strings schema_json would read.
const DeviceKind DEVICE_KINDS[kNumKinds] = {
    ROW("eq", "EQ", "Tone", kEq, nullptr, 0, create_eq),
    ROW("curveeq", "Curve EQ", "Tone", kCurveEq, nullptr, 0, create_curveeq),
    ROW("compressor", "Compressor", "Dynamics", kCompressor, kGR, 1, create_compressor),
    ROW("reverb", "Reverb", "Space", kReverb, nullptr, 0, create_reverb),
    ROW("delay", "Delay", "Space", kDelay, nullptr, 0, create_delay),
    ROW("tdelay", "Tempo Delay", "Space", kTDelay, nullptr, 0, create_tdelay),
    ROW("saturator", "Saturator", "Tone", kSaturator, nullptr, 0, create_saturator),
    ROW("filter", "Auto Filter", "Tone", kFilter, nullptr, 0, create_filter),
    ROW("gate", "Gate", "Dynamics", kGate, nullptr, 0, create_gate),
    ROW("limiter", "Limiter", "Dynamics", kLimiter, kGR, 1, create_limiter),
    ROW("utility", "Utility", "Utility", kUtility, nullptr, 0, create_utility),
    ROW("pitchshift", "Pitch Shift", "Pitch", kPitchShift, nullptr, 0, create_pitchshift),
    ROW("pitchcorrect", "Pitch Correct", "Pitch", kPitchCorrect, kPitchCorrectMeters, 3, create_pitchcorrect),
    ROW("amp", "Guitar Amp", "Guitar", kAmp, nullptr, 0, create_amp),
    ROW("chorus", "Chorus", "Modulation", kChorus, nullptr, 0, create_chorus),
    ROW("flanger", "Flanger", "Modulation", kFlanger, nullptr, 0, create_flanger),
    ROW("phaser", "Phaser", "Modulation", kPhaser, nullptr, 0, create_phaser),
    ROW("tremolo", "Tremolo / Auto-pan", "Modulation", kTremolo, nullptr, 0, create_tremolo),
    ROW("deesser", "De-esser", "Dynamics", kDeesser, kGR, 1, create_deesser),
    ROW("transient", "Transient Shaper", "Dynamics", kTransient, nullptr, 0, create_transient),
    ROW("multiband", "Multiband Compressor", "Dynamics", kMultiband, kMultibandMeters, 3, create_multiband),
    ROW("lofi", "Lo-Fi", "Tone", kLofi, nullptr, 0, create_lofi),
};
#undef ROW

namespace {

// Appends to a caller's buffer, counting what does not fit.
struct Out {
  char* p;
  size_t cap;
  size_t n = 0;
  // Only the write depends on the buffer; n grows either way. With a null p or a full buffer, the
  // calls still add up to the length of the whole text.
  void ch(char c) {
    if (p && n < cap) p[n] = c;
    ++n;
  }
  void raw(const char* s) {
    while (*s) ch(*s++);
  }
  // Escapes the quote and the backslash, and copies other bytes unchanged, so UTF-8 labels pass
  // through. JSON does not allow raw control characters in strings, so the tables must not contain
  // them.
  void str(const char* s) {
    ch('"');
    for (; *s; ++s) {
      if (*s == '"' || *s == '\\') ch('\\');
      ch(*s);
    }
    ch('"');
  }
  // Digits come out lowest first, so they are collected in d and sent in reverse. The do loop
  // makes 0 print one digit, and 24 places hold the 20 digits of the largest 64-bit value.
  void uint(uint64_t v) {
    char d[24];
    int k = 0;
    do {
      d[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (k) ch(d[--k]);
  }
  void num(float f) {
    double x = f;
    if (x < 0) {
      ch('-');
      x = -x;
    }
    // Whole values print without a decimal point, so 20 gives 20. The bound keeps the cast within
    // the range of uint64_t.
    if (x == mx::trunc_d(x) && x < 1e15) {
      uint(static_cast<uint64_t>(x));
      return;
    }
    // Six decimals, halves away from zero; for these magnitudes the digits of
    // round(x·10^6) are the shortest text that reads back as the same double.
    uint64_t k = static_cast<uint64_t>(mx::nearest_d(x * 1e6));
    // Rounding to millionths removes the float's tail: 0.35f becomes k = 350000, which splits into
    // whole part 0 and fraction 350000, and prints as 0.35.
    uint(k / 1000000);
    uint64_t frac = k % 1000000;
    // Besides leaving out an empty fraction, this return guarantees a nonzero digit in d, without
    // which the loop that trims trailing zeros would run past the start of the array.
    if (frac == 0) return;
    char d[6];
    // Fills from the right so that leading zeros stay in place: a fraction of 50000 becomes 050000
    // and prints as .05.
    for (int i = 5; i >= 0; --i) {
      d[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int last = 5;
    while (d[last] == '0') --last;
    ch('.');
    for (int i = 0; i <= last; ++i) ch(d[i]);
  }
  // Writes one JSON object. Keys up to step are written for every parameter, while the later ones
  // appear only when set, so a reader must treat a missing key as unset.
  void param(const ParamSpec& s) {
    raw("{\"name\":");
    str(s.name);
    raw(",\"label\":");
    str(s.label);
    raw(",\"min\":");
    num(s.min);
    raw(",\"max\":");
    num(s.max);
    raw(",\"default\":");
    num(s.def);
    raw(",\"unit\":");
    str(s.unit);
    raw(",\"log\":");
    raw(s.log ? "true" : "false");
    raw(",\"step\":");
    num(s.step);
    // Tests the pointer first, then the first entry, so a null list and one holding only nullptr
    // both leave the key out.
    if (s.choices && s.choices[0]) {
      raw(",\"choices\":[");
      for (const char* const* c = s.choices; *c; ++c) {
        if (c != s.choices) ch(',');
        str(*c);
      }
      ch(']');
    }
    if (s.off_at_min) raw(",\"offAtMin\":true");
    // The first character is read without a null test, here and for sync and mult, so an unused
    // link has to be an empty string and not nullptr.
    if (s.when[0]) {
      raw(",\"when\":");
      str(s.when);
    }
    if (s.sync[0]) {
      raw(",\"sync\":");
      str(s.sync);
    }
    if (s.mult[0]) {
      raw(",\"mult\":");
      str(s.mult);
    }
    // Beat values are written in index order, so the reader can pair each one with the choice at
    // the same index. Both the pointer and the count must be set.
    if (s.beats && s.beats_count) {
      raw(",\"beats\":[");
      for (uint32_t i = 0; i < s.beats_count; ++i) {
        if (i) ch(',');
        num(s.beats[i]);
      }
      ch(']');
    }
    ch('}');
  }
};

}  // namespace

// Returns the full length even when it exceeds cap, so a caller can pass a null buffer to learn
// the size, allocate, and call again. A result above cap means the text was cut short. No
// terminating zero is written or counted.
size_t schema_json(char* out, size_t cap) {
  Out o{out, cap};
  o.ch('[');
  for (uint32_t k = 0; k < kNumKinds; ++k) {
    const DeviceKind& d = DEVICE_KINDS[k];
    // The comma goes before every element but the first, here and in the inner lists, because JSON
    // allows none after the last.
    if (k) o.ch(',');
    o.raw("{\"id\":");
    o.str(d.id);
    o.raw(",\"name\":");
    o.str(d.label);
    o.raw(",\"category\":");
    o.str(d.category);
    o.raw(",\"index\":");
    o.uint(k);
    o.raw(",\"params\":[");
    for (uint32_t i = 0; i < d.param_count; ++i) {
      if (i) o.ch(',');
      o.param(d.params[i]);
    }
    o.raw("],\"meters\":[");
    for (uint32_t i = 0; i < d.meter_count; ++i) {
      if (i) o.ch(',');
      o.str(d.meters[i]);
    }
    o.raw("]}");
  }
  o.ch(']');
  return o.n;
}

}  // namespace marbulon::dsp
