set(BENCH_DEPS marbulon_engine)
