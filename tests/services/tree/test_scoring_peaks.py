"""Scoring keeps within max_memory_gb, measured: an estimator of a tree built
with estimation states over a one-hot column of 3,000 codes scores 20,000
raw rows (whose dense encoding alone is 480 MB) adding at its peak (the
resident high-water mark of a fresh process) no more than 1.3 times the
limit of its service, as a build and predict keep within it. Where the
states are held by the column's categories the block stays sparse from the
encoding on, whatever memory a batch may take."""

import pytest

from ._measured_peak import measure


@pytest.mark.measures_memory
def test_scoring_raw_rows_of_a_wide_one_hot_estimator_keeps_within_its_limit(tmp_path):
    spec = dict(n=20_000, numbers=2, columns=[3_000], score_n=20_000, max_memory_gb=0.05)
    outcome = measure(spec, tmp_path)
    assert outcome["scored"] == spec["score_n"] and outcome["finite"], outcome
    limit = spec["max_memory_gb"] * 2**30
    assert outcome["grown"] <= 1.3 * limit, outcome["grown"] / limit


@pytest.mark.measures_memory
def test_scoring_raw_rows_keeps_a_wide_one_hot_block_sparse(tmp_path):
    """Without a limit the 20,000 raw rows are scored in one batch: the
    states held by the categories of a 5,000-code column read the rows'
    one-hot block by its structure, so the scoring adds a small share of
    what the block alone would take dense (20,000 x 5,002 float64 values,
    800 MB), not the block and its copies."""
    spec = dict(n=20_000, numbers=2, columns=[5_000], score_n=20_000, max_memory_gb=None)
    outcome = measure(spec, tmp_path)
    assert outcome["scored"] == spec["score_n"] and outcome["finite"], outcome
    dense = spec["score_n"] * (5_000 + spec["numbers"]) * 8
    assert outcome["grown"] <= dense / 20, outcome["grown"] / dense
