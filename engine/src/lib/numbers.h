// Numbers the engine shares with its hosts, the built-in effects and the
// page: they travel in messages, module calls and binary frames, so each has
// one name here. No dependencies, so every layer may include it. The page's
// copy is web/audio/engine_numbers.mjs (a test keeps the two equal).
#pragma once

#include <cstdint>

namespace marbulon::engine {

// Element kind of an attachment as hosts write it: the module's attachment
// table and tv_alloc, the native port's kind byte. Any other code is bytes.
inline constexpr uint32_t kAttBytes = 0;
inline constexpr uint32_t kAttF32 = 1;
inline constexpr uint32_t kAttF64 = 2;
inline constexpr uint32_t kAttI16 = 3;

// Rows of the built-in effect registry the core relies on.
inline constexpr uint32_t kBuiltinKindCount = 22;
inline constexpr uint32_t kPitchShiftKind = 11;
// The built-in kinds that declare meters: compressor, limiter, pitch
// correct, de-esser, multiband compressor.
inline constexpr uint32_t kMeteredKinds[] = {2, 9, 12, 18, 20};

// Built-in synth families.
inline constexpr uint8_t kFamilyPiano = 0;
inline constexpr uint8_t kFamilyOrgan = 1;
inline constexpr uint8_t kFamilyBass = 2;
inline constexpr uint8_t kFamilyPluck = 3;
inline constexpr uint8_t kFamilyStrings = 4;
inline constexpr uint8_t kFamilyPad = 5;
inline constexpr uint8_t kFamilyWind = 6;
inline constexpr uint8_t kFamilyBell = 7;
inline constexpr uint8_t kFamilyDrums = 8;
inline constexpr uint8_t kFamilyClick = 9;

// What an automation lane drives (the k of a lane in a load message).
inline constexpr uint8_t kLaneVolume = 0;
inline constexpr uint8_t kLanePan = 1;
inline constexpr uint8_t kLaneParam = 2;
inline constexpr uint8_t kLaneOnOff = 3;
inline constexpr uint8_t kLaneSend = 4;

}  // namespace marbulon::engine
