# The two front-door commands; see README.md.
.PHONY: run test build clean

run:
	scripts/run

test:
	scripts/test

build:
	scripts/build

clean:
	rm -rf build
