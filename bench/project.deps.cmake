set(BENCH_DEPS marbulon_project marbulon_base)
