"""Odd layouts and bad values for every public compiled function.

Each array argument of each function is given in every layout of
`_layouts.ARRAY_LAYOUTS` (the other arguments stay plain). The call must either
give the result that a C-contiguous, native-endian, aligned copy of the same
values gives, or refuse with a clear TypeError or ValueError. It must not crash,
raise another type, return something silently different, or write outside the
array it was given; a function that works in place changes exactly the view's
elements, as it would change a contiguous copy.

To cover a new compiled function, add one `Entry` to `ENTRIES` (or one
`ValueEntry` to `VALUE_ENTRIES` when it takes no array): its name, a call that
receives the array arguments by name and fixes the rest, the valid arrays, and
the argument it writes into, if any. Where the interface leaves an order open,
names an error of another type for some input, or defines the result as a
library's own, say so with `canon`, `documented` or `library`.

The functions without arrays are called with bad values of their arguments and
must return or refuse with a clear TypeError or ValueError (OverflowError for
ints too large to hold). Faults found earlier have rows of their own at the end.
"""

import dataclasses
import threading
import warnings
from typing import Any, Callable, Dict, Optional

import numpy as np
import pandas as pd
import pytest

import lightgbm as lgb

import nimbrel.core.array_ops as ao
import nimbrel.core.coreset.cluster_coreset as cc
from nimbrel.configuration import NimbrelConfiguration, _parse_dict, _parse_file
from nimbrel.core.coreset.cluster_coreset import CoresetKMeans
from nimbrel.core.estimator import SensitivityEstimatorLightweight
from nimbrel.core.training.refinement import lgb as lgb_refinement
from nimbrel.core.training.refinement.sklearn import refine_tree
from nimbrel.data.databricks import connection as dbc

from ._layouts import ARRAY_LAYOUTS, assert_clear_error, assert_same, names_argument


@dataclasses.dataclass
class Entry:
    name: str
    call: Callable[..., Any]                    # call(**arrays) -> a comparable result
    arrays: Dict[str, np.ndarray]               # argument -> valid C-contiguous values
    in_place: Optional[str] = None              # the argument the function writes into
    # Result -> a form independent of what the interface leaves arbitrary.
    canon: Callable[[Any], Any] = lambda result: result
    # "argument-layout" -> exception type the interface itself names for that input.
    documented: Dict[str, type] = dataclasses.field(default_factory=dict)
    # For a function whose result is defined as a library's own, that library call:
    # the function must then return what it returns, or raise what it raises, for
    # the very same input.
    library: Optional[Callable[..., Any]] = None


def _quiet(f, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f(*args, **kwargs)


def _seeded(f, *args, **kwargs):
    """The practical and offline seeding draws from numpy's global generator."""
    np.random.seed(0)
    return _quiet(f, *args, **kwargs)


def _by_first_appearance(result):
    """Distinct rows ordered by first appearance (their key order differs with the
    bytes of a row, e.g. between byte orders)."""
    uniq, idx, inv, counts = result
    idx = np.asarray(idx)
    order = np.argsort(idx, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    return np.asarray(uniq)[order], idx[order], rank[np.asarray(inv)], np.asarray(counts)[order]


# ---------------------------------------------------------------------------
# Valid inputs
# ---------------------------------------------------------------------------

ELEMENT = np.array([0, 4, 5, 8, 10, 30, 45, 46])
TEST_ELEMENTS = np.array([5, 10, 46, 3])
ROWS = np.array([[1, 2], [3, 4], [1, 2], [5, 6]])
ROW_KEYS = np.array([7, 3, 7, 3])        # rows 1 and 3 share a key: the byte check must split them
VALUES_1D = np.array([3, 1, 3, 2, 1])
MATRIX = np.array([[1.5, 2.0], [3.0, -4.0], [0.5, 6.0]])
SCORES = np.array([0.5, 0.0, np.nan, np.inf, 2.0, 1.0, 0.0, 3.0])
WITH_MISSING = np.array([1.0, np.nan, np.inf, -np.inf, 2.0, 0.5])

_rng = np.random.default_rng(5)
X = _rng.integers(0, 20, size=(24, 3)).astype(np.float64)   # 20 rows or more: the full formula
W = _rng.integers(1, 5, size=24).astype(np.float64)
MU = np.average(X, axis=0, weights=W)
DI_SUM = ((W[:, None] * (X - MU)) ** 2).sum(axis=0)
CENTRES = X[:3].copy()
CENTER_IDXS = np.array([4, 2, 9, 1, 7])


def _practical_coreset():
    return _seeded(CoresetKMeans(algorithm="practical", k=3, random_state=0).compute_sensitivities,
                   X, w=W)


_fitted = _practical_coreset()
CLUSTERS = {"center_idxs_": _fitted.center_idxs_, "cluster_sizes_": _fitted.cluster_sizes_,
            "pred_idxs_": _fitted.pred_idxs_}
CLUSTER_ATTRS = tuple(CLUSTERS)


def _kmeans_build(algorithm):
    def call(X, w):
        coreset = CoresetKMeans(algorithm=algorithm, k=3, random_state=0)
        return _seeded(coreset.build, X, w=w, coreset_size=10)
    return call


def _kmeans_compute(algorithm, **options):
    def call(X, w):
        coreset = CoresetKMeans(algorithm=algorithm, random_state=0, **options)
        _seeded(coreset.compute_sensitivities, X, w=w)
        return (coreset.sensitivities, coreset.estimation_params_,
                *(getattr(coreset, name) for name in CLUSTER_ATTRS))
    return call


def _with_clusters(**clusters):
    coreset = _practical_coreset()
    for name, value in clusters.items():
        setattr(coreset, name, value)
    return coreset


def _kmeans_sample(**clusters):
    return _quiet(_with_clusters(**clusters).sample, coreset_size=8, random_state=0)


def _kmeans_to_dict(**clusters):
    state = _with_clusters(**clusters).to_dict()
    return tuple(state[name] for name in CLUSTER_ATTRS)


def _kmeans_set_state(**clusters):
    coreset = CoresetKMeans(algorithm="practical", random_state=0)
    coreset.set_state(dict(clusters))
    return tuple(getattr(coreset, name) for name in CLUSTER_ATTRS)


# The interface names the missing-attribute error for a list or frame given to
# the row hashing, which needs every row's bytes; a sparse matrix's rows have none
# either.
_ROWS_NEED_BYTES = {"a-list": AttributeError, "a-pandas": AttributeError,
                    "a-sparse": AttributeError}
# The stored cluster arrays are turned into lists with the array's own tolist.
_ARRAYS_TO_LIST = {f"{name}-{layout}": AttributeError
                   for name in CLUSTER_ATTRS for layout in ("list", "sparse")}

def _estimator(mu=MU, di_sum=float(DI_SUM.sum())):
    return SensitivityEstimatorLightweight(mu, di_sum, float(W.sum()), {})


def _estimate(X, w, mu):
    return _estimator(mu).estimate(X, w=w)


def _estimate_per_feature(X, w, di_sum):
    return _estimator(di_sum=di_sum).estimate(X, w=w)


def _sampling_table(sensitivities):
    return SensitivityEstimatorLightweight.from_sensitivities(
        MU, 1.0, 2.0, sensitivities, percent=20).sampling_ratios


SENSITIVITIES = cc.sensitivity_lightweight(X, W)

# Boosters are rebuilt from text for every call, so each call refines the same model.
_LGB_PARAMS = {"verbose": -1, "num_leaves": 4, "min_data_in_leaf": 2, "learning_rate": 0.1,
               "reg_lambda": 0.0, "reg_alpha": 0.0, "boost_from_average": False,
               "deterministic": True, "num_threads": 1}
Y_REG = X[:, 0] * 2 - X[:, 1]
Y_CLASS = (Y_REG > np.median(Y_REG)).astype(np.int64)
_BOOSTER_TEXT = {
    name: lgb.train({**_LGB_PARAMS, **extra}, lgb.Dataset(X, target), num_boost_round=2)
    .model_to_string()
    for name, target, extra in (("regression", Y_REG, {}),
                                ("binary", Y_CLASS, {"objective": "binary"}))}


def _booster(kind):
    booster = lgb.Booster(model_str=_BOOSTER_TEXT[kind])
    booster.params = dict(_LGB_PARAMS)
    return booster


def _leaves(booster):
    trees = booster.dump_model()["tree_info"]
    return np.array([booster.get_leaf_output(t, leaf) for t, tree in enumerate(trees)
                     for leaf in range(tree["num_leaves"])])


def _refine_lgb(kind, function):
    def call(X, y, weights):
        booster = _booster(kind)
        function(booster, X, y, weights=weights)
        return _leaves(booster)
    return call


_TREE = __import__("sklearn.tree", fromlist=["DecisionTreeRegressor"]).DecisionTreeRegressor(
    max_depth=2, random_state=0).fit(X, Y_REG)


# LightGBM's own errors for rows it cannot predict, passed on unchanged.
_LGB_PREDICT_ERRORS = {"X-no_rows": ZeroDivisionError, "X-no_columns": lgb.basic.LightGBMError}


def _refine_tree(X, y, weights):
    import copy
    return refine_tree(copy.deepcopy(_TREE), X, y, weights=weights).tree_.value.copy()


ENTRIES = [
    Entry("estimator_estimate", _estimate, {"X": X, "w": W, "mu": MU}),
    Entry("estimator_estimate_per_feature", _estimate_per_feature,
          {"X": X, "w": W, "di_sum": DI_SUM}),
    Entry("estimator_sampling_table", _sampling_table, {"sensitivities": SENSITIVITIES}),
    Entry("refine_iteration", _refine_lgb("regression", lgb_refinement.refine_iteration),
          {"X": X, "y": Y_REG, "weights": W}, documented=_LGB_PREDICT_ERRORS),
    Entry("refine_iteration_clf", _refine_lgb("binary", lgb_refinement.refine_iteration_clf),
          {"X": X, "y": Y_CLASS, "weights": W}, documented=_LGB_PREDICT_ERRORS),
    Entry("refine_tree", _refine_tree, {"X": X, "y": Y_REG, "weights": W}),
    # array_ops
    Entry("pd_factorize", lambda a: ao.pd_factorize(a), {"a": WITH_MISSING},
          library=lambda a: pd.factorize(a, True, use_na_sentinel=False)),
    Entry("np_hstack", lambda a, b: ao.np_hstack([a, b]), {"a": MATRIX, "b": np.ones((3, 1))},
          library=lambda a, b: np.hstack([a, b])),
    Entry("np_concatenate", lambda a, b: ao.np_concatenate([a, b]),
          {"a": MATRIX, "b": np.ones((3, 1))},
          library=lambda a, b: np.concatenate([a, b], axis=None)),
    Entry("unique", lambda X: ao.unique(X, True, True, True), {"X": VALUES_1D}),
    Entry("unique_1d_pd", lambda a: ao.unique_1d_pd(a, True, True, True), {"a": VALUES_1D}),
    Entry("unique_2d_hash", lambda a: ao.unique_2d_hash(a, True, True, True), {"a": ROWS},
          canon=_by_first_appearance, documented=_ROWS_NEED_BYTES),
    Entry("unique_rows_by_key", lambda a, keys: ao._unique_rows_by_key(a, keys, True, True, True),
          {"a": ROWS, "keys": ROW_KEYS}),
    Entry("argisin", lambda element, test_elements: ao.argisin(element, test_elements),
          {"element": ELEMENT, "test_elements": TEST_ELEMENTS}),
    Entry("argisin_float", lambda element, test_elements: ao.argisin(element, test_elements),
          {"element": ELEMENT + 0.5, "test_elements": TEST_ELEMENTS + 0.5}),
    Entry("check_same_length", lambda a, b: ao.check_same_length(a, b),
          {"a": ELEMENT, "b": -ELEMENT}),
    Entry("isin_select",
          lambda a, idxs, test_idxs: ao.isin_select(a, None, idxs=idxs, test_idxs=test_idxs),
          {"a": np.array([10, 20, 30, 40]), "idxs": np.array([5, 6, 7, 8]),
           "test_idxs": np.array([6, 8])}),
    Entry("expand_and_select",
          lambda a, sel_idxs, orig_idxs: ao.expand_and_select(a, None, sel_idxs=sel_idxs,
                                                              orig_idxs=orig_idxs),
          {"a": np.array([10, 20, 30, 40, 50]), "sel_idxs": np.array([3, 7, 6, 3]),
           "orig_idxs": np.array([1, 2, 3, 7, 5])},
          # Without keys the wanted values are positions, and 7 lies past the end.
          documented={"orig_idxs-none": IndexError}),
    Entry("reindex_after_delete",
          lambda idxs, idxs_deleted: ao.reindex_after_delete(idxs, idxs_deleted),
          {"idxs": np.arange(10), "idxs_deleted": np.array([5, 2, 5])}, in_place="idxs"),
    Entry("delete_and_shift", lambda idxs, deleted: ao.delete_and_shift(idxs, deleted),
          {"idxs": np.array([0, 3, 5, 7, 3]), "deleted": np.array([1, 5, 5])}),
    Entry("shift_indexes_down", lambda a, b: ao.shift_indexes(a, b),
          {"a": np.array([0, 3, 5, 7]), "b": np.array([5, 1])}),
    Entry("shift_indexes_up", lambda a, b: ao.shift_indexes(a, b, down=False),
          {"a": np.array([0, 3, 5, 7]), "b": np.array([5, 1])}),
    Entry("setdiff1d", lambda a, b: ao.setdiff1d(a, b),
          {"a": np.array([3, 1, 3, 2]), "b": np.array([2])}),
    Entry("setdiff1d_keep", lambda a, b: ao.setdiff1d(a, b, keep_duplicates=True),
          {"a": np.array([3, 1, 3, 2]), "b": np.array([2])}),
    Entry("intersect1d", lambda a, b: ao.intersect1d(a, b),
          {"a": np.array([3, 1, 3, 2]), "b": np.array([3, 2])}),
    Entry("intersect1d_keep", lambda a, b: ao.intersect1d(a, b, keep_duplicates=True),
          {"a": np.array([3, 1, 3, 2]), "b": np.array([3, 2])}),
    Entry("group_by_label", lambda a, labels: ao.group_by_label(a, labels, True),
          {"a": np.array([10, 20, 30, 40]), "labels": np.array([2, 1, 2, 3])}),
    Entry("normalize_probs", lambda p: ao.normalize_probs(p), {"p": SCORES}, in_place="p"),
    Entry("to_python_obj", lambda a: ao._to_python_obj({"array": a, "nested": [a, (a,)]}),
          {"a": MATRIX}),
    Entry("filter_missing_and_inf", lambda a: ao.filter_missing_and_inf(a), {"a": WITH_MISSING}),
    # cluster_coreset
    Entry("lightweight_inner_sens",
          lambda X, w, mu: cc._lightweight_inner_sens(X, w, mu, W.sum()),
          {"X": X, "w": W, "mu": MU}),
    Entry("lightweight_inner_sens_per_feature",
          lambda X, w, mu, di_sum: cc._lightweight_inner_sens(X, w, mu, W.sum(), di_sum, True),
          {"X": X, "w": W, "mu": MU, "di_sum": DI_SUM}),
    Entry("sensitivity_lightweight",
          lambda X, w: cc.sensitivity_lightweight(X, w, return_info=True), {"X": X, "w": W}),
    Entry("sensitivity_lightweight_per_feature",
          lambda X, w: cc.sensitivity_lightweight(X, w, per_feature=True, return_info=True),
          {"X": X, "w": W}),
    Entry("estimate_lightweight",
          lambda X, w, mu: cc.estimate_lightweight(X, w, mu, W.sum(), 123.0),
          {"X": X, "w": W, "mu": MU}),
    Entry("adjust_centers_ind",
          lambda centers_ind: _quiet(cc.adjust_centers_ind, centers_ind, 3, 5),
          {"centers_ind": CENTER_IDXS}),
    Entry("sensitivity_practical", lambda X, w: _seeded(cc.sensitivity_practical, X, w, k=3),
          {"X": X, "w": W}),
    Entry("sensitivity_offline", lambda X, w: _seeded(cc.sensitivity_offline, X, w, k=3),
          {"X": X, "w": W}),
    Entry("sq_distances", lambda X, centres: cc._sq_distances(X, centres),
          {"X": X, "centres": CENTRES}),
    Entry("seeding_step", lambda X, w, candidates: _seeding_step(X, w, candidates),
          {"X": X, "w": W, "candidates": np.array([3, 7, 11])}),
    Entry("kmeans_build_lightweight", _kmeans_build("lightweight"), {"X": X, "w": W}),
    Entry("kmeans_build_practical", _kmeans_build("practical"), {"X": X, "w": W}),
    Entry("kmeans_compute_per_feature",
          _kmeans_compute("lightweight_per_feature", enable_estimation=True), {"X": X, "w": W}),
    Entry("kmeans_compute_offline", _kmeans_compute("offline", k=3), {"X": X, "w": W}),
    Entry("kmeans_sample", _kmeans_sample, CLUSTERS),
    Entry("kmeans_to_dict", _kmeans_to_dict, CLUSTERS, documented=_ARRAYS_TO_LIST),
    Entry("kmeans_set_state", _kmeans_set_state, CLUSTERS),
]


def _seeding_step(X, w, candidates):
    # `closest` is the step's output: a fresh one per call, as the seeding makes it.
    closest = np.full(len(W), np.inf)
    best, potentials = cc._seeding_step(X, w, closest, candidates)
    return best, potentials, closest


def _array_rows():
    for entry in ENTRIES:
        for argument, values in entry.arrays.items():
            for layout, make in ARRAY_LAYOUTS.items():
                if make(values) is not None:
                    yield pytest.param(entry, argument, layout,
                                       id=f"{entry.name}-{argument}-{layout}")


def _call(entry, argument, value, function=None):
    # Warnings that numpy, pandas or scipy give about odd inputs (a NaN weight, a
    # sparse comparison) are theirs to give; the table judges results and errors.
    others = {name: values.copy() for name, values in entry.arrays.items() if name != argument}
    return entry.canon(_quiet(function or entry.call, **others, **{argument: value}))


@pytest.mark.parametrize("entry, argument, layout", list(_array_rows()))
def test_array_argument(entry, argument, layout):
    made = ARRAY_LAYOUTS[layout](entry.arrays[argument])
    allowed = (TypeError, ValueError)
    if f"{argument}-{layout}" in entry.documented:
        allowed += (entry.documented[f"{argument}-{layout}"],)

    memory = made.memory
    before = memory.snapshot() if memory is not None else None
    expected = expected_error = None
    has_reference = made.same_as is not None or entry.library is not None
    try:
        if entry.library is not None:
            expected = _call(entry, argument, made.value, entry.library)
        elif made.same_as is not None:
            expected = _call(entry, argument, made.same_as)
    except Exception as exc:  # noqa: BLE001 - judged below, like the odd input's
        expected_error = exc

    try:
        got = _call(entry, argument, made.value)
    except Exception as exc:  # noqa: BLE001 - the point of the table
        if entry.library is not None and expected_error is not None:
            assert type(exc) is type(expected_error), \
                f"raised {type(exc).__name__}: {exc}; the library raises " \
                f"{type(expected_error).__name__}: {expected_error}"
        else:
            assert_clear_error(exc, allowed)
        if memory is not None:
            assert memory.raw() == memory.raw(before), "a refused call changed its input"
        return

    if expected_error is not None:
        pytest.fail(f"the reference raises {type(expected_error).__name__}: "
                    f"{expected_error}, but this input returns {got!r}")
    if has_reference:
        assert_same(got, expected)
    if memory is None:
        return
    if entry.in_place == argument:
        # Exactly the view's elements change, to what a contiguous copy became.
        assert_same(made.value, made.same_as, "the array changed in place")
        around = memory.snapshot()
        memory.locate(around)[...] = made.same_as
        assert memory.raw() == memory.raw(around), "memory around the view changed"
    else:
        assert memory.raw() == memory.raw(before), "the input array was changed"


# ---------------------------------------------------------------------------
# Functions without array arguments: bad values
# ---------------------------------------------------------------------------

BAD_VALUES = {
    "none": None,
    "float": 1.5,
    "nan": float("nan"),
    "huge_int": 2**64 + 1,
    "giant_int": 10**400,
    "unicode": "ünïcødé ☃ 数据",
    "surrogate": "\udcff",
    "nul": "a\x00b",
    "bytes": b"bytes",
    "list": [1, "a"],
    "dict": {"a": 1},
    "object": object(),
}
_UNHASHABLE = ("list", "dict")


@dataclasses.dataclass
class ValueEntry:
    name: str
    call: Callable[[Any], Any]
    skip: tuple = ()          # values the call cannot be given (e.g. unhashable keys)


def _config(**params):
    return NimbrelConfiguration(**params)


def _record(**fields):
    values = dict(catalog="c", schema="s", http_path="/p", api_key="k",
                  workspace_url="example.invalid")
    values.update(fields)
    return dbc.DatabricksConnection(**values)


VALUE_ENTRIES = [
    ValueEntry("check_random_state", lambda v: ao.check_random_state(v)),
    ValueEntry("parse_file", lambda v: _parse_file(v)),
    ValueEntry("parse_dict", lambda v: _parse_dict(v)),
    ValueEntry("parse_dict_section", lambda v: _parse_dict({"aws": v})),
    ValueEntry("configuration_path", lambda v: NimbrelConfiguration(config_file_path=v)),
    ValueEntry("configuration_dict", lambda v: NimbrelConfiguration(config_dict=v)),
    ValueEntry("configuration_dict_name",
               lambda v: NimbrelConfiguration(config_dict={"aws": {v: 1}}), skip=_UNHASHABLE),
    ValueEntry("add_params_path", lambda v: _config().add_params(v)),
    ValueEntry("get_param_name", lambda v: _config(x=1).get_param(v)),
    ValueEntry("get_param_section", lambda v: _config(x=1).get_param("x", v)),
    ValueEntry("get_param_str", lambda v: _config(x=v).get_param_str("x")),
    ValueEntry("get_param_bool", lambda v: _config(x=v).get_param_bool("x")),
    ValueEntry("get_param_int", lambda v: _config(x=v).get_param_int("x")),
    ValueEntry("get_param_float", lambda v: _config(x=v).get_param_float("x")),
    ValueEntry("get_param_float_default", lambda v: _config().get_param_float("absent", None, v)),
    ValueEntry("save_to_file_path", lambda v: _config(x=1).save_to_file(v)),
    ValueEntry("save_to_file_value", lambda v: _config(x=v).save_to_file("saved.config")),
    ValueEntry("save_to_file_name",
               lambda v: _config(config_dict={"aws": {v: 1}}).save_to_file("saved.config"),
               skip=_UNHASHABLE),
    ValueEntry("update_section", lambda v: _config().update_create_config_file(v, "name", "x")),
    ValueEntry("update_name", lambda v: _config().update_create_config_file("aws", v, "x")),
    ValueEntry("update_value", lambda v: _config().update_create_config_file("aws", "name", v)),
    ValueEntry("update_by_name_path",
               lambda v: NimbrelConfiguration._update_create_config_file_by_name(
                   v, "aws", "n", "x")),
    ValueEntry("from_configuration", lambda v: dbc._from_configuration(v)),
    *(ValueEntry(f"connection_{field}", lambda v, field=field: _record(**{field: v}))
      for field in ("catalog", "schema", "http_path", "api_key", "workspace_url")),
    # Only the call: entering the returned scope would open a connection.
    ValueEntry("get_connection", lambda v: _record().get_connection(v)),
    ValueEntry("estimator_adjust_threshold", lambda v: _estimator().__class__(
        MU, 1.0, 1.0, {}, adjust_threshold=v)),
    # A dictionary without "mu" is refused with the KeyError for that key.
    ValueEntry("estimator_from_dict", lambda v: SensitivityEstimatorLightweight.from_dict(v),
               skip=("dict",)),
    ValueEntry("estimator_from_dict_mu", lambda v: SensitivityEstimatorLightweight.from_dict(
        {"mu": v, "di_sum": 1.0, "w_sum": 1.0, "sampling_ratios": {}}).estimate(X)),
    ValueEntry("estimator_percent", lambda v: SensitivityEstimatorLightweight.from_sensitivities(
        MU, 1.0, 2.0, SENSITIVITIES, percent=v)),
    *(ValueEntry(f"lgb_set_leaf_output_{name}",
                 lambda v, name=name: lgb_refinement.lgb_set_leaf_output(
                     _booster("regression"), **{"tree_id": 0, "leaf_id": 0, "value": 1.0,
                                                name: v}))
      for name in ("tree_id", "leaf_id", "value")),
    ValueEntry("refine_iteration_current_iteration",
               lambda v: lgb_refinement.refine_iteration(_booster("regression"), X, Y_REG,
                                                         current_iteration=v)),
    ValueEntry("refinement_callback_steps",
               lambda v: lgb_refinement.RefinementCallbackLGB(X, Y_REG, n_refinement_steps=v)(
                   type("Env", (), {"model": _booster("regression"), "iteration": 0})())),
]


def _value_rows():
    for entry in VALUE_ENTRIES:
        for name, value in BAD_VALUES.items():
            if name not in entry.skip:
                yield pytest.param(entry, name, id=f"{entry.name}-{name}")


@pytest.mark.parametrize("entry, value_name", list(_value_rows()))
def test_bad_value(entry, value_name, isolated_process):
    # Huge ints may be refused as too large, the interpreter's own way.
    allowed = (TypeError, ValueError, OverflowError) if value_name.endswith("_int") \
        else (TypeError, ValueError)
    try:
        entry.call(BAD_VALUES[value_name])
    except Exception as exc:  # noqa: BLE001 - the point of the table
        assert_clear_error(exc, allowed)


# ---------------------------------------------------------------------------
# Faults found before, kept as rows of their own
# ---------------------------------------------------------------------------

def _keys_near_limits():
    """Keys, some of them wanted, and wanted values that are no key (near the keys, so
    that the span of all values stays that of the keys)."""
    near_2_62 = np.arange(2**62, 2**62 + 512, dtype=np.int64)
    top = np.array([0, 3, 2**63 - 600, 2**63 - 1, 17], dtype=np.int64)
    full = np.array([-2**63, -2**63 + 1, -1, 0, 2**63 - 2, 2**63 - 1], dtype=np.int64)
    return [
        pytest.param(near_2_62, near_2_62[::-3], [2**62 + 600, 2**62 - 1], id="near_2_62"),
        pytest.param(top, top[[3, 2, 0]], [2**63 - 2], id="span_near_2_63"),
        pytest.param(full, full[[5, 0, 3]], [-2**63 + 2], id="span_full_int64"),
    ]


@pytest.mark.parametrize("keys, wanted, absent", _keys_near_limits())
@pytest.mark.parametrize("invert", [False, True])
def test_argisin_keys_near_int64_limits(keys, wanted, absent, invert):
    for test in (wanted, np.concatenate([wanted, absent])):
        np.testing.assert_array_equal(ao.argisin(keys, test, invert=invert),
                                      np.argwhere(np.isin(keys, test, invert=invert)).ravel())


@pytest.mark.parametrize("keys, wanted, absent", _keys_near_limits())
def test_expand_and_select_keys_near_int64_limits(keys, wanted, absent):
    if keys.min() < 0:
        pytest.skip("keys are non-negative for expand_and_select")
    rows = np.arange(keys.size) * 10
    row_of = {int(k): r for k, r in zip(keys, rows)}
    sel = np.concatenate([wanted, wanted[:1], absent])      # absent keys are dropped
    expected = [row_of[int(k)] for k in sel if int(k) in row_of]
    # Repeated: a write past the end of a buffer shows once the heap is reused.
    for _ in range(20):
        (got,) = ao.expand_and_select(rows, sel_idxs=sel, orig_idxs=keys)
        np.testing.assert_array_equal(got, expected)


def test_argisin_while_another_thread_rewrites_test_elements():
    # Results may vary while the values change under the call; it must not crash
    # or return positions outside `element`.
    rng = np.random.default_rng(0)
    element = rng.integers(0, 1 << 20, 200_000)
    test = np.unique(rng.integers(0, 1 << 20, 100_000))
    spans = [test.copy(), test.copy() * (1 << 40), -test.copy(), test.copy() % 7]
    stop = threading.Event()

    def rewrite():
        i = 0
        while not stop.is_set():
            test[:] = spans[i % len(spans)]
            i += 1

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        for i in range(300):
            out = ao.argisin(element, test, assume_unique=bool(i % 2))
            assert out.ndim == 1
            assert out.size == 0 or (0 <= out.min() and out.max() < element.size)
    finally:
        stop.set()
        writer.join()


def _self_referencing_list():
    a = [1]
    a.append(a)
    return a


def _deeply_nested_list(depth=5000):
    a = [np.int64(1)]
    for _ in range(depth):
        a = [a]
    return a


@pytest.mark.parametrize("make", [_self_referencing_list, _deeply_nested_list],
                         ids=["self_referencing", "nested_5000"])
def test_to_python_obj_recursion(make):
    with pytest.raises(RecursionError):
        ao._to_python_obj(make())


def test_normalize_probs_of_values_whose_sum_overflows():
    np.testing.assert_allclose(ao.normalize_probs([1e308, 1e308]), [0.5, 0.5])


def test_shift_indexes_up_past_the_largest_int64():
    with pytest.raises((OverflowError, ValueError)):
        ao.shift_indexes([2**63 - 1], [0], down=False)


@pytest.mark.parametrize("function", [cc.sensitivity_practical, cc.sensitivity_offline],
                         ids=["practical", "offline"])
def test_k_beyond_int64_names_k(function):
    # More centres than rows: the seeding's own refusal, which names the
    # number of centres asked for.
    with pytest.raises((TypeError, ValueError, OverflowError)) as err:
        function(X, k=2**63)
    assert_clear_error(err.value, (TypeError, ValueError, OverflowError))
    assert str(2**63) in str(err.value) and "n_clusters" in str(err.value), str(err.value)


@pytest.mark.parametrize("function", [cc.sensitivity_practical, cc.sensitivity_offline],
                         ids=["practical", "offline"])
def test_distances_that_overflow_are_refused(function):
    with pytest.raises(ValueError):
        _seeded(function, X * 1e300, k=3)


_LIST_X = X.tolist()


@pytest.mark.parametrize("call, value, names", [
    # The argument, or the type that numpy or pandas would name in their own error.
    pytest.param(ao.filter_missing_and_inf, None, ("a", "NoneType"),
                 id="filter_missing_and_inf-none"),
    pytest.param(ao.unique_2d_hash, pd.DataFrame(ROWS), ("a", "DataFrame"),
                 id="unique_2d_hash-frame"),
    *(pytest.param(f, value, ("X",), id=f"{f.__name__}-{name}")
      for f in (cc.sensitivity_lightweight, cc.sensitivity_practical, cc.sensitivity_offline)
      for name, value in (("list", _LIST_X), ("none", None))),
])
def test_refusal_names_the_argument(call, value, names):
    """Where the interface names an error for the input, that error; else the input
    works like its array, or is refused with a text that names the argument."""
    documented = {ao.unique_2d_hash: AttributeError}.get(call)
    try:
        got = _seeded(call, value)
    except Exception as exc:  # noqa: BLE001 - judged below
        if documented is not None and isinstance(exc, documented):
            return
        assert_clear_error(exc)
        assert names_argument(exc, *names), f"{type(exc).__name__}: {exc}"
        return
    assert_same(got, _seeded(call, np.asarray(value)))
