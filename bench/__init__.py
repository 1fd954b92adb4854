"""The benchmarks. Run them from the checkout's root as modules (`python -m bench.run`,
`python -m bench.soak`), so that they share the package testkit with the tests."""
