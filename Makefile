# The first commands of every user: `make test` installs what is missing,
# builds, and runs every test (plain build, then the sanitizer build); `make run`
# installs what is missing, builds, and runs the agent on a demo machine root
# in build/debug/demo-root (scripts/run-demo.sh; `make run FAMILY=9x` for the 9x
# family; `make run ENFORCE=1`, as root, on the fanotify and NFQUEUE backends in a
# network namespace of its own). `make fuzz` builds the fuzz targets with clang and runs each for
# FUZZ_SECONDS (fuzz/README.md). `make install` and `make package` install the
# agent or build its Debian package (docs/installing.md).

PACKAGES := build-essential cmake ninja-build pkg-config \
            libgtest-dev libgmock-dev libbenchmark-dev \
            libpugixml-dev libsqlite3-dev libzip-dev libssl-dev nettle-dev libsystemd-dev libcli11-dev \
            nlohmann-json3-dev libpcap-dev \
            libnetfilter-queue-dev iptables libacl1-dev lintian \
            zip unzip p7zip-full python3 sqlite3 dpkg-dev groff-base \
            clang libclang-rt-dev \
            dbus-daemon python3-dbusmock

JOBS ?= $(shell nproc)
FAMILY ?= NT
FUZZ_SECONDS ?= 60

PREFIX ?= /usr/local

.PHONY: all deps build release asan test test-debug test-asan run bench fuzz fuzz-build fuzz-check format clean install package

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	else \
	  echo "Missing packages; run as root:"; \
	  echo "  apt-get install -y$$missing"; exit 1; \
	fi

build: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

test-debug: build
	ctest --preset debug

test-asan: asan
	ctest --preset asan

# The fuzz targets are built and each runs its corpus and a couple of seconds
# more on every test run, so that none of them rots.
test: test-debug test-asan fuzz-check

run: build
	ENFORCE=$(ENFORCE) bash scripts/run-demo.sh build/debug $(FAMILY)

# The programs, components, unit, docs and examples below PREFIX (release
# build without tests, build/package); DESTDIR works as usual. The machine root
# is not laid out here: `rulesctl --root /var/lib/morvik init` does that.
install: deps
	cmake --preset package >/dev/null
	cmake --build --preset package -j $(JOBS)
	cmake --install build/package --prefix $(PREFIX)

# The Debian package build/package/morvik-rules_<version>_<arch>.deb (prefix /usr).
package: deps
	cmake --preset package >/dev/null
	cmake --build --preset package -j $(JOBS)
	cd build/package && cpack -G DEB

# Every benchmark program, then the goal table (docs/performance.md), printed and
# written to build/release/bench-table.md. BENCH_MIN_TIME is each figure's least
# measuring time in seconds.
BENCH_MIN_TIME ?= 0.1

bench: release
	python3 scripts/bench-table.py build/release --min-time $(BENCH_MIN_TIME)

fuzz-build: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	bash scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

fuzz-check: fuzz-build
	bash scripts/run-fuzz.sh build/fuzz 2

format:
	find src components tools tests bench fuzz -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
