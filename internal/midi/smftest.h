// Byte builders for small Standard MIDI File fixtures in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace marbulon::midi::smftest {

// Keeps the low eight bits of each value, so bytes can be written as plain ints such as 0x90.
inline std::string B(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Puts each higher group of seven bits in front, marked with the high bit: 480 becomes 0x83 0x60.
// There is no four-byte cap here.
inline std::string VLQ(uint64_t v) {
  std::string r(1, static_cast<char>(v & 0x7F));
  while (v >>= 7) r.insert(r.begin(), static_cast<char>(0x80 | (v & 0x7F)));
  return r;
}

inline std::string Be32(uint32_t n) { return B({int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF)}); }

// One event: its delta, then its bytes.
inline std::string Ev(uint64_t delta, std::initializer_list<int> bytes) { return VLQ(delta) + B(bytes); }
// The length is derived from data, so callers pass only the payload.
inline std::string Meta(uint64_t delta, int type, const std::string& data) {
  return VLQ(delta) + B({0xFF, type}) + VLQ(data.size()) + data;
}

inline std::string Chunk(const std::string& id, const std::string& body) { return id + Be32(static_cast<uint32_t>(body.size())) + body; }

// A track chunk of the events, with an end-of-track unless told otherwise.
inline std::string Trk(const std::vector<std::string>& events, bool end = true) {
  // The end-of-track has delta 0, so it adds no time after the last event.
  std::string body;
  for (const auto& e : events) body += e;
  if (end) body += Ev(0, {0xFF, 0x2F, 0x00});
  return Chunk("MTrk", body);
}

// The track count is written as given, whatever chunks follow, which lets tests promise a track
// that never comes.
inline std::string Header(int format, int tracks, int division) {
  return Chunk("MThd", B({format >> 8, format & 0xFF, tracks >> 8, tracks & 0xFF, division >> 8, division & 0xFF}));
}

inline std::string SMF(int format, int division, const std::vector<std::string>& tracks) {
  std::string s = Header(format, static_cast<int>(tracks.size()), division);
  for (const auto& t : tracks) s += t;
  return s;
}

}  // namespace marbulon::midi::smftest
