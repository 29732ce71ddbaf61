# The README's commands. Each installs what is missing first (scripts/install-deps).
JOBS ?= $(shell nproc)
# Tests run at once: more than JOBS pays when many of them wait on timers and sockets.
TEST_JOBS ?= $(JOBS)
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja
# Compile options of the test programs' own code (the libraries under test keep the build
# type's): at -O1 with line tables the tests build in two thirds of the time, and what they
# check does not depend on how their own code is optimised. Empty: the build type's.
TEST_CXXFLAGS ?= -O1 -g1
TEST_FLAGS := "-DFATHOM_TEST_CXXFLAGS=$(TEST_CXXFLAGS)"

.PHONY: all deps build release run test bench fuzz sanitize sanitize-address sanitize-thread install deb clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

# Runs fathom on the bundled example configuration.
run: build
	./build/src/cmd/fathom/fathom -cfg examples/fathom.yaml -log build/fathom.log

test: build
	ctest --test-dir build --output-on-failure -j $(TEST_JOBS)

# The optimised build (link-time optimisation included) that is benchmarked and installed.
release: deps
	@cmake -S . -B build-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DFATHOM_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS)

bench: release
	scripts/run-benchmarks build-release

# Load and soak run of the live daemon on a veth pair (root; not in CI): SOAK_MINUTES
# (default 10) of replay at top speed, then the verdicts. See scripts/soak.
.PHONY: soak
soak: deps
	@cmake -S . -B build-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DFATHOM_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS) --target fathom fathom-pcapgen
	scripts/soak build-release

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFATHOM_FUZZ=ON -DFATHOM_SANITIZE=address -DFATHOM_TESTS=OFF -DFATHOM_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	FUZZ_JOBS=$(JOBS) scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# The same fuzz targets built in the ASan+UBSan tree beside the tests (CI: one clang
# ASan build instead of two): make sanitize-address SANITIZE_FUZZ=ON, then this.
.PHONY: fuzz-asan
fuzz-asan:
	@cmake --build build-asan -j $(JOBS) --target fuzzers
	FUZZ_JOBS=$(JOBS) scripts/run-fuzzers build-asan $(FUZZ_SECONDS)

# Every test under ASan+UBSan, then under TSan (clang, which also checks the lock annotations).
# SANITIZE_FUZZ=ON also configures the fuzz targets in the ASan tree (every library then
# carries libFuzzer's coverage instrumentation, as in make fuzz); make fuzz-asan builds
# and runs them.
SANITIZE_FUZZ ?= OFF
sanitize: sanitize-address sanitize-thread

sanitize-address: deps
	@CC=clang CXX=clang++ cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFATHOM_SANITIZE=address -DFATHOM_BENCH=OFF -DFATHOM_FUZZ=$(SANITIZE_FUZZ) $(TEST_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(TEST_JOBS)

sanitize-thread: deps
	@CC=clang CXX=clang++ cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFATHOM_SANITIZE=thread -DFATHOM_BENCH=OFF $(TEST_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir build-tsan --output-on-failure -j $(TEST_JOBS)

# Installs the binary, the systemd unit, the manual pages and, unless one exists, the
# example configuration.
PREFIX ?= /usr/local
DESTDIR ?=
install: release
	install -D -m 0755 build-release/src/cmd/fathom/fathom $(DESTDIR)$(PREFIX)/bin/fathom
	install -D -m 0644 packaging/fathom.service $(DESTDIR)/etc/systemd/system/fathom.service
	install -D -m 0644 README.md $(DESTDIR)$(PREFIX)/share/doc/fathom/README.md
	install -D -m 0644 packaging/man/fathom.8 $(DESTDIR)$(PREFIX)/share/man/man8/fathom.8
	install -D -m 0644 packaging/man/fathom.yaml.5 $(DESTDIR)$(PREFIX)/share/man/man5/fathom.yaml.5
	test -e $(DESTDIR)/etc/ov-agent/checks.d/fathom.yaml || \
	  install -D -m 0644 examples/fathom.yaml $(DESTDIR)/etc/ov-agent/checks.d/fathom.yaml

# The Debian package (debhelper, debian/): build-deb/fathom_<version>_<arch>.deb, the
# version being project()'s in CMakeLists.txt. Builds the daemon alone, in parallel, then
# runs lintian on the package, which must report no error.
DEB_DIR := build-deb
deb: deps
	@scripts/deb-changelog
	@rm -f $(DEB_DIR)/*.deb $(DEB_DIR)/*.buildinfo $(DEB_DIR)/*.changes
	@mkdir -p $(DEB_DIR)
	@version=$$(scripts/deb-changelog --version) arch=$$(dpkg-architecture -qDEB_HOST_ARCH) && \
	  dpkg-buildpackage -b -us -uc -j$(JOBS) \
	    --buildinfo-option=-u$(DEB_DIR) --changes-option=-u$(DEB_DIR) \
	    --buildinfo-file=$(DEB_DIR)/fathom_$${version}_$${arch}.buildinfo \
	    --changes-file=$(DEB_DIR)/fathom_$${version}_$${arch}.changes >$(DEB_DIR)/build.log 2>&1 || \
	  { tail -n 40 $(DEB_DIR)/build.log; echo "make deb: the package build failed; see $(DEB_DIR)/build.log" >&2; exit 1; }
	@ls $(DEB_DIR)/*.deb
	lintian --allow-root --fail-on error --info $(DEB_DIR)/fathom_$$(scripts/deb-changelog --version)_$$(dpkg-architecture -qDEB_HOST_ARCH).deb

clean:
	rm -rf build build-release build-fuzz build-asan build-tsan build-deb
