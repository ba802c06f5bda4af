"""The cleaning-sample arguments: `size` against `class_size`, the keys of
`class_size` against the target's type, and the split into counts, classes to
choose from and classes returned whole."""

import numpy as np
import pytest

from nimbrel.data import DataManagerMemory, DataParams, TargetField
from nimbrel.services._service_foundation import CoresetServiceBase


class _Service(CoresetServiceBase):
    """A service holding only a data manager: argument checks read nothing else."""

    _is_supervised = True

    def __init__(self, target_dtype=None, mixed=False, target=True):
        params = DataParams(target=TargetField(name="y", dtype=target_dtype) if target else None)
        self.data_manager = DataManagerMemory(working_directory=".", data_params=params)
        self.data_manager.data_params_internal.y_mixed_types = mixed

    def _get_coreset_internal(self, **params):
        raise NotImplementedError

    def _build_internal(self, datasets, **build_params):
        raise NotImplementedError


INT = np.dtype(np.int64)


@pytest.mark.parametrize("is_classification, size, class_size, message", [
    (True, 0, None, "`size` needs to be greater than 0"),
    (True, -5, {"a": 1}, "`size` needs to be greater than 0"),
    (False, 0, None, "`size` needs to be greater than 0"),
    (True, None, None, "Either `class_size` or `size` must be provided."),
    (True, None, {}, "Either `class_size` or `size` must be provided."),
    (False, None, {"a": 1}, "`size` must be provided."),
    (False, None, None, "`size` must be provided."),
    (False, 10, {"a": 1}, "`class_size and sample_all can only be used in classification tasks"),
    (False, 10, {"a": "all"}, "`class_size and sample_all can only be used in classification tasks"),
    (False, 10, {"a": "any"}, "`class_size and sample_all can only be used in classification tasks"),
], ids=["size0", "negative", "size0-regression", "nothing", "empty-class-size",
        "regression-no-size", "regression-nothing", "regression-class-size",
        "regression-all", "regression-any"])
def test_refused_with_message(is_classification, size, class_size, message):
    given = None if class_size is None else dict(class_size)
    with pytest.raises(ValueError) as info:
        _Service().validate_cleaning_samples_arguments(is_classification, size, class_size)
    assert str(info.value) == message
    assert class_size == given


@pytest.mark.parametrize("size, class_size", [
    (True, None), (1.0, None), (np.int64(3), None), ("3", None),
    (3, [("a", 1)]), (3, "a"),
], ids=["bool", "float", "numpy-int", "text", "list", "str"])
def test_argument_types(size, class_size):
    with pytest.raises(TypeError, match=r"^Argument '(size|class_size)' has incorrect type"):
        _Service().validate_cleaning_samples_arguments(True, size, class_size)


def test_too_many_positional_arguments():
    with pytest.raises(TypeError, match=r"takes at most 4 positional arguments \(5 given\)"):
        _Service().validate_cleaning_samples_arguments(True, 1, None, None)


@pytest.mark.parametrize("is_classification, size, class_size, expected", [
    (True, 1, None, (1, None, None, None)),
    (True, 100, {"A": 10, "B": 50, "C": "all"}, (100, {"A": 10, "B": 50}, None, ["C"])),
    (True, None, {"A": 10, "B": "all", "C": "all"}, (None, {"A": 10}, None, ["B", "C"])),
    (True, None, {"A": "any", "B": 5}, (None, {"B": 5}, ["A", "B"], None)),
    (True, 7, {"A": "any", "B": "all"}, (7, {}, ["A", "B"], ["B"])),
    (False, 10, {}, (10, {}, None, None)),
    (False, 10, None, (10, None, None, None)),
], ids=["size-only", "counts-and-all", "all-without-size", "any", "any-and-all",
        "regression-empty", "regression-size"])
def test_split(is_classification, size, class_size, expected):
    service = _Service(target_dtype=np.dtype(str))
    assert service.validate_cleaning_samples_arguments(
        is_classification, size=size, class_size=class_size) == expected


def test_only_whole_classes_are_also_the_classes_to_choose_from():
    given = {"A": "all"}
    size, class_size, classes, sample_all = _Service().validate_cleaning_samples_arguments(
        True, None, given)
    assert (size, class_size, classes, sample_all) == (None, {}, ["A"], ["A"])
    assert classes is sample_all
    assert given == {"A": "all"}


def test_unchanged_mapping_is_returned_as_given():
    given = {"A": 3, "B": 4}
    assert _Service(np.dtype(str)).validate_cleaning_samples_arguments(True, None, given)[1] is given
    assert _Service(target=False).validate_cleaning_samples_arguments(True, None, given)[1] is given


def test_text_keys_take_the_target_type():
    given = {"2": 5, "1": "all", "3": "any"}
    size, class_size, classes, sample_all = _Service(INT).validate_cleaning_samples_arguments(
        True, None, given)
    assert list(class_size) == [2] and isinstance(next(iter(class_size)), np.integer)
    assert classes == [2, 1, 3] and sample_all == [1]
    assert given == {"2": 5, "1": "all", "3": "any"}


@pytest.mark.parametrize("keys, dtype", [
    (["class A", "B"], INT),
    (["x"], np.dtype(np.float64)),
])
def test_keys_that_do_not_convert(keys, dtype):
    key_type = np.array(keys).dtype.name
    with pytest.raises(ValueError) as info:
        _Service(dtype).validate_cleaning_samples_arguments(True, 3, dict.fromkeys(keys, 1))
    assert str(info.value) == (f"Cannot convert `class_size` keys. Expected {dtype.name} "
                               f"got {key_type} instead.")
    assert info.value.__context__ is not None


@pytest.mark.parametrize("service", [
    _Service(INT, mixed=True), _Service(None), _Service(target=False),
], ids=["mixed-types", "no-dtype", "no-target"])
def test_keys_kept_without_a_single_target_type(service):
    assert service.validate_cleaning_samples_arguments(True, 3, {"a": 1, "1": 2})[1] == \
        {"a": 1, "1": 2}


def test_a_later_key_wins_when_two_convert_alike():
    _, class_size, _, _ = _Service(INT).validate_cleaning_samples_arguments(
        True, None, {"1": 3, "01": 4})
    assert class_size == {1: 4}


@pytest.mark.parametrize("count", [-1, -3, None, 2.7, "ANY", "All", True, "3", [1]],
                         ids=["minus-one", "minus-three", "none", "fraction", "upper-any",
                              "title-all", "bool", "text-number", "list"])
def test_a_count_that_is_no_count_names_its_class(count):
    with pytest.raises(ValueError) as info:
        _Service(np.dtype(str)).validate_cleaning_samples_arguments(
            True, 10, {"A": 2, "yes": count})
    assert str(info.value) == (f"`class_size` of class 'yes' must be a non-negative integer, "
                               f"\"all\" or \"any\", got {count!r}")


def test_zero_and_numpy_counts_are_counts():
    assert _Service(np.dtype(str)).validate_cleaning_samples_arguments(
        True, None, {"A": 0, "B": np.int64(4)})[1] == {"A": 0, "B": 4}
