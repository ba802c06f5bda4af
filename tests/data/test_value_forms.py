"""A number given where a feature's categories are text that writes numbers,
or text given where they are numbers, reads as the category it equals as a
number: whole numbers exactly (float64 holds one number for several past
2**53, where codes of 16 to 19 digits lie), so a code the build never met is
no category it merely rounds to."""

import numpy as np
import pandas as pd
import pytest

from nimbrel.data.value_forms import _other_form_codes, _text_times

B53, B60, B63, U64 = 2**53, 2**60, 2**63, 2**64 - 1

# (the build's categories, [(a value given, the category it reads as, or None
# for none)]). The values are in none of the categories as given.
CASES = {
    "integers beside 2**53 among text": (
        [str(B53 - 1), str(B53), str(B53 + 2)],
        [(B53 - 1, str(B53 - 1)), (B53, str(B53)), (B53 + 1, None), (B53 + 2, str(B53 + 2)),
         (B53 + 3, None)]),
    "int64 and uint64 ends among text": (
        [str(B63 - 1), str(U64)],
        [(np.int64(B63 - 1), str(B63 - 1)), (B63, None), (np.uint64(B63), None),
         (np.uint64(U64), str(U64)), (U64 - 1, None)]),
    "negatives among text": (
        [str(-B60), "-5"],
        [(-B60, str(-B60)), (np.int64(-B60 - 1), None), (np.int64(-5), "-5"), (5, None)]),
    "leading zeros": (
        ["007", "0" + str(B60)],
        [(7, "007"), (np.uint64(B60), "0" + str(B60)), (B60 + 1, None)]),
    "exponents and points": (
        ["1e3", "3.0", "1.152921504606846976e18"],
        [(1000, "1e3"), (np.float32(3), "3.0"), (B60, "1.152921504606846976e18"),
         (B60 + 1, None)]),
    "whole floats as the integers they hold": (
        [str(B60), str(B60 + 1)],
        # float64 holds 2**60 + 1 as 2**60.
        [(2.0**60, str(B60)), (np.float64(B60 + 1), str(B60)), (B60 + 1, str(B60 + 1)),
         (2.0**60 + 256, None)]),
    "fractions among text": (
        ["2.5", "0.1", "1152921504606846976.5"],
        [(2.5, "2.5"), (np.float32(2.5), "2.5"), (0.1, "0.1"), (0.5, None), (2.0**60, None)]),
    "text among integers": (
        [B60, B60 + 1000, -5, 7, 1000, B63, U64],
        [("1152921504606846976", B60), (str(B60 + 1001), None), ("-5", -5), (" -05 ", -5),
         ("007", 7), ("1e3", 1000), ("1000.0", 1000), (str(B63), B63), (str(B63 - 1), None),
         (str(U64), U64), (str(U64 - 1), None), ("1152921504606846976.5", None),
         ("1e999999999", None)]),
    "text among floats": (
        [2.5, 0.1, 2.0**60],
        [("2.5", 2.5), ("0.1", 0.1), (str(B60), 2.0**60), (str(B60 + 1), None),
         ("1.152921504606846976e18", 2.0**60), ("inf", None)]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_numbers_and_text_codes_read_as_the_category_they_equal_exactly(case):
    categories, given = CASES[case]
    values = np.empty(len(given), dtype=object)
    values[:] = [v for v, _ in given]
    codes = _other_form_codes("code", values, categories)
    got = [None if c < 0 else categories[c] for c in codes]
    assert list(zip(values, got)) == given
    # Each as the form the category has, not one that merely equals it.
    assert [type(g) for g in got] == [type(e) for _, e in given]


@pytest.mark.parametrize("categories, given, beside", [
    (["3", "3.0", "03"], 3, 4),
    (["1e18", "1000000000000000000"], 10**18, 10**18 + 1),
    ([str(-B60), "-0" + str(B60)], -B60, -B60 - 1),
])
def test_a_value_equal_to_several_categories_is_refused_and_one_beside_them_unseen(
        categories, given, beside):
    """A value that equals several categories is refused, naming the feature
    and them; the integer beside them equals none, though float64 may hold it
    as the same number."""
    shown = ", ".join(repr(c) for c in categories[:3])
    with pytest.raises(ValueError, match=rf"^Feature 'code' is given {given}, which equals several "
                                         rf"of its categories in another form \({shown}\)"):
        _other_form_codes("code", np.array([given], dtype=object), categories)
    assert _other_form_codes("code", np.array([beside], dtype=object), categories).tolist() == [-1]


def test_kept_forms_are_those_of_the_categories_given():
    """The forms of a feature's categories, kept from one look-up to the
    next, are those of the categories each look-up is given: categories of
    the same name and count that equal others in Python (False == 0,
    1.0 == 1) but differ in kind, a list that grew, and the same text held
    by other objects after a load."""
    text = ["True", "1", "2"]
    # (categories, values given, the category each reads as, or None)
    looks = [
        ([False, True, 2], ["True", "1"], [True, None]),
        ([0, 1, 2], ["True", "1"], [None, 1]),
        ([0.0, 1.0, 2.0], ["1"], [1.0]),
        (text[:2], [1, 2], ["1", None]),
        (text, [1, 2], ["1", "2"]),
        ([str(t) for t in np.array(text)], [2, 3], ["2", None]),
        ([False, True, 2], ["False", "2"], [False, 2]),
    ]
    for categories, given, want in looks:
        values = np.empty(len(given), dtype=object)
        values[:] = given
        codes = _other_form_codes("flag", values, categories)
        got = [None if c < 0 else categories[c] for c in codes]
        assert got == want and [type(g) for g in got] == [type(w) for w in want], categories


def _days(*dates):
    return (pd.to_datetime(list(dates)) - pd.Timestamp("1970-01-01")) / pd.Timedelta(days=1)


def test_a_kept_year_day_month_format_reads_its_text_as_its_build_did():
    """Saves made before year-first text read year, month, day alone may
    keep "%Y/%d/%m": their feature's text reads in it still, past ISO text
    (read as itself), whatever the order of the rows; text in neither is
    refused."""
    for texts in (["2023/25/07", "2023-05-07"], ["2023-05-07", "2023/25/07"]):
        days, _ = _text_times(pd.Series(texts, dtype=object), "t", "%Y/%d/%m")
        want = {"2023/25/07": "2023-07-25", "2023-05-07": "2023-05-07"}
        np.testing.assert_array_equal(days, _days(*[want[t] for t in texts]))
    with pytest.raises(ValueError, match=r"^Feature 't' .*'2023/25/13'"):
        _text_times(pd.Series(["2023/25/07", "2023/25/13"], dtype=object), "t", "%Y/%d/%m")
