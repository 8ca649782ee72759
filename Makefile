# make run   installs what is missing, builds Release; on a terminal opens the live
#            view (rarorere-ctl top, the engine as its child), otherwise runs the
#            engine in child mode on standard input and output
# make test  installs what is missing, builds, runs every test (plain and sanitized)
#            and the lock check (clang's thread-safety analysis);
#            the test builds keep line tables only (-g1), which is enough for
#            every stack a failing test or a sanitizer prints, and compile the
#            test programs' own code without optimization (cmake/modules.cmake)
# make bench builds Release and runs the benchmarks
# make fuzz  builds the fuzz targets with clang and runs each for FUZZ_TIME
#            seconds, reports corpus coverage, then a long kill campaign

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# New build folders use Ninja (installed by setup.sh); a folder configured
# before keeps the generator it was made with.
gen = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

.PHONY: deps build release release-programs run test test-plain test-locks test-asan test-tsan bench fuzz clean

deps:
	@sh scripts/setup.sh

build: deps
	cmake -S . -B build $(call gen,build) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

release: deps
	cmake -S . -B build-release $(call gen,build-release) -DCMAKE_BUILD_TYPE=Release -DRR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS)

# The engine and its terminal client only: `make run` compiles no test or
# benchmark.
release-programs: deps
	cmake -S . -B build-release $(call gen,build-release) -DCMAKE_BUILD_TYPE=Release -DRR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS) --target rarorere rarorere-ctl

run: release-programs
	@if [ -t 0 ] && [ -t 1 ]; then \
	  ./build-release/rarorere-ctl --engine ./build-release/rarorere top; \
	else \
	  echo 'rarorere is listening on this terminal: type {"id":1,"method":"hello"} and press Enter (Ctrl-D stops it)' >&2; \
	  exec ./build-release/rarorere serve --stdio; \
	fi

test-plain: build
	cd build && ctest --output-on-failure -j $(JOBS)

# The lock check: clang's thread-safety analysis over src/ with the plain
# build's flags (scripts/thread_safety.py).
test-locks: build
	python3 scripts/thread_safety.py build

test-asan: deps
	cmake -S . -B build-asan $(call gen,build-asan) -DCMAKE_BUILD_TYPE=Debug -DRR_SANITIZE=ON -DRR_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan $(call gen,build-tsan) -DCMAKE_BUILD_TYPE=Debug -DRR_TSAN=ON -DRR_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target base_tests rpc_tests core_tests assembly_tests darwin_tests client_tests
	build-tsan/tests/base_tests --gtest_filter='Context*:Queue*:Wake*:WaitGroup*:WorkerPool*:Clock*:*WaitClock*'
	build-tsan/tests/rpc_tests --gtest_filter='Server*:PreAuth*:Executor*:Auth*'
	build-tsan/tests/core_tests
	build-tsan/tests/assembly_tests
	build-tsan/tests/darwin_tests --gtest_filter='Backend*:Loops*:Rules*'
	build-tsan/tests/client_tests --gtest_filter='Connection*:Authenticate*:LineConn*'

test: test-plain test-locks test-asan test-tsan

bench: release
	@for b in build-release/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

FUZZ_TIME ?= 600
KILL_ROUNDS ?= 500

fuzz: build
	@sh scripts/setup.sh fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz $(call gen,build-fuzz) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DRR_FUZZ=ON -DRR_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	FUZZ_TIME=$(FUZZ_TIME) sh tests/fuzz/campaign.sh build-fuzz run
	sh tests/fuzz/campaign.sh build-fuzz cover
	RR_KILL_ROUNDS=$(KILL_ROUNDS) build/tests/e2e_tests --gtest_filter='CrashSafety.*'

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz
