// Constant tables that the registry and the processing share.
#pragma once

namespace marbulon::dsp {

// Delay "sync" choices in beats (0 = free time).
inline constexpr float kDelaySyncBeats[8] = {0, 0.25f, 0.5f, 0.75f, 1, 1.5f, 2, 4};
// Tempo Delay "lsync"/"rsync" choices in beats.
inline constexpr float kTDelaySyncBeats[19] = {0,        1.0f / 16, 1.0f / 12, 1.0f / 8, 1.0f / 6,
                                               3.0f / 16, 1.0f / 4, 1.0f / 3,  3.0f / 8, 1.0f / 2,
                                               2.0f / 3, 3.0f / 4,  1,         4.0f / 3, 3.0f / 2,
                                               2,        8.0f / 3,  3,         4};

}  // namespace marbulon::dsp
