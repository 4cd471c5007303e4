# Shortcuts for people who already have the tools; scripts/test sets everything up.
PREFIX ?= /usr/local
BUILD_DIR ?= build
FUZZ_SECONDS ?= 60

.PHONY: all test demo install deb clean fuzz

all:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR) -j$$(nproc)

test:
	scripts/test

# The main job in one command: publish the sample packages and install them in a throwaway root.
demo:
	scripts/demo

# Each fuzz target for FUZZ_SECONDS; the corpora grow in build-fuzz/work/TARGET/corpus, and
# an input that made a target fail lands beside it.
fuzz:
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVESK_FUZZ=ON -DVESK_TESTS=OFF
	cmake --build build-fuzz --target vesk_fuzz -j$$(nproc)
	for corpus in tests/fuzz/corpus/*/; do \
		target=$$(basename $$corpus); \
		tests/fuzz/run-target build-fuzz/tests/fuzz/$$target $$corpus $(FUZZ_SECONDS) \
			build-fuzz/work/$$target || exit 1; \
	done

install: all
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# build-deb/vesk_VERSION_ARCH.deb: the binaries, man pages and completion under /usr.
deb:
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF
	cmake --build build-deb -j$$(nproc)
	cd build-deb && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) build-sanitize build-demo build-deb
