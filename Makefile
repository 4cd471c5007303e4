# Shortcuts for people who already have the tools; scripts/test sets everything up.
PREFIX ?= /usr/local
BUILD_DIR ?= build

.PHONY: all test install clean

all:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR) -j$$(nproc)

test:
	scripts/test

install: all
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) build-sanitize
