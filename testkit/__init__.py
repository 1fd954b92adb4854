"""What the test suites and the benchmarks share: where the checkout and its build are, the
processes they start (OPC UA servers, fresh interpreters, a second database user), random payload
values, and reading DuckDB files back.

Importable from the checkout's root: pytest puts the root on the path (pyproject.toml's
`pythonpath`), and the benchmarks run as `python -m bench.<name>` from the root. Files run as
child processes (the servers, the leak check) live here too, beside the helpers that start them.
"""
