set(BENCH_DEPS marbulon_theory)
