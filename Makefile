# The two front-door commands; see README.md.
.PHONY: run test bench build install clean

PREFIX ?= /usr/local

run:
	scripts/run

test:
	scripts/test

bench:
	scripts/bench

build:
	scripts/build

install: build
	cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build
