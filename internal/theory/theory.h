// The music-theory primitives in one include: pitches, keys, chord symbols
// and voicings.
#pragma once

#include "internal/theory/chord.h"
#include "internal/theory/key.h"
#include "internal/theory/pitch.h"
#include "internal/theory/voicing.h"
