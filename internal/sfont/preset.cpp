/*
 * Writes one preset of an opened font as a JSON document for the players. PresetDocument writes
 * the zones first and gathers the sample numbers they use, then describes just those samples in an
 * object keyed by number, so a large font yields a small document. WriteZone gives a single zone
 * in the same form.
 */
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/sfont/font.h"

namespace marbulon::sfont {

using base::Fail;
using base::Result;

namespace {

// JSON has no form for infinity or NaN, so such a value is written as 0 and the document stays
// valid.
void num(base::json::Writer& w, std::string_view key, double v) {
  w.Key(key);
  w.Double(std::isfinite(v) ? v : 0);
}
void whole(base::json::Writer& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}

void writeZone(base::json::Writer& w, const Zone& z) {
  w.BeginObject();
  whole(w, "keyLo", z.KeyLo);
  whole(w, "keyHi", z.KeyHi);
  whole(w, "velLo", z.VelLo);
  whole(w, "velHi", z.VelHi);
  whole(w, "sample", z.Sample);
  whole(w, "root", z.Root);
  num(w, "tune", z.Tune);
  num(w, "scaleTune", z.ScaleTune);
  whole(w, "loop", z.Loop);
  whole(w, "start", z.Start);
  whole(w, "end", z.End);
  whole(w, "loopStart", z.LoopStart);
  whole(w, "loopEnd", z.LoopEnd);
  num(w, "attenDb", z.AttenDb);
  num(w, "pan", z.Pan);
  num(w, "delay", z.Delay);
  num(w, "attack", z.Attack);
  num(w, "hold", z.Hold);
  num(w, "decay", z.Decay);
  num(w, "sustainDb", z.SustainDb);
  num(w, "release", z.Release);
  // The rest only when set: the players' defaults stand for zero (a
  // written "pedalHi": 0 would mute the zone under the pedal).
  auto optNum = [&](std::string_view k, double v) {
    // A value that isn't finite is dropped here instead of reaching num, which would write the
    // very 0 that must not appear.
    if (v != 0 && std::isfinite(v)) num(w, k, v);
  };
  auto optWhole = [&](std::string_view k, int64_t v) {
    if (v != 0) whole(w, k, v);
  };
  optNum("keyToHold", z.KeyToHold);
  optNum("keyToDecay", z.KeyToDecay);
  optNum("filterHz", z.FilterHz);
  optNum("filterQdB", z.FilterQdB);
  optWhole("exclusive", z.Exclusive);
  optWhole("offBy", z.OffBy);
  optNum("velFlat", z.VelFlat);
  if (z.OneShot) {
    w.Key("oneShot");
    w.Bool(true);
  }
  if (z.OnRelease) {
    w.Key("onRelease");
    w.Bool(true);
  }
  optNum("rtDecay", z.RtDecay);
  optWhole("seqLen", z.SeqLen);
  optWhole("seqPos", z.SeqPos);
  optNum("randLo", z.RandLo);
  optNum("randHi", z.RandHi);
  // A zone for the raised pedal, 0 to 63, writes only pedalHi; one for the pressed pedal, 64 to
  // 127, writes both.
  optWhole("pedalLo", z.PedalLo);
  optWhole("pedalHi", z.PedalHi);
  w.EndObject();
}

void writeSample(base::json::Writer& w, const Sample& s) {
  w.BeginObject();
  w.Key("name");
  w.String(s.Name);
  whole(w, "rate", s.Rate);
  whole(w, "frames", s.Frames);
  w.Key("ogg");
  w.Bool(s.Ogg);
  if (!s.Format.empty()) {
    w.Key("format");
    w.String(s.Format);
  }
  if (s.Channel != 0) whole(w, "channel", s.Channel);
  w.EndObject();
}

}  // namespace

void WriteZone(std::string& out, const Zone& z) {
  base::json::Writer w(out);
  writeZone(w, z);
}

Result<std::string> PresetDocument(const Font& f, const Preset& p) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("name");
  w.String(p.Name);
  whole(w, "bank", p.Bank);
  whole(w, "program", p.Program);
  w.Key("zones");
  w.BeginArray();
  // Zones often share a sample; the set makes each appear once.
  std::set<int64_t> used;
  for (const Zone& z : p.Zones) {
    writeZone(w, z);
    used.insert(z.Sample);
  }
  w.EndArray();
  w.Key("samples");
  w.BeginObject();
  // Keys in byte order, as every JSON object of ours.
  std::map<std::string, int64_t> keys;
  // The map sorts the numbers as text, so "10" comes before "2".
  for (int64_t i : used) keys[std::to_string(i)] = i;
  for (const auto& [k, i] : keys) {
    // Guards the index below: a zone naming a sample the font doesn't have fails the whole
    // document.
    if (i < 0 || static_cast<size_t>(i) >= f.Samples.size()) return Fail(fmt::format("no sample {}", i));
    w.Key(k);
    writeSample(w, f.Samples[i]);
  }
  w.EndObject();
  w.EndObject();
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

}  // namespace marbulon::sfont
