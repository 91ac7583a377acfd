.PHONY: test bench

# Sets up a fresh machine, builds everything and runs every test.
test:
	bash tools/test.sh

# Benchmarks (after `make test`, which builds and installs the modules).
bench:
	.venv/py3.12/bin/python bench/bridge_bench.py
