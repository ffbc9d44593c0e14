set(BENCH_DEPS marbulon_dsp)
