// Ready-made guitar chains for a clean guitar input, built on the Guitar
// Amp. Amp models: 0 Clean, 1 Crunch, 2 Classic rock, 3 Lead, 4 Modern
// metal; cabinets: 0 off, 1 1x12 open back, 2 2x12, 3 4x12 vintage, 4 4x12
// modern; delay and tremolo sync: 2 = 1/8, 3 = 1/8 dotted, 4 = 1/4, 5 = 1/4
// dotted. Parameters not given keep their defaults.
export const RIGS = [
  {
    id: 'clean', name: 'Clean', words: 'sparkly clean chorus reverb funk pop',
    chain: [
      { kind: 'amp', params: { model: 0, gain: 4, treble: 6, presence: 6, cab: 1 } },
      { kind: 'chorus', params: { rate: 0.6, depth: 0.35, mix: 0.3 } },
      { kind: 'reverb', params: { size: 0.5, mix: 0.18 } },
    ],
  },
  {
    id: 'ambient', name: 'Ambient clean', words: 'clean delay big reverb atmospheric post-rock',
    chain: [
      { kind: 'amp', params: { model: 0, gain: 3, bass: 4, treble: 6, cab: 2 } },
      { kind: 'delay', params: { sync: 5, feedback: 0.45, mix: 0.3, highcut: 5000 } },
      { kind: 'reverb', params: { size: 0.9, damping: 0.4, mix: 0.35 } },
    ],
  },
  {
    id: 'surf', name: 'Surf', words: 'clean tremolo spring reverb vintage',
    chain: [
      { kind: 'amp', params: { model: 0, gain: 5, treble: 7, cab: 1 } },
      { kind: 'tremolo', params: { sync: 2, depth: 0.5 } },
      { kind: 'reverb', params: { size: 0.45, damping: 0.2, mix: 0.4 } },
    ],
  },
  {
    id: 'crunch', name: 'Blues crunch', words: 'crunch overdrive blues edge of breakup',
    chain: [
      { kind: 'amp', params: { model: 1, gain: 6, mid: 6, cab: 2 } },
      { kind: 'reverb', params: { size: 0.4, mix: 0.15 } },
    ],
  },
  {
    id: 'rock', name: 'Classic rock', words: 'distortion rock rhythm crunch british',
    chain: [
      { kind: 'amp', params: { model: 2, gain: 6, bass: 6, mid: 7, treble: 6, cab: 3 } },
      { kind: 'reverb', params: { size: 0.35, mix: 0.1 } },
    ],
  },
  {
    id: 'lead', name: 'Rock lead', words: 'lead solo distortion sustain delay',
    chain: [
      { kind: 'amp', params: { model: 3, gain: 7, pedal: 3, mid: 6, gate: -78, cab: 3 } },
      { kind: 'delay', params: { sync: 3, feedback: 0.3, mix: 0.2 } },
      { kind: 'reverb', params: { size: 0.7, mix: 0.18 } },
    ],
  },
  {
    id: 'metal', name: 'Modern metal', words: 'metal high gain djent heavy rhythm tight',
    chain: [
      { kind: 'amp', params: { model: 4, gain: 7, pedal: 6, tight: 7, bass: 6, mid: 4, treble: 6, presence: 6, gate: -70, cab: 4 } },
      { kind: 'reverb', params: { size: 0.3, mix: 0.06 } },
    ],
  },
  {
    id: 'psych', name: 'Psychedelic', words: 'fuzz phaser 60s 70s distortion',
    chain: [
      { kind: 'amp', params: { model: 2, gain: 8, mid: 6, cab: 3 } },
      { kind: 'phaser', params: { rate: 0.4, depth: 0.8, feedback: 0.6, mix: 0.5 } },
      { kind: 'delay', params: { sync: 4, feedback: 0.35, mix: 0.2 } },
    ],
  },
  {
    id: 'jet', name: 'Jet flanger', words: 'flanger crunch 80s whoosh',
    chain: [
      { kind: 'amp', params: { model: 1, gain: 7, cab: 3 } },
      { kind: 'flanger', params: { rate: 0.15, depth: 0.8, feedback: 0.7, mix: 0.5 } },
    ],
  },
];
