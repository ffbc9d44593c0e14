// Numbers the page shares with the engine: attachment kind codes, built-in
// effect rows, synth families and automation lane kinds. The engine's copy
// is engine/src/lib/numbers.h; a test keeps the two equal.

// Element kind of an attachment (the worklet's attachment table, the native
// port's kind byte).
export const ATT = Object.freeze({ bytes: 0, f32: 1, f64: 2, i16: 3 });

export const BUILTIN_KIND_COUNT = 22;
export const PITCH_SHIFT_KIND = 11;
export const METERED_KINDS = Object.freeze([2, 9, 12, 18, 20]);

export const FAMILY = Object.freeze({
  piano: 0, organ: 1, bass: 2, pluck: 3, strings: 4, pad: 5, wind: 6, bell: 7, drums: 8, click: 9,
});

// What an automation lane drives.
export const LANE = Object.freeze({ volume: 0, pan: 1, param: 2, onOff: 3, send: 4 });
