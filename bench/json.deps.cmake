set(BENCH_DEPS marbulon_base)
