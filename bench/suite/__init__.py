"""Shared parts of the benchmarks: generated datasets, numpy reference
expressions of the sensitivity formulas, and the table of coreset families."""
