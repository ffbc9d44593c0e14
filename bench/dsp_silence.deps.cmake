set(BENCH_DEPS marbulon_effects marbulon_base)
