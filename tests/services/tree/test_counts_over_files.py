"""What a build's warnings and refusals of a text column say is counted over
every file: a directory of files, read at once or in blocks, states the same
distinct values as one frame of the same rows, just either side of the
counts that decide. The features a build makes are learnt from its first
data (a frame, a directory's first file, a file's first block): the
warnings say so where that holds fewer values than the whole input, and the
insights state the features the build makes."""

import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.data import text_values as text_values_module

from ._tree_services import lg

ROWS = 1_000   # per file, as two files


def _dates(n):
    """Two files of text dates, the first `n // 2` of them in the first
    file (twice each, in order) and the rest in the second."""
    days = [str(d.date()) for d in pd.date_range("2020-01-01", periods=n)]
    half = n // 2
    return [np.resize(days[:half], ROWS), np.resize(days[half:], ROWS)]


def _numbers(n):
    """Two files of 1,500 rows of the numbers 0 to n - 1 (each file half of
    them) as text, with a word near the end of each: "w1", then "?"."""
    half = n // 2
    parts = []
    for values, word in ((np.arange(half), "w1"), (np.arange(half, n), "?")):
        text = np.resize(values.astype(str).astype(object), 1_500)
        text[-3] = word
        parts.append(text)
    return parts


def _parts(values):
    rng = np.random.default_rng(0)
    out = []
    for part in values:
        frame = pd.DataFrame({"x": rng.normal(size=len(part)),
                              "v": pd.Series(part, dtype=object)})
        frame["y"] = (frame["x"] > 0).astype(int)
        out.append(frame)
    return out


def _run(call, service):
    """(the refusal up to its advice, or None; the warnings about "v"; the
    result of `call(service)`)."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        try:
            result = call(service)
        except ValueError as e:
            return str(e).split(" features in all.")[0], [], None
    told = [str(w.message).split(". To ")[0] for w in record
            if str(w.message).startswith("Feature 'v'")]
    return None, told, result


def _features(first, whole):
    if first == whole:
        return f"one feature per distinct value ({whole:,})"
    return (f"one feature per distinct value of the first data read ({first:,} of the "
            f"{whole:,} distinct values of the whole input; a value met only in later rows "
            "is no feature)")


_WARNED = {
    "dates": "Feature 'v' holds text that reads as times ('2020-01-01'): it is built as text "
             "categories, {features}",
    "numbers": "Feature 'v' holds numbers but for 'w1', '?', which made the column text: it is "
               "built as the categories it holds, as pandas reads it, {features}",
}
_REFUSED = {
    "dates": "One-hot encoding the time column 'v' (1,001 distinct values in 2,000 rows; about "
             "one per row, as times have) would make 1,001 features (one per distinct value), "
             "1,002",
    "numbers": "One-hot encoding the text column 'v' (1,003 distinct values; numbers but for "
               "'w1', '?', which made the column text: 1,001 distinct numbers, too many to be "
               "categories) would make 1,003 features (one per distinct value), 1,004",
}


def _sources(parts, tmp_path):
    """{source: (build, insights, first data)} of the rows of `parts`: one
    frame of them, their directory of files read at once, and the directory
    read in blocks of 250 rows (chunks of that size)."""
    whole = pd.concat(parts, ignore_index=True)
    folder = tmp_path / "parts"
    folder.mkdir()
    for i, part in enumerate(parts):
        part.to_csv(folder / f"part{i}.csv", index=False)
    from_files = (lambda s: s.build_from_file(str(folder), verbose=0),
                  lambda s: s.build_from_file_insights(str(folder)))
    return {
        "frame": (lambda s: s.build_from_df(whole, verbose=0),
               lambda s: s.build_from_df_insights(whole), whole),
        # The first data: the first file, or its first block.
        "directory": (*from_files, parts[0]),
        "blocks": (*from_files, parts[0].iloc[:250]),
    }


@pytest.mark.parametrize("case, n, refused", [
    # Text dates over 2,000 rows: a category each up to 1,000 of them, a
    # time column of about one per row past.
    pytest.param("dates", 1_000, False, id="dates-1000"),
    pytest.param("dates", 1_001, True, id="dates-1001"),
    # Numbers with two words: categories up to 1,000 numbers, too many past.
    pytest.param("numbers", 1_000, False, id="numbers-1000"),
    pytest.param("numbers", 1_001, True, id="numbers-1001"),
])
def test_a_directory_states_the_counts_of_its_rows_as_one_frame(tmp_path, case, n, refused):
    parts = _parts(_dates(n) if case == "dates" else _numbers(n))
    n_values = pd.concat(parts)["v"].nunique()
    for source, (build, insights, first) in _sources(parts, tmp_path).items():
        chunk = 250 if source == "blocks" else None
        service = lg(chunk_size=chunk)
        built = _run(build, service)
        told = _run(insights, lg(chunk_size=chunk))
        if refused:
            # The same refusal, the same numbers, whatever the first data held.
            assert built == told == (_REFUSED[case], [], None), source
            continue
        n_first = first["v"].nunique()
        assert built[:2] == told[:2] == (
            None, [_WARNED[case].format(features=_features(n_first, n_values))]), source
        # The features the build makes: "x" and the categories of its first data.
        assert service.data_manager.n_features_expected == \
            told[2]["n_features_expected"] == 1 + n_first, source


def test_a_count_that_stopped_states_the_least_features(tmp_path, monkeypatch):
    """The distinct values of a file counted up to a cap (1,200 here): a
    directory of 5,000 ids in two files, whose count stopped, is refused as
    making at least the features it counted; the frame of its rows, whose
    every value its first data holds, as making them all."""
    monkeypatch.setattr(text_values_module, "_MOST_COUNTED", 1_200)
    ids = [f"P{i:05d}" for i in range(5_000)]
    parts = _parts([ids[:2_500], ids[2_500:]])
    made = {}
    for source, (build, insights, _) in _sources(parts, tmp_path).items():
        refusal = _run(build, lg())[0]
        assert _run(insights, lg())[0] == refusal, source
        made[source] = refusal.split(") would make ")[1]
    assert made["frame"] == "5,000 features (one per distinct value), 5,001"
    # (How far a count runs past its cap depends on the blocks it counts.)
    assert made["directory"].startswith("at least ") and made["blocks"].startswith("at least ")
