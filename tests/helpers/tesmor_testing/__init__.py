"""Helpers shared by the tests and the benchmarks (on pytest's pythonpath)."""
