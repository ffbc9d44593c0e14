/*
 * Works out how signals pass between tracks: the order of mixing, where a send taps the chain, its
 * gain, and whether a track is heard. MixOrder and routing both follow a track's output and sends.
 * routing reports bad references to the validator, including a track that feeds itself directly,
 * while a loop through several buses comes to light in MixOrder, which then fails.
 */
#include "internal/project/routing.h"

#include <cmath>
#include <deque>
#include <map>
#include <string>

#include "internal/base/format.h"
#include "internal/project/lookup.h"
#include "internal/project/validate.h"

namespace marbulon::project {

namespace {

// The output (unless master or nowhere) and then every send's target.
template <class F>
void forTargets(const Track& t, F&& f) {
  if (!t.Output.empty() && t.Output != "none") f(t.Output);
  for (const Send& s : t.Sends) f(s.To);
}

bool isBusID(const Project& p, const std::string& id) {
  const Track* t = FindTrack(p, id).first;
  return t && IsBus(*t);
}

}  // namespace

bool IsBus(const Track& t) { return t.Input == InputBus; }

// Decibels become an amplitude factor: -20 gives 0.1 and 0 gives 1.
double Gain(const Send& s) { return s.Off ? 0 : std::pow(10.0, s.GainDB / 20); }

// Counts the devices up to and including the tapped one, so the second device gives 2. An unknown
// id gives the chain length, the same as tapping the last device; -1 marks the fader.
int64_t TapIndex(const Send& s, std::span<const Device> chain) {
  if (s.Tap.empty()) return 0;
  if (s.Tap == "fader") return -1;
  for (size_t i = 0; i < chain.size(); ++i)
    if (chain[i].ID == s.Tap) return static_cast<int64_t>(i) + 1;
  return static_cast<int64_t>(chain.size());
}

// Tracks that aren't buses come first in project order, then each bus after the buses feeding it.
// The pointers refer into p.Tracks.
base::Result<std::vector<const Track*>> MixOrder(const Project& p) {
  std::vector<const Track*> order;
  order.reserve(p.Tracks.size());
  std::map<std::string, int64_t, std::less<>> incoming;  // bus connections into each id
  size_t buses = 0;
  for (const Track& t : p.Tracks) {
    if (!IsBus(t)) {
      order.push_back(&t);
      continue;
    }
    ++buses;
    // try_emplace keeps a count already started by an earlier bus that feeds this one.
    incoming.try_emplace(t.ID, 0);
    forTargets(t, [&](const std::string& to) { ++incoming[to]; });
  }
  std::deque<const Track*> ready;
  for (const Track& t : p.Tracks)
    if (IsBus(t) && incoming[t.ID] == 0) ready.push_back(&t);
  size_t placed = 0;
  while (!ready.empty()) {
    const Track* bus = ready.front();
    ready.pop_front();
    order.push_back(bus);
    ++placed;
    // An output and a send into the same bus were counted as two, and are taken off as two here.
    forTargets(*bus, [&](const std::string& to) {
      if (--incoming[to] != 0) return;
      const Track* first = FindTrack(p, to).first;
      if (first && IsBus(*first)) ready.push_back(first);
    });
  }
  // Buses in a loop never reach 0: with A into B and B into A both stay at 1, so none of the two
  // is placed.
  if (placed != buses) return base::Fail("the routing has a loop (a bus feeds itself)");
  return order;
}

base::Result<std::vector<Track*>> MixOrder(Project& p) {
  auto order = MixOrder(static_cast<const Project&>(p));
  if (!order) return base::Fail(order.error());
  std::vector<Track*> out;
  out.reserve(order->size());
  for (const Track* t : *order) out.push_back(const_cast<Track*>(t));  // p itself is not const
  return out;
}

bool Audible(const Project& p, const Track& t) {
  if (t.Mix.Mute) return false;
  // Solo works among tracks of the same kind, so a soloed bus does not silence ordinary tracks.
  for (const Track& other : p.Tracks)
    if (IsBus(other) == IsBus(t) && other.Mix.Solo) return t.Mix.Solo;
  return true;
}

void routing(detail::Validator& v, const Project& p, const Track& t, const std::string& label) {
  if (!t.Output.empty() && t.Output != "none") {
    if (t.Output == t.ID)
      v.Problem(label + ": output into itself");
    else if (!isBusID(p, t.Output))
      v.Problem(label + ": output " + base::QuoteShort(t.Output) + " is not a bus");
  }
  for (size_t i = 0; i < t.Sends.size(); ++i) {
    const Send& s = t.Sends[i];
    const std::string sl = label + " sends[" + std::to_string(i) + "]";
    v.RegisterID(s.ID, sl);  // reports an empty id too
    if (s.To == t.ID)
      v.Problem(sl + ": sends into its own track");
    else if (!isBusID(p, s.To))
      v.Problem(sl + ": target " + base::QuoteShort(s.To) + " is not a bus");
    if (!s.Tap.empty() && s.Tap != "fader") {
      bool found = false;
      for (const Device& d : t.Chain) found = found || d.ID == s.Tap;
      if (!found) v.Problem(sl + ": tap " + base::QuoteShort(s.Tap) + " is not a device in the chain");
    }
    // The negated form also reports NaN, for which both comparisons are false.
    if (!(s.GainDB >= -60 && s.GainDB <= 6))
      v.Problem(sl + ": gain " + base::FormatG(s.GainDB) + " dB out of range -60..6");
  }
  if (IsBus(t)) {
    if (!t.Clips.empty()) v.Problem(label + ": a bus has no clips");
    if (!t.Layers.empty()) v.Problem(label + ": a bus has no instruments");
  }
}

}  // namespace marbulon::project
