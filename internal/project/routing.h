// How tracks feed the mix: buses, send gains and tap points, the order in
// which tracks must be processed so that every bus follows the buses that
// feed it, and the mute and solo rule.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/project/model.h"

namespace marbulon::project {

// A track whose input is "bus".
bool IsBus(const Track& t);

// Linear amplitude of a send: 0 when off, else 10^(gainDb/20).
double Gain(const Send& s);

// Where in the sending track's chain the send reads: 0 before the first
// device, -1 after the fader, i+1 right after device i, and the chain's
// length (after the last device) for a tap naming no device.
int64_t TapIndex(const Send& s, std::span<const Device> chain);

// Every track in processing order: the non-bus tracks in project order,
// then the buses, each after every bus that feeds it through its output or
// a send (switched-off sends included). Fails when buses feed each other in
// a loop.
base::Result<std::vector<const Track*>> MixOrder(const Project& p);
base::Result<std::vector<Track*>> MixOrder(Project& p);

// Whether the track is heard: not when muted; otherwise, when any track of
// its kind (bus or not) is soloed, only when it is soloed itself.
bool Audible(const Project& p, const Track& t);

}  // namespace marbulon::project
