# Entry points: `make run`, `make test`, `make build`. See README.md.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
DEMO_DIR ?= $(CURDIR)/demo

.PHONY: deps build debug-build test run fuzz bench soak install package format format-check clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# The test build: AddressSanitizer + UndefinedBehaviorSanitizer, every suite through CTest.
test: deps
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNA_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# Installs the release binary, the systemd unit and its user (docs/service.md); DESTDIR and
# PREFIX as usual.
PREFIX ?= /usr/local
install: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build/release -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install build/release

# The same as a Debian package: build/package/vorna_<version>_amd64.deb.
package: deps
	cmake -S . -B build/package $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build/package -j $(JOBS)
	cd build/package && cpack -G DEB

# Serves the demo start directory; ports 80 and 443 need root (or set VORNA_HTTP_PORT).
run: build
	cd $(DEMO_DIR) && VORNA_DIR=$(DEMO_DIR) exec $(CURDIR)/build/release/vorna

fuzz: deps
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVORNA_TESTS=OFF -DVORNA_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh build/fuzz $${FUZZ_SECONDS:-60}

# Side-by-side benchmark against nginx, h2o and lighttpd, then how cost grows with sites,
# connections and body size; see bench/README.md.
bench:
	bash scripts/install-deps.sh bench
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF
	cmake --build build/release -j $(JOBS)
	bash bench/run.sh
	bash bench/scale_sites.sh
	bash bench/scale_connections.sh
	bash bench/scale_bodies.sh

# The release binary under descriptor exhaustion, zero-window and stalled HTTP/2 peers and
# programs that never answer; see bench/soak.py.
soak: build
	python3 bench/soak.py

# The sources follow .clang-format; CI refuses a change that does not.
SOURCES = $(shell git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
format: deps
	clang-format -i $(SOURCES)

format-check: deps
	@clang-format --dry-run -Werror $(SOURCES) && echo "Formatting: every source follows .clang-format"

clean:
	rm -rf build
