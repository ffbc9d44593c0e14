// Builds tiny SoundFont files for tests, record by record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace marbulon::sfont::sftest {

// One zone of a preset or an instrument; its generators are written in the order given.
struct Bag {
  std::vector<std::pair<int, int>> gens;  // operator, amount (low 16 bits used)
};
struct P {
  std::string name;
  int program = 0, bank = 0;
  std::vector<Bag> bags;
};
struct I {
  std::string name;
  std::vector<Bag> bags;
};
// Positions count frames in the shared sample data, not bytes. Type 1 is a mono sample.
struct S {
  std::string name;
  uint32_t start = 0, end = 0, loopStart = 0, loopEnd = 0, rate = 44100;
  int pitch = 60, correction = 0, type = 1;
};

// The low n bytes of v, lowest first: LE(258, 2) is 02 01. Beyond eight bytes it adds zeros, so
// LE(0, 12) serves as filler for unused fields.
inline std::string LE(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++, v >>= 8) s.push_back(static_cast<char>(i < 8 ? v & 0xFF : 0));
  return s;
}
// SoundFont names fill exactly 20 bytes; a longer one is cut, a shorter one filled with zeros.
inline std::string Name20(const std::string& n) {
  std::string s = n.substr(0, 20);
  s.resize(20, '\0');
  return s;
}
// RIFF chunks start on even offsets: odd data gets a zero byte after it, which the size field
// doesn't count.
inline std::string Ck(const std::string& id, const std::string& data) {
  std::string s = id + LE(data.size(), 4) + data;
  if (data.size() & 1) s.push_back('\0');
  return s;
}
inline std::string List(const std::string& type, const std::string& body) { return Ck("LIST", type + body); }

// Each table refers to the next by index, so nb and ng count the bags and generators written so
// far, and every record stores the count at its start. After a preset with two bags, the next
// one's first bag is 2.
inline std::string Build(const std::vector<P>& presets, const std::vector<I>& insts, const std::vector<S>& samples,
                         const std::string& smpl, const std::string& name = "Tiny") {
  std::string phdr, pbag, pgen, inst, ibag, igen, shdr;
  size_t nb = 0, ng = 0;
  for (const P& p : presets) {
    phdr += Name20(p.name) + LE(p.program, 2) + LE(p.bank, 2) + LE(nb, 2) + LE(0, 12);
    for (const Bag& b : p.bags) {
      // The second field is the modulator index, 0 throughout because no modulators are written.
      pbag += LE(ng, 2) + LE(0, 2);
      for (auto [op, a] : b.gens) pgen += LE(op, 2) + LE(static_cast<uint16_t>(a), 2);
      ng += b.gens.size();
      nb++;
    }
  }
  // Closing record: a reader finds where a preset's bags end from the next record's index, so the
  // last preset needs one after it. The other tables end the same way.
  phdr += Name20("EOP") + LE(0, 4) + LE(nb, 2) + LE(0, 12);
  pbag += LE(ng, 2) + LE(0, 2);
  pgen += LE(0, 4);
  // Instruments have bag and generator tables of their own, counted from zero again.
  nb = ng = 0;
  for (const I& i : insts) {
    inst += Name20(i.name) + LE(nb, 2);
    for (const Bag& b : i.bags) {
      ibag += LE(ng, 2) + LE(0, 2);
      for (auto [op, a] : b.gens) igen += LE(op, 2) + LE(static_cast<uint16_t>(a), 2);
      ng += b.gens.size();
      nb++;
    }
  }
  inst += Name20("EOI") + LE(nb, 2);
  ibag += LE(ng, 2) + LE(0, 2);
  igen += LE(0, 4);
  for (const S& s : samples)
    shdr += Name20(s.name) + LE(s.start, 4) + LE(s.end, 4) + LE(s.loopStart, 4) + LE(s.loopEnd, 4) + LE(s.rate, 4) +
            LE(s.pitch, 1) + LE(static_cast<uint8_t>(s.correction), 1) + LE(0, 2) + LE(s.type, 2);
  // A sample header is 46 bytes, so 26 zeros follow the 20-byte name.
  shdr += Name20("EOS") + std::string(26, '\0');
  const std::string body = "sfbk" + List("INFO", Ck("ifil", LE(2, 2) + LE(1, 2)) + Ck("INAM", name + std::string(1, '\0'))) +
                           List("sdta", Ck("smpl", smpl)) +
                           List("pdta", Ck("phdr", phdr) + Ck("pbag", pbag) + Ck("pmod", LE(0, 10)) + Ck("pgen", pgen) +
                                            Ck("inst", inst) + Ck("ibag", ibag) + Ck("imod", LE(0, 10)) + Ck("igen", igen) +
                                            Ck("shdr", shdr));
  return "RIFF" + LE(body.size(), 4) + body;
}

// A WAV header (and data) with optional smpl chunk: root and one loop.
struct Wav {
  int channels = 1, rate = 44100, bits = 16, block = -1;  // block −1: channels × bits / 8
  int64_t frames = 100;
  int root = -1;                      // −1: no smpl chunk
  int64_t loopStart = -1, loopEnd = 0;  // −1: no loop
  std::string before;                  // chunks put before "fmt "
};
inline std::string MakeWAV(const Wav& w) {
  // A block of 0 or more is written as given, so a test can make a header whose block size
  // disagrees with its channels and bits.
  const int block = w.block >= 0 ? w.block : w.channels * w.bits / 8;
  std::string fmt = LE(1, 2) + LE(w.channels, 2) + LE(w.rate, 4) + LE(uint64_t(w.rate) * block, 4) + LE(block, 2) +
                    LE(w.bits, 2);
  std::string body = "WAVE" + w.before + Ck("fmt ", fmt) + Ck("data", std::string(size_t(w.frames) * block, '\0'));
  if (w.root >= 0) {
    // Puts the root at byte 12 and the loop count at byte 28; the loop record then has its start
    // at 44 and its end at 48, where ProbeSample looks for them.
    std::string smpl = LE(0, 12) + LE(w.root, 4) + LE(0, 12) + LE(w.loopStart >= 0 ? 1 : 0, 4) + LE(0, 4);
    if (w.loopStart >= 0) smpl += LE(0, 8) + LE(w.loopStart, 4) + LE(w.loopEnd, 4) + LE(0, 8);
    body += Ck("smpl", smpl);
  }
  return "RIFF" + LE(body.size(), 4) + body;
}

}  // namespace marbulon::sfont::sftest
