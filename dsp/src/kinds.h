// Create functions of the kinds, one source file per kind (or per family
// sharing code) named after it. A kind is added by writing its file and
// listing its create function in the registry table.
#pragma once

#include "dsp/effect.h"

namespace marbulon::dsp {

Effect* create_eq(float fs);
Effect* create_compressor(float fs);
Effect* create_reverb(float fs);
Effect* create_delay(float fs);
Effect* create_tdelay(float fs);
Effect* create_saturator(float fs);
Effect* create_filter(float fs);
Effect* create_gate(float fs);
Effect* create_limiter(float fs);
Effect* create_utility(float fs);
Effect* create_deesser(float fs);
Effect* create_transient(float fs);
Effect* create_multiband(float fs);
Effect* create_lofi(float fs);
Effect* create_curveeq(float fs);
Effect* create_pitchshift(float fs);
Effect* create_pitchcorrect(float fs);
Effect* create_amp(float fs);
Effect* create_chorus(float fs);
Effect* create_flanger(float fs);
Effect* create_phaser(float fs);
Effect* create_tremolo(float fs);

}  // namespace marbulon::dsp
