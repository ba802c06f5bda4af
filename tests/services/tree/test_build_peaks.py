"""A build keeps within max_memory_gb, measured: each route (dense one-hot
rows, sparse one-hot rows, several one-hot columns, estimation states,
k-means), from a frame and from a file, at limits of 0.02 to 0.05 GB,
either builds or is refused with advice, and the build that follows the
advice adds at its peak (the resident high-water mark of a fresh process)
no more than 1.3 times the limit it was given."""

import pytest

from ._measured_peak import advice, measure

# Each route at a small limit, from a frame and from a file: 300 codes stay
# dense, 5,000 go sparse, two columns size the second by the rows peeling
# leaves; estimation states are kept in every node.
_ROUTES = {
    "dense": dict(service="lg", n=20_000, numbers=5, columns=[300], max_memory_gb=0.02),
    "sparse": dict(service="lg", n=50_000, numbers=1, columns=[5_000], max_memory_gb=0.03),
    "several": dict(service="lg", n=20_000, numbers=1, columns=[2_000, 300],
                    max_memory_gb=0.03),
    "estimation": dict(service="lg", n=20_000, numbers=3, columns=[100], max_memory_gb=0.03,
                       params={"build_w_estimation": True}),
    "kmeans": dict(service="kmeans", n=20_000, numbers=5, columns=[300], max_memory_gb=0.05),
    "numbers": dict(service="lg", n=100_000, numbers=20, max_memory_gb=0.04),
    # A file of 9 MB that the limit lets be parsed at once, whose chunks fit
    # only beside it read in blocks: read twice.
    "read again": dict(service="lg", n=60_000, numbers=8, columns=[300], chunk_size=10_000,
                       max_memory_gb=0.11),
}


@pytest.mark.measures_memory
@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("route", list(_ROUTES))
def test_a_build_that_follows_the_advice_keeps_within_its_limit(tmp_path, route, source):
    spec = dict(_ROUTES[route], source=source)
    outcome = measure(spec, tmp_path)
    if outcome["refused"] is not None:
        # The refusal's advice followed, as written, builds.
        followed = advice(outcome["refused"])
        assert followed is not None, outcome["refused"]
        spec.update(followed)
        outcome = measure(spec, tmp_path)
        assert outcome["refused"] is None, (spec, outcome["refused"])
    limit = spec["max_memory_gb"] * 2**30
    assert outcome["grown"] <= 1.3 * limit, (spec, outcome["grown"] / limit)


@pytest.mark.measures_memory
@pytest.mark.parametrize("source", ["frame", "file"])
def test_narrow_rows_build_where_the_limit_holds_their_build(tmp_path, source):
    """300,000 rows of three numbers hold much less a row than wide ones (a
    frame's rows kept as float64, a file's let go piece by piece): at 0.05
    GB they build, not refused, and within the limit."""
    spec = dict(service="lg", n=300_000, numbers=3, max_memory_gb=0.05, source=source)
    outcome = measure(spec, tmp_path)
    assert outcome["refused"] is None, outcome["refused"]
    assert outcome["grown"] <= spec["max_memory_gb"] * 2**30, outcome["grown"]
