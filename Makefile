# Runs that the test command never starts: benchmarks (Release build) and the long fuzz run.
.PHONY: bench fuzz

bench:
	cmake -S . -B build-bench -G Ninja -DTARNWICK_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench --target bench

fuzz:
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build build-fuzz --target fuzz
