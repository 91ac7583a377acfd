.PHONY: run test bench

# Sets up a fresh machine, builds the modules and runs the client against the
# local demo service (address and demo account are printed; Ctrl-C stops it).
run:
	bash tools/run.sh

# Sets up a fresh machine, builds everything and runs every test.
test:
	bash tools/test.sh

# Benchmarks (after `make test`, which builds and installs the modules and
# builds the probe module the bridge benchmark drives into build/probes).
bench:
	PYTHONPATH=build/probes/core/probe .venv/py3.12/bin/python bench/bridge_bench.py
