"""Scoring keeps within max_memory_gb, measured: an estimator of a tree built
with estimation states over a one-hot column of 3,000 codes scores 20,000
raw rows (whose dense encoding alone is 480 MB) adding at its peak (the
resident high-water mark of a fresh process) no more than 1.3 times the
limit of its service, as a build and predict keep within it."""

import pytest

from ._measured_peak import measure


@pytest.mark.measures_memory
def test_scoring_raw_rows_of_a_wide_one_hot_estimator_keeps_within_its_limit(tmp_path):
    spec = dict(n=20_000, numbers=2, columns=[3_000], score_n=20_000, max_memory_gb=0.05)
    outcome = measure(spec, tmp_path)
    assert outcome["scored"] == spec["score_n"] and outcome["finite"], outcome
    limit = spec["max_memory_gb"] * 2**30
    assert outcome["grown"] <= 1.3 * limit, outcome["grown"] / limit
