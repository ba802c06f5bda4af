"""A build keeps within max_memory_gb, measured: each route (dense one-hot
rows, sparse one-hot rows, several one-hot columns, estimation states,
k-means, a chunk given), from a frame and from a file, at limits of 0.02 to
0.11 GB, either builds or is refused with advice, and the build that follows
the advice adds at its peak (the resident high-water mark of a fresh
process) no more than 1.3 times the limit it was given."""

import pytest

from ._measured_peak import advice, advised_features, measure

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
    # A file of 9 MB that the limit would let be parsed at once, whose chunks
    # of a text column fit only beside it read in blocks: read in blocks.
    "read again": dict(service="lg", n=60_000, numbers=8, columns=[300], chunk_size=10_000,
                       max_memory_gb=0.11),
    # A chunk given whose sparse rows fit, but not beside the blocks of a
    # file of 400 bytes a row (it built at 1.5 times the limit).
    "given chunk": dict(service="dtc", n=50_000, numbers=20, columns=[6_000],
                        chunk_size=20_000, max_memory_gb=0.05),
    # Rows of 100 numbers (1.9 KB of text a row), refused for the memory
    # whatever the chunk: the limit named builds.
    "wide rows": dict(service="lg", n=50_000, numbers=100, max_memory_gb=0.07),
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


# Rows a given chunk builds within the limit. 150,000 rows of ten numbers
# at 0.08 GB in chunks of 10,000 (a file read in pieces of 100,000 rows held
# more than the limit leaves beside the rows). 50,000 rows of 100 numbers
# at 0.12 GB in chunks of 2,000 (of 5,000 from files too): chunk_size None
# read a file in pieces of 20,000 rows whatever their length, 38 MB of text
# read in blocks with no room beside them, and was refused naming 0.197 GB.
_GIVEN = {
    "ten numbers": (dict(service="lg", n=150_000, numbers=10, max_memory_gb=0.08), 10_000),
    "wide rows": (dict(service="lg", n=50_000, numbers=100, max_memory_gb=0.12), 2_000),
}


@pytest.mark.measures_memory
@pytest.mark.parametrize("files", [0, 1, 3], ids=["frame", "file", "folder"])
@pytest.mark.parametrize("shape", list(_GIVEN))
def test_chunk_size_none_builds_where_a_given_chunk_builds(tmp_path, shape, files):
    """Rows that build in a chunk given from a frame, a file and a folder of
    three files: chunk_size None builds them too, within the limit."""
    spec, chunk = _GIVEN[shape]
    spec = dict(spec, source="file" if files else "frame", files=files)
    given = measure(dict(spec, chunk_size=chunk), tmp_path)
    assert given["refused"] is None, given["refused"]
    chosen = measure(spec, tmp_path)
    assert chosen["refused"] is None, chosen["refused"]
    assert chosen["grown"] <= spec["max_memory_gb"] * 2**30, chosen["grown"]


# Folders of several CSV files (the next file parsed beside the pieces of the
# one before), with a day-first date column parsed by the reader, declared a
# time, both, or left out, and the pass over the files that a build's
# insights make; and one file whose build is refused, which a whole parse
# (its dates parsed on one thread: about 60 MB) would take past the limit.
_FOLDERS = {
    "folder": dict(service="dtc", n=50_000, numbers=20, columns=[6_000], files=3,
                   max_memory_gb=0.05),
    "dates parsed": dict(service="lg", n=100_000, numbers=5, columns=[20], dates="parsed",
                         files=5, max_memory_gb=0.05),
    "dates declared": dict(service="lg", n=100_000, numbers=5, columns=[20],
                           dates="declared", files=5, max_memory_gb=0.05),
    "dates parsed and declared": dict(service="lg", n=100_000, numbers=5, columns=[20],
                                      dates="parsed and declared", files=5,
                                      max_memory_gb=0.05),
    "dates left out": dict(service="lg", n=100_000, numbers=5, columns=[20], dates="text",
                           left_out=["d"], files=5, max_memory_gb=0.05),
    "insights": dict(service="dtc", n=50_000, numbers=20, columns=[6_000], files=3,
                     max_memory_gb=0.05, call="insights"),
    # Loan-shaped: files of 100,000 rows of three text columns and two
    # day-first times (a date, and a time to the second about one a row)
    # declared or left out, read as text: read in blocks under the limit,
    # each piece of rows taken in whole before it is cut into chunks (in
    # pieces of 52,000 rows the build at the limit advised grew 1.56 times it).
    "times declared, text columns": dict(service="lg", n=500_000, numbers=1,
                                         columns=[5_000, 50, 10], dates="declared", stamps=True,
                                         files=5, max_memory_gb=0.1),
    "times left out, text columns": dict(service="lg", n=500_000, numbers=1,
                                         columns=[5_000, 50, 10], dates="text", stamps=True,
                                         left_out=["d", "s"], files=5, max_memory_gb=0.1),
    "times declared, insights": dict(service="lg", n=500_000, numbers=1, columns=[5_000, 50, 10],
                                     dates="declared", stamps=True, files=5, max_memory_gb=0.1,
                                     call="insights"),
    "one file refused": dict(service="lg", n=400_000, numbers=1, columns=[20], dates="parsed",
                             max_memory_gb=0.05, refused=True),
}


def _builds_as_advised(spec, refused, tmp_path):
    """The advice of the refusal `refused` of `spec` followed (the chunk or
    the memory it names): not refused again, and within 1.3 times the limit."""
    followed = advice(refused)
    assert followed is not None, refused
    spec.update(followed)
    limit = spec["max_memory_gb"] * 2**30
    outcome = measure(spec, tmp_path)
    assert outcome["refused"] is None, (spec, outcome["refused"])
    assert outcome["grown"] <= 1.3 * limit, (spec, outcome["grown"] / limit)


@pytest.mark.measures_memory
@pytest.mark.parametrize("route", list(_FOLDERS))
def test_a_folder_and_the_passes_before_its_build_keep_within_the_limit(tmp_path, route):
    """A folder's build, or the pass its insights make, either keeps within
    1.3 times the limit or is refused having grown no more than that before
    the refusal (a refusal foreseen, no more than the limit: decided before
    the file is parsed); the refusal's advice, followed, builds within it."""
    spec = dict(_FOLDERS[route], source="file")
    foreseen = spec.pop("refused", False)
    limit = spec["max_memory_gb"] * 2**30
    outcome = measure(spec, tmp_path)
    assert outcome["grown"] <= 1.3 * limit, (outcome["grown"] / limit, outcome["refused"])
    if foreseen:
        assert outcome["refused"] is not None
        assert outcome["grown"] <= limit, outcome["grown"] / limit
    if outcome["refused"] is not None:
        _builds_as_advised(spec, outcome["refused"], tmp_path)


@pytest.mark.measures_memory
@pytest.mark.parametrize("max_memory_gb", [0.05, 0.06])
def test_a_folder_of_text_times_is_refused_within_the_limit_and_builds_as_advised(
        tmp_path, max_memory_gb):
    """Ten CSV files of 500,000 rows in all (a number, text columns of
    5,000, 50 and 10 values, a day-first date and a time to the second about
    one a row, both read as text), LG at 0.05 and 0.06 GB: the time column
    is refused once every file's text columns are counted, having grown no
    more than 1.3 times the limit (the counts of the nine files after the
    first took it to 1.9 times: every file counted in one piece, and each
    file's sum with the files before sorted again whole; on two CPUs, with
    the first file parsed in the thread that reads ahead and the second
    parsed there beside the counts, 1.33 to 1.48 times 0.05 GB: memory a
    thread frees stays with that thread's allocator). The time declared as
    advised, the build is refused for the memory its date's and codes'
    categories need, or builds, and at the limit named builds within 1.3
    times it."""
    spec = dict(service="lg", n=500_000, numbers=1, columns=[5_000, 50, 10], dates="text",
                stamps=True, files=10, max_memory_gb=max_memory_gb, source="file")
    limit = spec["max_memory_gb"] * 2**30
    outcome = measure(spec, tmp_path)
    assert outcome["refused"] is not None and "the time column 's'" in outcome["refused"], \
        outcome["refused"]
    assert outcome["grown"] <= 1.3 * limit, outcome["grown"] / limit
    spec["features"] = advised_features(outcome["refused"])
    assert {"name": "s", "dtype": "datetime64[ns]"} in spec["features"], spec["features"]
    outcome = measure(spec, tmp_path)
    assert outcome["grown"] <= 1.3 * limit, (outcome["grown"] / limit, outcome["refused"])
    if outcome["refused"] is not None:
        _builds_as_advised(spec, outcome["refused"], tmp_path)


@pytest.mark.measures_memory
@pytest.mark.parametrize("numbers, max_memory_gb", [(1, 0.05), (3, 0.1)])
def test_narrow_files_hold_what_their_estimate_counts(tmp_path, numbers, max_memory_gb):
    """1,000,000 rows of one number at 0.05 GB, of three at 0.1 GB, read in
    blocks, chunk_size None: a file's build is counted as a frame's, its
    leaves whatever the chunk, but for the rows a frame keeps. They build,
    within the limit, their estimate 0.7 to 1.3 times what they held
    (counted before 24 bytes a row, leaves of chunks of 10,000 rows held in
    it: 1.4 to 1.5 times, and the first was refused, naming 0.0638 GB). The
    process holds more where it may run on more CPUs: the first measured
    1.03 on one CPU, 0.84-0.86 on two and 0.78 on four of a loaded machine."""
    spec = dict(service="lg", n=1_000_000, numbers=numbers, max_memory_gb=max_memory_gb,
                source="file")
    outcome = measure(spec, tmp_path)
    assert outcome["refused"] is None, outcome["refused"]
    assert outcome["grown"] <= max_memory_gb * 2**30, outcome["grown"]
    assert 0.7 <= outcome["estimate"] / outcome["grown"] <= 1.3, \
        outcome["estimate"] / outcome["grown"]


@pytest.mark.measures_memory
def test_the_estimate_counts_what_reading_a_folder_in_blocks_holds(tmp_path):
    """Three CSV files of 20 numbers and a 6,000-value column, each read as
    one block of 6.7 MB of text, at 0.07 GB: the type pass parses each
    block's text column, and the next block is parsed beside the pieces of
    the one before. The estimate the check judged the build by counts that
    reading: the build grows no more than 1.3 times it (it grew 1.5 times
    an estimate that counted three times a block's text, at least 16 MB)."""
    spec = dict(_FOLDERS["folder"], max_memory_gb=0.07, source="file")
    outcome = measure(spec, tmp_path)
    assert outcome["refused"] is None, outcome["refused"]
    assert outcome["grown"] <= 1.3 * outcome["estimate"], outcome["grown"] / outcome["estimate"]


@pytest.mark.measures_memory
def test_the_type_pass_of_a_file_holds_what_its_reading_is_counted(tmp_path):
    """A CSV file of 30 MB (600,000 rows of two numbers and a 1,000-value
    text column) read as a build of 0.05 GB reads it, in blocks of 4 MB: its
    type pass, on as many threads as the process may use, parses one block
    at a time, and with the first block it holds no more than 1.3 times what
    the estimate counts for reading the file, 23 MB (21 to 24 MB measured;
    on eight CPUs the pass parsed three blocks at once, and the read held
    43 MB)."""
    spec = dict(service="lg", n=600_000, numbers=2, columns=[1_000], max_memory_gb=0.05,
                source="file", call="read")
    outcome = measure(spec, tmp_path)
    assert outcome["grown"] <= 1.3 * outcome["estimate"], outcome["grown"] / outcome["estimate"]


# Ordinary frames, each with a chunk given that builds within the limit:
# chunk_size None builds them too, within it (an estimate that counted the
# leaves of chunks of 10,000 rows whatever the chunk, at least 80 bytes a row
# for any text column and k-means chunks at a regression's bytes a value
# refused them, naming up to twice the memory they take).
_ORDINARY = {
    "one number": dict(service="lg", n=1_000_000, numbers=1, max_memory_gb=0.05, given=10_000),
    "20 values": dict(service="lg", n=1_000_000, numbers=1, columns=[20], max_memory_gb=0.1,
                      given=10_000),
    "1,000 values": dict(service="lg", n=1_000_000, numbers=1, columns=[1_000],
                         max_memory_gb=0.1, given=10_000),
    "k-means of 1,000 values": dict(service="kmeans", n=100_000, numbers=5, columns=[1_000],
                                    max_memory_gb=0.1, given=5_000),
}


@pytest.mark.measures_memory
@pytest.mark.parametrize("case", list(_ORDINARY))
def test_chunk_size_none_builds_the_ordinary_frames_a_given_chunk_builds(tmp_path, case):
    spec = dict(_ORDINARY[case], source="frame")
    limit = spec["max_memory_gb"] * 2**30
    given = measure(dict(spec, chunk_size=spec.pop("given")), tmp_path)
    assert given["refused"] is None, given["refused"]
    assert given["grown"] <= 1.3 * limit, given["grown"] / limit
    chosen = measure(spec, tmp_path)
    assert chosen["refused"] is None, chosen["refused"]
    assert chosen["grown"] <= limit, chosen["grown"] / limit


# Refusals for the memory, with (True) or without (False) the columns to
# leave out. LR in chunks of 5,000 of 200,000 rows of two numbers and eight
# text columns of 50 to 3,000 values, at 0.1 GB: named all at once. A folder
# of a number and six text columns read in blocks, chunk_size None: each
# piece of 20,000 rows is taken in whole (its text made objects) before it
# is cut into chunks, whatever the features; the columns are named only
# where the build without them fits beside those pieces. At 0.052 GB it
# does not (the pieces' rows past the chunk, about 0.02 GB, were left out
# of that judgement: the six columns were named, and left out, the build
# was refused again). At 0.06 GB it does, in chunks of 10,000 rows, but not
# in the chunk of 1,482 rows that holds least with the columns (more leaves,
# more of each piece past its chunk): judged there, the refusal named the
# memory alone.
_MANY_COLUMNS = dict(service="lr", n=200_000, numbers=2,
                     columns=[3_000, 2_000, 1_000, 800, 500, 300, 100, 50], chunk_size=5_000,
                     max_memory_gb=0.1)
_IN_PIECES = dict(service="lg", n=200_000, numbers=1, columns=[300, 20, 10, 5, 5, 5], files=2,
                  source="file")
_NAMING = {
    "many columns, frame": (dict(_MANY_COLUMNS, source="frame"), True),
    "many columns, file": (dict(_MANY_COLUMNS, source="file"), True),
    "pieces in blocks, 0.08 GB": (dict(_IN_PIECES, max_memory_gb=0.08), True),
    "pieces in blocks, 0.06 GB": (dict(_IN_PIECES, max_memory_gb=0.06), True),
    "pieces in blocks, 0.052 GB": (dict(_IN_PIECES, max_memory_gb=0.052), False),
}


@pytest.mark.measures_memory
@pytest.mark.parametrize("case", list(_NAMING))
def test_the_columns_a_refusal_names_left_out_build_within_the_limit(tmp_path, case):
    """Refused, naming the columns to leave out all at once: the "features"
    list it advises, followed as written, builds (not refused again naming
    others) within 1.3 times the limit; where leaving them out would not
    fit, the refusal names the memory alone, which builds."""
    spec, named = _NAMING[case]
    spec = dict(spec)
    outcome = measure(spec, tmp_path)
    assert outcome["refused"] is not None
    features = advised_features(outcome["refused"])
    assert bool(features) == named, outcome["refused"]
    if not named:
        _builds_as_advised(spec, outcome["refused"], tmp_path)
        return
    outcome = measure(dict(spec, features=features), tmp_path)
    assert outcome["refused"] is None, (features, outcome["refused"])
    limit = spec["max_memory_gb"] * 2**30
    assert outcome["grown"] <= 1.3 * limit, (features, outcome["grown"] / limit)
