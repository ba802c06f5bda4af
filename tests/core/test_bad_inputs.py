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
ints too large for a float or a file descriptor, as Python's own conversions
refuse them). Every integer argument is also given the ints just past the
64-bit range and the last inside it: it takes them or refuses them with a
ValueError naming it. Faults found earlier have rows of their own at the end.
"""

import atexit
import copy
import dataclasses
import importlib
import inspect
import os
import pathlib
import shutil
import tempfile
import threading
import types
import warnings
from typing import Any, Callable, Dict, Optional
from unittest import mock

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from sklearn.base import BaseEstimator
from sklearn.cluster import KMeans
from sklearn.metrics import davies_bouldin_score
from sklearn.utils import check_array as sk_check_array
from sklearn.utils.validation import _check_n_features as sk_check_n_features

import nimbrel.core.array_ops as ao
import nimbrel.core.coreset.analytics_coreset as ac
import nimbrel.core.coreset.cluster_coreset as cc
import nimbrel.core.coreset.dtree_coreset as dtc
import nimbrel.core.coreset.logit_coreset as lc
import nimbrel.core.coreset.mixture_coreset as mc
import nimbrel.core.coreset.pca_coreset as pc
import nimbrel.core.coreset.regression_coreset as rc
import nimbrel.core.coreset.uniform_coreset as uc
import nimbrel.services.coreset_tree as named_trees
from nimbrel.configuration import NimbrelConfiguration, _parse_dict, _parse_file
from nimbrel.core.coreset.analytics_coreset import CoresetAnalytics
from nimbrel.core.coreset.cluster_coreset import CoresetKMeans
from nimbrel.core.coreset.logit_coreset import CoresetLG, CoresetLGBinary
from nimbrel.core.coreset.mixture_coreset import CoresetGMM
from nimbrel.core.coreset.pca_coreset import CoresetPCA
from nimbrel.core.coreset.regression_coreset import CoresetReg
from nimbrel.core.coreset.uniform_coreset import (
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
)
from nimbrel.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified
from nimbrel.core.sklearn_extra import validation as val
from nimbrel.core.sklearn_extra import whist
from nimbrel.core.sklearn_extra.label_encoding import WeightedArrayEncoder
from nimbrel.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w
from nimbrel.core.sklearn_extra.wsvd import WSVD
from nimbrel.core.training.refinement import lgb as lgb_refinement
from nimbrel.core.training.refinement.sklearn import refine_tree
from nimbrel.data import csv_scan, hdf5, sql
from nimbrel.data.common import DataParams, Dataset
from nimbrel.data.databricks import connection as dbc
from nimbrel.data.storage.disk_store import StorageLocal
from nimbrel.services._service_foundation import CoresetServiceBase
from nimbrel.services.coreset import algs
from nimbrel.services.coreset_tree import CoresetTreeServiceLG
from nimbrel.services.coreset_tree import _mixin as tree_mixin

from ._layouts import ARRAY_LAYOUTS, assert_clear_error, assert_same, names_argument
from ._services import ConsumingService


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
CSR_PTR = np.array([0, 2, 4, 6])
CSR_COLUMNS = np.array([0, 1, 0, 3, 0, 1], dtype=np.int32)
CSR_VALUES = np.array([1.5, 1.0, 3.0, 1.0, 0.5, 1.0])
# Its one-hot block (columns 1 to 3) taken apart: each column's category, and
# the residual's columns (the number column; with the intercept's column
# after them, that one left out too, the block holding every row).
CSR_CATEGORY = np.array([-1, 0, 1, 2])
CSR_PLACE = np.array([0, -1, -1, -1])
CSR_CATEGORY_ONES = np.array([-1, 0, 1, 2, -1])
CSR_PLACE_ONES = np.array([0, -1, -1, -1, -1])
SCORES = np.array([0.5, 0.0, np.nan, np.inf, 2.0, 1.0, 0.0, 3.0])
WITH_MISSING = np.array([1.0, np.nan, np.inf, -np.inf, 2.0, 0.5])
BIMODAL = np.r_[np.linspace(-1.0, 1.0, 20), np.linspace(7.0, 9.0, 20)]

_rng = np.random.default_rng(5)
X = _rng.integers(0, 20, size=(24, 3)).astype(np.float64)   # 20 rows or more: the full formula
W = _rng.integers(1, 5, size=24).astype(np.float64)
MU = np.average(X, axis=0, weights=W)
DI_SUM = ((W[:, None] * (X - MU)) ** 2).sum(axis=0)
DI_TOTAL = float(DI_SUM.sum())
CENTRES = X[:3].copy()
CENTER_IDXS = np.array([4, 2, 9, 1, 7])
Y = X @ np.array([1.0, -2.0, 0.5]) + np.arange(24.0) % 5   # not an exact fit: both shares count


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


def _regression_build(algorithm, **options):
    def call(X, y, w):
        coreset = CoresetReg(algorithm=algorithm, random_state=0, dtype="float64", **options)
        return coreset.build(X, y, w, coreset_size=10)
    return call


def _small_build(cls, **options):
    def call(X, w, y=None):
        return cls(random_state=0, **options).build(X, y, w, coreset_size=10)
    return call


LABELS = np.arange(24) % 3


def _heaviest_first(result):
    """Entries of equal weight in ascending index order (their order is left open)."""
    idx, weights = np.asarray(result[0]), np.asarray(result[1])
    order = np.lexsort((idx, -weights))
    return idx[order], weights[order]


def _analytics_from_state(idxs, weights):
    return CoresetAnalytics().build(X, new_state={"idxs": idxs, "weights": weights},
                                    coreset_size=3)


def _kmeans_sample(**clusters):
    return _quiet(_with_clusters(**clusters).sample, coreset_size=8, random_state=0)


def _kmeans_to_dict(**clusters):
    state = _with_clusters(**clusters).to_dict()
    return tuple(state[name] for name in CLUSTER_ATTRS)


def _kmeans_set_state(**clusters):
    coreset = CoresetKMeans(algorithm="practical", random_state=0)
    coreset.set_state(dict(clusters))
    return tuple(getattr(coreset, name) for name in CLUSTER_ATTRS)


# Classification rows: three classes, whole-number features and weights (so the
# int64 layout applies too).
# A number and a one-hot column of 20 categories (wide enough for the
# least-squares scores to take it through its structure; a sparse layout
# keeps it sparse), and a target.
RX = np.hstack([np.arange(40.0)[:, None] % 7, np.eye(20)[np.arange(40) * 7 % 20]])
RY = RX[:, 0] * 0.5 + np.arange(40.0) % 3
LX = _rng.integers(-5, 6, size=(30, 3)).astype(np.float64)
LY = np.repeat([0, 1, 2], 10)
LW = _rng.integers(1, 4, size=30).astype(np.float64)
LB = np.tile([0, 1], 15)
BASIS = np.linalg.svd(np.hstack([LX[:10], np.ones((10, 1))]), full_matrices=False)[0]
LSTATE = lc.sensitivity_unified(LX, LY, LW, return_info=True)[1]
# Rows of a one-hot column of 16 codes and a number: their state (of sparse
# rows) is held by the categories.
LWIDE = np.hstack([np.eye(16)[np.arange(30) % 16], LX[:, :1]])
LWIDE_STATE = lc.sensitivity_unified(scipy.sparse.csr_matrix(LWIDE), LY, LW, return_info=True)[1]
D0 = LSTATE[0]["D"]
D1 = LSTATE[1]["D"]


def _union(D0, D1):
    states = [{0: {"D": D0, "D_inv": None, "n_components": 4, "w_sum": 3.0}},
              {0: {"D": D1, "D_inv": None, "n_components": 4, "w_sum": 2.0}}]
    return lc.union_unified(states)


def _lg_build(algorithm, **options):
    def call(X, y, w):
        coreset = CoresetLG(algorithm=algorithm, random_state=0, **options)
        indices, weights = coreset.build(X, y, w, coreset_size=12)
        return indices, weights, coreset.sensitivities, coreset.estimation_params_
    return call


def _lg_binary_build(algorithm, **options):
    def call(X, y, w):
        coreset = CoresetLGBinary(algorithm, random_state=0, dtype="float64", **options)
        return _seeded(coreset.build, X, y, w, coreset_size=12)
    return call


def _lg_estimate(X, y, w):
    coreset = CoresetLG(enable_estimation=True, reg_lambda=2.0)
    coreset.estimation_params_ = LSTATE
    coreset._estimation_algorithm_used = "unified"
    return coreset.sensitivity(X, y, w, estimate=True)


# The interface names the missing-attribute error for a list or frame given to
# the row hashing, which needs every row's bytes; a sparse matrix's rows have none
# either.
_ROWS_NEED_BYTES = {"a-list": AttributeError, "a-pandas": AttributeError,
                    "a-sparse": AttributeError}
# The stored cluster arrays are turned into lists with the array's own tolist.
_ARRAYS_TO_LIST = {f"{name}-{layout}": AttributeError
                   for name in CLUSTER_ATTRS for layout in ("list", "sparse")}


def _subspace(model):
    """The projector onto the rows of `model`: singular vectors have no fixed sign."""
    model = np.asarray(model)
    return model.T @ model


_WSVD_FITTED = WSVD(k=2).fit(X, sample_weight=W)


class _SampledByRows:
    """A clustering coreset that samples every other row and clusters by row sums."""

    def __init__(self, n_clusters=3):
        self.n_clusters = n_clusters

    def fit(self, X):
        self.idxs = np.arange(0, len(X), 2)
        self.weights = np.linspace(1.0, 2.0, len(self.idxs))

    def predict(self, rows):
        return np.asarray(rows).sum(axis=1).astype(np.int64) % self.n_clusters


_KMEANS = _quiet(KMeans(n_clusters=3, n_init=1, random_state=0).fit, X)
CLUSTER_LABELS = np.arange(24) % 3


def _cluster_labels(X, w, k=None):
    """The labelling heuristic's whole run on a fixed seed: (number of clusters, labels)."""
    h = dtc.ClusterClassLabelingHeuristic(X, w, dtc.ClusterScorer("silhouette"), 12, 0)
    h.prepare_km_coreset()
    if k is None:
        h.approximate_optimal_k()
        k = h.optimal_k
    h.produce_k_cluster_labels(k)
    return k, h.cluster_labels


def _label_cells():
    cells = np.empty((5, 2), dtype=object)
    cells[:, 0] = [[1, 2], [2], [2, 3, 3], [], [1]]
    cells[:, 1] = [["a"], ["b", "a"], ["c"], ["a", "c"], ["b"]]
    return cells


LABEL_CELLS = _label_cells()


def _encode(X, sample_weight):
    encoder = WeightedArrayEncoder(max_categories=2, array_columns=["n", "s"])
    out = encoder.fit_transform(X, sample_weight=sample_weight)
    return encoder.feature_classes_, out, encoder.get_feature_names_out()


def _n_features(check):
    def call(X):
        estimator = BaseEstimator()
        check(estimator, X, reset=True)
        check(estimator, X, reset=False)
        return estimator.n_features_in_
    return call


# What the weighted SVD hands to numpy as it is: no input check of its own, so
# the failures of the weighting helper and of the decomposition reach the caller
# unchanged (a list has no shape to weight by, a sparse matrix no dense SVD).
_WSVD_AS_GIVEN = {"X-list": AttributeError, "X-none": AttributeError, "X-zero_d": IndexError,
                  "X-sparse": np.linalg.LinAlgError}
# A label the estimation state does not hold is a KeyError naming it.
_UNKNOWN_LABEL = {"y-string": KeyError, "y-nan_inf": KeyError}


def _estimator(mu=MU, di_sum=DI_TOTAL):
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


def _dtr_partition_build(X, y, w):
    # CoresetDTR refuses the partition flavour's name at construction; an
    # instance switched to it afterwards computes and samples with it.
    coreset = dtc.CoresetDTR(random_state=0, partition_tree_max_leaf_nodes=4)
    coreset._algorithm = "dtr_method_3"
    return coreset.build(X, y, w, coreset_size=10)


def _refine_tree(X, y, weights):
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
    Entry("take_rows",
          lambda M, index, scale, out: ao.take_rows(M, index, out, 4, scale=scale, intercept=1.5),
          {"M": MATRIX, "index": np.array([2, 0, 2]), "scale": np.array([2.0, 0.5, -1.0]),
           "out": np.zeros(12)}, in_place="out",
          # Rows 2 and 0 of a matrix without rows: row numbers outside it.
          documented={"M-no_rows": IndexError}),
    Entry("centre_rows",
          lambda M, out, mean, root: ao.centre_rows(M, out, 4, mean, single=True, inv_scale=0.5,
                                                    root=root, intercept=1.5),
          {"M": MATRIX, "out": np.zeros(12), "mean": np.array([0.5, -1.0]),
           "root": np.array([2.0, 0.5, 1.0])}, in_place="out"),
    Entry("centre_rows_own_mean",
          lambda M, out, root: ao.centre_rows_own_mean(M, out, 3, single=True, inv_scale=0.5,
                                                       root=root),
          {"M": MATRIX, "out": np.zeros(9), "root": np.array([2.0, 0.5, 1.0])}, in_place="out"),
    Entry("gram_update", lambda rows, gram: ao.gram_update(rows, 3, 2, 2, gram),
          {"rows": MATRIX.reshape(-1).copy(), "gram": np.zeros(4)}, in_place="gram"),
    Entry("triangular_product",
          lambda out, factor: ao.triangular_product(out, 3, 2, 2, factor),
          {"out": MATRIX.reshape(-1).copy(), "factor": np.array([2.0, 0.0, -1.0, 3.0])},
          in_place="out"),
    # A CSR matrix of a number column and a one-hot block of three categories
    # (one of them absent), whose structure is taken from two categories on.
    Entry("csr_indicator_columns",
          lambda indptr, indices, data: ao.csr_indicator_columns(indptr, indices, data, 4),
          {"indptr": CSR_PTR, "indices": CSR_COLUMNS, "data": CSR_VALUES}),
    Entry("csr_indicator_columns_rows",
          lambda rows: ao.csr_indicator_columns(CSR_PTR, CSR_COLUMNS, CSR_VALUES, 4, rows=rows,
                                                intercept=True),
          {"rows": np.array([2, 0, 1])}),
    Entry("csr_indicator_leverage",
          lambda indptr, indices, data, category, place: ao.csr_indicator_leverage(
              indptr, indices, data, 4, category, place),
          {"indptr": CSR_PTR, "indices": CSR_COLUMNS, "data": CSR_VALUES,
           "category": CSR_CATEGORY, "place": CSR_PLACE}),
    Entry("csr_indicator_leverage_rows",
          lambda rows, root: ao.csr_indicator_leverage(CSR_PTR, CSR_COLUMNS, CSR_VALUES, 4,
                                                       CSR_CATEGORY_ONES, CSR_PLACE_ONES,
                                                       rows=rows, intercept=True, root=root),
          {"rows": np.array([2, 0, 1]), "root": np.array([2.0, 0.5, 1.0])}),
    # The residual by its nonzeros (every share of them taken so).
    Entry("csr_indicator_leverage_sparse",
          lambda indptr, indices, data, rows, root, category, place: ao.csr_indicator_leverage(
              indptr, indices, data, 4, category, place, rows=rows, intercept=True, root=root,
              sparse_share=1),
          {"indptr": CSR_PTR, "indices": CSR_COLUMNS, "data": CSR_VALUES,
           "rows": np.array([2, 0, 1]), "root": np.array([2.0, 0.5, 1.0]),
           "category": CSR_CATEGORY_ONES, "place": CSR_PLACE_ONES}),
    # Each writes two arrays: one entry per array written, the other one made inside.
    Entry("block_moments",
          lambda M, gram, root: ao.block_moments(M, np.zeros(4), 2, gram, single=True,
                                                 inv_scale=0.5, root=root),
          {"M": MATRIX, "gram": np.zeros(4), "root": np.array([2.0, 0.5, 1.0])},
          in_place="gram"),
    Entry("block_moments_out",
          lambda out: ao.block_moments(MATRIX, out, 2, np.zeros(4), single=True, inv_scale=0.5),
          {"out": np.zeros(4)}, in_place="out"),
    Entry("block_scores",
          lambda M, mean, factor, leverage: ao.block_scores(M, np.zeros(4), 2, mean, factor,
                                                            leverage, single=True, inv_scale=0.5),
          {"M": MATRIX, "mean": np.array([0.5, -1.0]), "factor": np.array([2.0, 0.0, -1.0, 3.0]),
           "leverage": np.zeros(3)}, in_place="leverage"),
    Entry("block_scores_out",
          lambda out: ao.block_scores(MATRIX, out, 2, np.array([0.5, -1.0]),
                                      np.array([2.0, 0.0, -1.0, 3.0]), np.zeros(3), single=True),
          {"out": np.zeros(4)}, in_place="out"),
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
    Entry("wsvd_fit", lambda X, w: WSVD(k=2).fit(X, sample_weight=w).model, {"X": X, "w": W},
          canon=_subspace, documented=_WSVD_AS_GIVEN),
    Entry("wsvd_predict_cost", lambda X: (_WSVD_FITTED.predict(X), _WSVD_FITTED.cost(X)),
          {"X": X}, documented=_WSVD_AS_GIVEN),
    Entry("weighted_array_encoder", _encode, {"X": LABEL_CELLS, "sample_weight": W[:5]}),
    Entry("weighted_histogram", lambda X: whist.weighted_histogram(X, _SampledByRows),
          {"X": X}),
    Entry("per_feature_weighted_histograms",
          lambda X: whist.per_feature_weighted_histograms(X, _SampledByRows), {"X": X}),
    # numpy's zeros_like of a sparse matrix is a 0-d array, which has no rows to set.
    Entry("proj", lambda P: whist.proj(P, _KMEANS), {"P": X},
          documented={"P-sparse": IndexError}),
    Entry("check_array", lambda array: val.check_array(array), {"array": MATRIX},
          library=lambda array: sk_check_array(array)),
    Entry("check_n_features", _n_features(val._check_n_features), {"X": MATRIX},
          library=_n_features(sk_check_n_features)),
    Entry("sensitivity_unified", lambda X, y, w: lc.sensitivity_unified(X, y, w),
          {"X": LX, "y": LY, "w": LW}),
    Entry("sensitivity_unified_state",
          lambda X, w: lc.sensitivity_unified(X, LY, w, use_for_svm_unified=True,
                                              return_info=True),
          {"X": LX, "w": LW}),
    Entry("unified_norm_lg", lambda U, w: lc._unified_norm_lg(U, w, 12.0),
          {"U": BASIS, "w": LW[:10]}),
    Entry("union_unified", _union, {"D0": D0, "D1": D1}),
    Entry("estimate_unified", lambda X, y, w: lc.estimate_unified(X, y, LSTATE, w),
          {"X": LX, "y": LY, "w": LW}, documented=_UNKNOWN_LABEL),
    Entry("estimate_unified_one", lambda X: lc.estimate_unified_one(X, 1, LSTATE, 2.0),
          {"X": LX[12]}),
    Entry("estimate_unified_categories",
          lambda X, y, w: lc.estimate_unified(X, y, LWIDE_STATE, w),
          {"X": LWIDE, "y": LY, "w": LW}, documented=_UNKNOWN_LABEL),
    Entry("estimate_unified_one_categories",
          lambda X: lc.estimate_unified_one(X, 1, LWIDE_STATE, 2.0), {"X": LWIDE[12]}),
    Entry("sensitivity_logit",
          lambda X, y, w: _seeded(lc.sensitivity_logit, X, y, w, sketch_size=20, dtype="float64"),
          {"X": LX, "y": LB, "w": LW}),
    Entry("sensitivity_lgqda", lambda X, y, w: lc.sensitivity_lgqda(X, y, w, dtype="float64"),
          {"X": LX, "y": LY, "w": LW}),
    Entry("sensitivity_lg_lightweight", lambda X, w: lc.sensitivity_lg_lightweight(X, None, w),
          {"X": LX, "w": LW}),
    Entry("coreset_lg_build_unified", _lg_build("unified", enable_estimation=True),
          {"X": LX, "y": LY, "w": LW}),
    Entry("coreset_lg_build_qda", _lg_build("qda", dtype="float64"),
          {"X": LX, "y": LY, "w": LW}),
    Entry("coreset_lg_estimate", _lg_estimate, {"X": LX, "y": LY, "w": LW},
          documented=_UNKNOWN_LABEL),
    Entry("coreset_lg_binary_svd", _lg_binary_build("svd", class_weight={1: 2.0}),
          {"X": LX, "y": LB, "w": LW}),
    Entry("coreset_lg_binary_dm", _lg_binary_build("dm"), {"X": LX, "y": LB, "w": LW}),
    Entry("coreset_lg_binary_logit", _lg_binary_build("logit", sketch_size=20),
          {"X": LX, "y": LB, "w": LW}),
    # regression_coreset
    Entry("sensitivity_dm", lambda X, y, w: rc.sensitivity_dm(X, y, w, "float64"),
          {"X": X, "y": Y, "w": W}),
    Entry("sensitivity_lrsvd", lambda X, y, w: rc.sensitivity_lrsvd(X, y, w, dtype="float64"),
          {"X": X, "y": Y, "w": W}),
    Entry("sensitivity_lrsvd_one_hot",
          lambda X, y, w: rc.sensitivity_lrsvd(X, y, w, dtype="float64"),
          {"X": RX, "y": RY, "w": W[:20].repeat(2)}),
    Entry("regression_build_dm", _regression_build("dm"), {"X": X, "y": Y, "w": W}),
    Entry("regression_build_svd", _regression_build("svd", svd_function="woodruff"),
          {"X": X, "y": Y, "w": W}),
    # uniform_coreset
    Entry("sensitivity_uniform", lambda X: uc.sensitivity_uniform(X, dtype="float64"), {"X": X}),
    Entry("sensitivity_kmeans",
          lambda X: uc.sensitivity_kmeans(X, k=3, dtype="float64", random_state=0), {"X": X}),
    Entry("uniform_build", _small_build(CoresetUniform), {"X": X, "w": W}),
    Entry("uniform_build_kmeans", _small_build(CoresetUniform, algorithm="kmeans", k=3),
          {"X": X, "w": W}),
    Entry("uniform_classification_build", _small_build(CoresetUniformClassification),
          {"X": X, "w": W, "y": LABELS}),
    Entry("uniform_regression_build", _small_build(CoresetUniformRegression),
          {"X": X, "w": W, "y": Y}),
    # pca_coreset
    *(Entry(f"sensitivity_pca_{flavour}",
            lambda X, w, flavour=flavour: pc.sensitivity_pca(X, w, svd_function=flavour,
                                                             dtype="float64"),
            {"X": X, "w": W})
      for flavour in ("svd", "super", "group", "woodruff")),
    Entry("pca_build", _small_build(CoresetPCA, dtype="float64"), {"X": X, "w": W}),
    # mixture_coreset
    Entry("sensitivity_gmm", lambda X, w: mc.sensitivity_gmm(X, w, k=3, random_state=0),
          {"X": X, "w": W}),
    Entry("gmm_build", _small_build(CoresetGMM, k=3), {"X": X, "w": W}),
    # analytics_coreset
    Entry("sensitivity_analytics", lambda X: ac.sensitivity_analytics(X), {"X": ROWS},
          canon=_heaviest_first),
    Entry("sensitivity_analytics_weights", lambda X, w: ac.sensitivity_analytics(X, w),
          {"X": X, "w": W}, canon=_heaviest_first),
    Entry("analytics_build", lambda X, w: CoresetAnalytics().build(X, w=w, coreset_size=5),
          {"X": X, "w": W}),
    Entry("analytics_build_state", _analytics_from_state,
          {"idxs": np.array([4, 2, 9, 1]), "weights": np.array([2.5, 2.0, 1.0, 0.5])}),
    Entry("analytics_rebuild_removed",
          lambda idxs_removed: CoresetAnalytics().rebuild(X, idxs_removed=idxs_removed),
          {"idxs_removed": np.array([3, 0, 7])}),
    # dtree_coreset
    Entry("fast_1dim_unique", lambda X: dtc.fast_1dim_unique(X), {"X": VALUES_1D},
          library=lambda X: pd.unique(X)),
    Entry("fast_ndim_unique", lambda X: dtc.fast_ndim_unique(X), {"X": ROWS}),
    Entry("produce_kde_based_labels",
          lambda y, w: _quiet(dtc.produce_kde_based_labels, "silverman", y, w),
          {"y": BIMODAL, "w": np.linspace(1.0, 2.0, BIMODAL.size)}),
    Entry("dt_sample_idxs_by_leaves", lambda X: dtc.dt_sample_idxs_by_leaves(_TREE, X), {"X": X}),
    Entry("sensitivity_partition",
          lambda X, y, weights: dtc.sensitivity_partition(X, y, weights,
                                                          np.random.default_rng(0), 4),
          {"X": X, "y": Y, "weights": W}),
    Entry("coreset_dtr_build_partition", _dtr_partition_build, {"X": X, "y": Y, "w": W}),
    Entry("cluster_scorer_score",
          lambda X_sample, cluster_labels: dtc.ClusterScorer("davies_bouldin").score(
              X_sample, cluster_labels),
          {"X_sample": X, "cluster_labels": CLUSTER_LABELS},
          library=lambda X_sample, cluster_labels: -davies_bouldin_score(
              X=X_sample, labels=cluster_labels)),
    Entry("cluster_labeling_preset_k", lambda X, w: _cluster_labels(X, w, k=3), {"X": X, "w": W}),
    Entry("cluster_labeling_optimal_k", lambda X, w: _cluster_labels(X, w), {"X": X, "w": W}),
    Entry("sensitivity_dtc_y_clust_d_b",
          lambda X, y, weights: dtc.sensitivity_dtc_y_clust_d_b(
              X, y, weights, np.random.default_rng(0)),
          {"X": X, "y": Y, "weights": W}),
    Entry("sensitivity_dtc_y_clust_kde_silverman",
          lambda X, y, weights: _quiet(dtc.sensitivity_dtc_y_clust_kde_silverman, X, y, weights, 0),
          {"X": X, "y": np.r_[Y[:12], Y[12:] + 100.0], "weights": W}),
    Entry("sensitivity_dtc_y_clust_kde_isj",
          lambda X, y, weights: dtc.sensitivity_dtc_y_clust_kde_isj(X, y, weights, 0),
          {"X": X, "y": np.r_[Y[:12], Y[12:] + 100.0], "weights": W}),
]


def _hdf5_manager(work):
    return hdf5.DataManagerHDF5(working_directory=work, data_params=DataParams(
        features=[{"name": "a"}, {"name": "b"}], target={"name": "t", "dtype": "float64"}))


def _read_back(got):
    return got.ind, got.X, got.y


def _hdf5_add(indices, X, y):
    with tempfile.TemporaryDirectory() as work:
        m = _hdf5_manager(work)
        m._add(indices, X, y, node_id=1)
        return _read_back(m.get_by_nodes([1]))


def _hdf5_save_selected(ind, X, indices):
    with tempfile.TemporaryDirectory() as work:
        m = _hdf5_manager(work)
        m.save_selected_samples(Dataset(ind=ind, X=X, y=np.array([1.0, 0.0, 1.0])), indices, node_id=1)
        if not pathlib.Path(m.db_file).exists():
            return None                              # no row selected: nothing written
        return _read_back(m.get_by_index([0, 1, 2]))


def _hdf5_save_batch(ind, X, indices):
    with tempfile.TemporaryDirectory() as work:
        m = _hdf5_manager(work)
        y = np.array([1.0, 0.0, 1.0])
        m.save_selected_samples_batch([(Dataset(ind=ind, X=X, y=y), indices, 1, False),
                                       (Dataset(ind=np.arange(10, 13), X=MATRIX, y=y), None, 2, False)])
        return _read_back(m.get_by_index(np.r_[0:3, 10:13]))


def _hdf5_replace(indices, X, y):
    with tempfile.TemporaryDirectory() as work:
        m = _hdf5_manager(work)
        m._add(np.arange(3), np.zeros((3, 2)), np.zeros(3), node_id=1)
        m._replace(indices, X, y)
        return _read_back(m.get_by_index([0, 1, 2]))


def _hdf5_exclude_removed(indices):
    with tempfile.TemporaryDirectory() as work:
        m = _hdf5_manager(work)
        m._add(np.arange(3), np.zeros((3, 2)), None, node_id=1)
        m.remove([1])
        return m._exclude_removed(indices)


HDF5_ENTRIES = [
    Entry("hdf5_add", _hdf5_add,
          {"indices": np.arange(3), "X": MATRIX, "y": np.array([1.0, 0.0, 1.0])}),
    Entry("hdf5_save_selected_samples", _hdf5_save_selected,
          {"ind": np.arange(3), "X": MATRIX, "indices": np.array([2, 0])}),
    Entry("hdf5_save_selected_samples_batch", _hdf5_save_batch,
          {"ind": np.arange(3), "X": MATRIX, "indices": np.array([2, 0])}),
    Entry("hdf5_replace", _hdf5_replace,
          {"indices": np.array([2, 0]), "X": MATRIX[:2], "y": np.array([5.0, 6.0])}),
    Entry("hdf5_exclude_removed", _hdf5_exclude_removed, {"indices": VALUES_1D}),
]
ENTRIES += HDF5_ENTRIES


def _sql_manager(work):
    return sql.DataManagerSqlite(sql.DMSchemaSqlite(in_memory=True, save_orig=True),
                                 working_directory=work,
                                 data_params=DataParams(features=[{"name": "a"}, {"name": "b"}],
                                                        target={"name": "t", "dtype": "float64"}))


def _sql_stored(work):
    m = _sql_manager(work)
    m.save_selected_samples(next(m.init_and_preprocess([pd.DataFrame(
        {"index_column": [0, 1, 2], "a": [0.0] * 3, "b": [0.0] * 3, "t": [0.0] * 3})])), None)
    return m


def _sql_save_selected(ind, X, indices):
    with tempfile.TemporaryDirectory() as work:
        m = _sql_manager(work)
        m._prepare_schema()
        m.save_selected_samples(Dataset(ind=ind, X=X, y=np.array([1.0, 0.0, 1.0])), indices)
        return _read_back(m.get_by_index([0, 1, 2]))


def _sql_save_batch(ind, X, indices):
    with tempfile.TemporaryDirectory() as work:
        m = _sql_manager(work)
        m._prepare_schema()
        y = np.array([1.0, 0.0, 1.0])
        m.save_selected_samples_batch([(Dataset(ind=ind, X=X, y=y), indices, None, False),
                                       (Dataset(ind=np.arange(10, 13), X=MATRIX, y=y), None, None,
                                        False)])
        return _read_back(m.get_by_index(np.r_[0:3, 10:13]))


def _sql_replace(indices, X, y):
    with tempfile.TemporaryDirectory() as work:
        m = _sql_stored(work)
        m.replace(indices, X, y)
        return _read_back(m.get_by_index([0, 1, 2]))


def _sql_get_by_index(indices):
    with tempfile.TemporaryDirectory() as work:
        return _read_back(_sql_stored(work).get_by_index(indices))


SQL_ENTRIES = [
    Entry("sql_save_selected_samples", _sql_save_selected,
          {"ind": np.arange(3), "X": MATRIX, "indices": np.array([2, 0])}),
    Entry("sql_save_selected_samples_batch", _sql_save_batch,
          {"ind": np.arange(3), "X": MATRIX, "indices": np.array([2, 0])}),
    Entry("sql_replace", _sql_replace,
          {"indices": np.array([2, 0]), "X": MATRIX[:2], "y": np.array([5.0, 6.0])}),
    Entry("sql_get_by_index", _sql_get_by_index, {"indices": VALUES_1D}),
    Entry("sql_query_params_to_chunks",
          lambda indices: [c.tolist() for c in _sql_manager(".")._query_params_to_chunks(indices)],
          {"indices": np.arange(5)}),
]
ENTRIES += SQL_ENTRIES

# Two lines of CSV: a column of ints and one of a float and a gap.
CSV_LINES = np.frombuffer(b"1,2.5\n-3,\n", dtype=np.uint8).copy()


def _csv_scan_lines(data):
    ends, flags, faults = csv_scan.scan_lines(data, ",", 2)
    return ends.tolist(), flags.tolist(), faults.tolist()


ENTRIES += [Entry("csv_scan_lines", _csv_scan_lines, {"data": CSV_LINES}),
            Entry("csv_line_ends", lambda data: csv_scan.line_ends(data), {"data": CSV_LINES}),
            Entry("csv_kinds_of", lambda flags: csv_scan.kinds_of(flags).tolist(),
                  {"flags": np.array([2, 6, 16, 3, 1, 8, 32], dtype=np.uint8)})]


# The services' training hooks, on instances made without their
# constructor (which would make a cache directory): what the hooks read of
# the service is set by hand.
def _unconstructed(cls, **attrs):
    service = cls.__new__(cls)
    for name, value in attrs.items():
        setattr(service, name, value)
    return service


# Labels that are not 0..k-1: the XGBoost model is trained on their codes.
DTC_LABELS = LABELS * 2 + 1
# XGBoost takes the entries a sparse matrix leaves out as missing values, not
# zeros: rows without zeros mean the same to it in every layout.
DTC_X = X + 1.0


def _kmeans_service():
    return _unconstructed(algs.CoresetServiceKMeans, model_cls=KMeans)


# The tree services' k-means hook also records the fit's stage with the data
# manager, which stands in here.
def _tree_kmeans_service():
    manager = types.SimpleNamespace(
        data_params_internal=types.SimpleNamespace(last_fit_preprocessing_stage=None))
    return _unconstructed(named_trees.CoresetTreeServiceKMeans, model_cls=KMeans,
                          data_manager=manager)


def _dtc_service(cls):
    from xgboost import XGBClassifier  # noqa: PLC0415 - optional library

    return _unconstructed(cls, model_cls=XGBClassifier, service_params=None)


def _hook_entries(prefix, kmeans_service, dtc_cls, **kmeans_keywords):
    """The training hooks a kind of service has: the k-means one on
    `kmeans_service()` with `kmeans_keywords`, and the decision-tree one of
    `dtc_cls`, which trains XGBoost on label codes, with its predictions."""

    def kmeans_fit(X, weights):
        model = _quiet(kmeans_service()._fit_internal, X, None, weights, n_clusters=2,
                       random_state=0, **kmeans_keywords)
        return model.init, model.cluster_centers_, model.labels_

    def dtc_fit(X, y, weights):
        service = _dtc_service(dtc_cls)
        service.model = service._fit_internal(X, y, weights, n_estimators=3, max_depth=2,
                                              n_jobs=1)
        return service.model.predict_proba(DTC_X), service._predict(DTC_X)

    def dtc_predict(X):
        service = _dtc_service(dtc_cls)
        service.model = service._fit_internal(DTC_X, DTC_LABELS, W, n_estimators=3, max_depth=2,
                                              n_jobs=1)
        return service._predict(X)

    return [
        Entry(f"{prefix}kmeans_service_fit_internal", kmeans_fit, {"X": X, "weights": W}),
        # The service base's training hook reads the size of X first: a value
        # without one is its AttributeError.
        Entry(f"{prefix}dtc_service_fit_internal", dtc_fit,
              {"X": DTC_X, "y": DTC_LABELS, "weights": W},
              documented={"X-none": AttributeError, "X-list": AttributeError}),
        # XGBoost's own error for a 0-d array.
        Entry(f"{prefix}dtc_service_predict", dtc_predict, {"X": DTC_X},
              documented={"X-zero_d": IndexError}),
    ]


ENTRIES += _hook_entries("", _kmeans_service, algs.CoresetServiceDTC)
ENTRIES += _hook_entries("tree_", _tree_kmeans_service, named_trees.CoresetTreeServiceDTC,
                         params={"preprocessing_stage": "user"})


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
    # Errors the interface names for some of the values: a text that is a valid path
    # but names nothing is a missing file to a file operation.
    documented: tuple = ()


def _config(**params):
    return NimbrelConfiguration(**params)


def _unchanged_by(effect):
    """(what `effect` returns, whether the configuration it acted on kept its settings)."""
    c = _config()
    before = [dict(r) for r in c.config_as_list]
    result = effect(c)
    return result, before == [dict(r) for r in c.config_as_list]


def _set_and_get(obj, name, value):
    setattr(obj, name, value)
    return getattr(obj, name)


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
    ValueEntry("add_params_path", lambda v: _unchanged_by(lambda c: c.add_params(v))),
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
    ValueEntry("wsvd_k", lambda v: WSVD(k=v).fit(X)),
    ValueEntry("encoder_min_frequency",
               lambda v: WeightedArrayEncoder(min_frequency=v).fit(LABEL_CELLS)),
    ValueEntry("encoder_max_categories",
               lambda v: WeightedArrayEncoder(max_categories=v).fit(LABEL_CELLS)),
    ValueEntry("encoder_array_columns",
               lambda v: WeightedArrayEncoder(array_columns=v).fit(LABEL_CELLS)
               .get_feature_names_out()),
    ValueEntry("encoder_feature_classes",
               lambda v: WeightedArrayEncoder(feature_classes=v).fit(LABEL_CELLS)),
    ValueEntry("check_array_finite", lambda v: val.check_array(MATRIX, ensure_all_finite=v)),
    # Only the call: entering the returned scope would open a connection.
    ValueEntry("get_connection", lambda v: _record().get_connection(v)),
    # The source checks its settings before it touches the service; no credentials
    # are configured, so a setting that passes ends at the connection record.
    *(ValueEntry(f"build_from_databricks_{name}",
                 lambda v, name=name: _service()._build_from_databricks("q", **{name: v}))
      for name in ("catalog", "schema", "http_path", "local_copy_dir")),
    ValueEntry("hdf5_table_name_by_node_id", lambda v: hdf5._get_table_name_by_node_id(v)),
    ValueEntry("hdf5_schema", lambda v: hdf5.DataManagerHDF5(v, working_directory=".")),
    ValueEntry("hdf5_db_file", lambda v: _set_and_get(_stored_hdf5(), "db_file", v)),
    ValueEntry("hdf5_read_data", lambda v: list(_stored_hdf5()._read_data(v))),
    ValueEntry("hdf5_read_data_condition", lambda v: list(_stored_hdf5()._read_data(2, v))),
    ValueEntry("hdf5_remove_index", lambda v: _stored_hdf5()._remove_index(v)),
    ValueEntry("hdf5_remove_nodes", lambda v: _stored_hdf5()._remove_nodes(v)),
    ValueEntry("hdf5_remove_node_id", lambda v: _stored_hdf5()._remove_nodes([v]),
               skip=_UNHASHABLE),
    ValueEntry("hdf5_save_dir", lambda v: _stored_hdf5().save(v), documented=(FileNotFoundError,)),
    ValueEntry("hdf5_load_dir", lambda v: hdf5.DataManagerHDF5.load(
        hdf5.DMSchemaHDF5(db_file="saved.h5"), working_directory="new", load_dir=v),
        documented=(FileNotFoundError,)),
    ValueEntry("hdf5_load_working_directory", lambda v: hdf5.DataManagerHDF5.load(
        _saved_hdf5_schema(), working_directory=v, load_dir="saved"),
        documented=(OSError,)),  # a name the file system refuses (too long) is its own error
    ValueEntry("hdf5_add_name",
               lambda v: _stored_hdf5().add(v, pd.DataFrame({"a": [1.0], "b": [2.0], "t": [0.0]}))),
    ValueEntry("sqlite_schema", lambda v: sql.DataManagerSqlite(v, working_directory=".")),
    ValueEntry("sqlite_db_file", lambda v: _set_and_get(_sql_stored("."), "db_file", v)),
    ValueEntry("sqlite_exists", lambda v: _sql_stored(".").exists(v)),
    ValueEntry("sqlite_add_name",
               lambda v: _sql_stored(".").add(v, pd.DataFrame({"a": [1.0]}))),
    ValueEntry("sqlite_add_data", lambda v: _sql_stored(".").add("other", v)),
    ValueEntry("sqlite_create_table_name",
               lambda v: _sql_stored(".").create_table_from_df(v, pd.DataFrame({"a": [1.0]}))),
    ValueEntry("sqlite_create_table_keys",
               lambda v: _sql_stored(".").create_table_from_df("other", pd.DataFrame({"a": [1.0]}), v)),
    ValueEntry("sqlite_update_data", lambda v: _sql_stored(".").update_data("dataset", v)),
    ValueEntry("sqlite_read_data", lambda v: list(_sql_stored(".")._read_data(v))),
    ValueEntry("sqlite_get_orig", lambda v: _sql_stored(".").get_orig_by_index(v)),
    ValueEntry("sqlite_save_dir", lambda v: _sql_stored(".").save(v), documented=(FileNotFoundError,)),
    ValueEntry("sqlite_load_dir", lambda v: sql.DataManagerSqlite.load(
        sql.DMSchemaSqlite(db_file="saved.sqlite"), working_directory=".", load_dir=v),
        documented=(FileNotFoundError,)),
    ValueEntry("csv_scan_lines_sep", lambda v: csv_scan.scan_lines(CSV_LINES, v, 2)),
    ValueEntry("csv_scan_lines_columns", lambda v: csv_scan.scan_lines(CSV_LINES, ",", v)),
]


def _saved_hdf5_schema():
    """The schema of a manager saved into "saved" under the working directory."""
    pathlib.Path("saved").mkdir(exist_ok=True)
    return hdf5.DMSchemaHDF5(**_stored_hdf5().save("saved"))


def _stored_hdf5():
    """A manager in the test's working directory holding one node."""
    m = _hdf5_manager(".")
    m._add(np.arange(3), np.zeros((3, 2)), np.zeros(3), node_id=1)
    return m


def _stored():
    """The local back-end, with the file "stored.txt" in the working directory."""
    with open("stored.txt", "wb") as f:
        f.write(b"stored")
    return StorageLocal()


_MISSING = (FileNotFoundError,)

VALUE_ENTRIES += [
    ValueEntry("read_bytes_path", lambda v: StorageLocal().read_bytes(v), documented=_MISSING),
    ValueEntry("read_bytes_copy_dir", lambda v: _stored().read_bytes("stored.txt", v)),
    ValueEntry("dump_bytes_data", lambda v: StorageLocal().dump_bytes(v, "out.bin")),
    ValueEntry("dump_bytes_path", lambda v: StorageLocal().dump_bytes(b"x", v)),
    ValueEntry("storage_to_local_storage_path",
               lambda v: StorageLocal().storage_to_local(v, "copy.txt"), documented=_MISSING),
    ValueEntry("storage_to_local_local_path",
               lambda v: _stored().storage_to_local("stored.txt", v)),
    ValueEntry("local_to_storage_local_path",
               lambda v: _stored().local_to_storage(v, "copy.txt"), documented=_MISSING),
    ValueEntry("local_to_storage_storage_path",
               lambda v: _stored().local_to_storage("stored.txt", v)),
    ValueEntry("iterdir", lambda v: StorageLocal().iterdir(v, True), documented=_MISSING),
    *(ValueEntry(operation, lambda v, operation=operation: getattr(StorageLocal(), operation)(v))
      for operation in ("exists", "is_dir", "is_file", "is_absolute", "mkdir", "remove_dir",
                        "parents", "parent", "stem", "name", "_get_abs_path_no_root")),
    ValueEntry("joinpath_dir_path", lambda v: StorageLocal().joinpath(v, "x")),
    ValueEntry("joinpath_path", lambda v: StorageLocal().joinpath("d", v)),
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
    # Anything but a generator of the named interface lacks its bit generator.
    ValueEntry("rng_to_legacy_random_state", lambda v: dtc.rng_to_legacy_random_state(v),
               documented=(AttributeError,)),
    ValueEntry("legacy_random_state_to_rng", lambda v: dtc.legacy_random_state_to_rng(v),
               documented=(AttributeError,)),
    ValueEntry("produce_kde_based_labels_bw",
               lambda v: _quiet(dtc.produce_kde_based_labels, v, BIMODAL)),
    ValueEntry("produce_kde_based_labels_sampling_pct",
               lambda v: _quiet(dtc.produce_kde_based_labels, "silverman", BIMODAL,
                                sampling_pct=v)),
    ValueEntry("sensitivity_logit_sketch_size",
               lambda v: _quiet(lc.sensitivity_logit, LX, LB, sketch_size=v, random_state=0)),
    ValueEntry("sensitivity_logit_random_state",
               lambda v: lc.sensitivity_logit(LX, LB, sketch_size=20, random_state=v)),
    *(ValueEntry(f"{f.__name__}_random_state", lambda v, f=f: _quiet(f, X, k=3, random_state=v))
      for f in (cc.sensitivity_practical, cc.sensitivity_offline)),
    ValueEntry("sensitivity_partition_leaf_nodes",
               lambda v: dtc.sensitivity_partition(X, Y, None, None, v)),
    ValueEntry("sensitivity_partition_random_state",
               lambda v: dtc.sensitivity_partition(X, Y, None, v, 4)),
    ValueEntry("coreset_dtr_algorithm", lambda v: dtc.CoresetDTR(algorithm=v)),
    ValueEntry("cluster_scorer_type", lambda v: dtc.ClusterScorer(v)),
    ValueEntry("cluster_scorer_sample_size",
               lambda v: dtc.ClusterScorer("silhouette").scoring_sample_size(v)),
    ValueEntry("cluster_labeling_coreset_size",
               lambda v: dtc.ClusterClassLabelingHeuristic(X, W, dtc.ClusterScorer("silhouette"), v,
                                                           0).prepare_km_coreset()),
    ValueEntry("cluster_labeling_k", lambda v: _cluster_labels(X, W, k=v)),
    *(ValueEntry(f"sensitivity_dtc_y_clust_d_b_{name}",
                 lambda v, name=name: dtc.sensitivity_dtc_y_clust_d_b(X, Y, W, **{name: v}))
      for name in ("random_state", "scoring_type", "preset_k")),
    ValueEntry("sensitivity_dtc_y_clust_kde_bw",
               lambda v: dtc._sensitivity_dtc_y_clust_kde(v, X, np.r_[Y[:12], Y[12:] + 100.0])),
    ValueEntry("sensitivity_dtc_y_clust_kde_dtype",
               lambda v: dtc.sensitivity_dtc_y_clust_kde_isj(X, np.r_[Y[:12], Y[12:] + 100.0],
                                                             dtype=v)),
    ValueEntry("refinement_callback_steps",
               lambda v: lgb_refinement.RefinementCallbackLGB(X, Y_REG, n_refinement_steps=v)(
                   type("Env", (), {"model": _booster("regression"), "iteration": 0})())),
]


_Service = ConsumingService


def _service(**kw):
    kw.setdefault("data_tuning_params", {})
    return _Service(**kw)


def _typed_frame(**kw):
    s = _service(data_params={"features": [{"name": "a"}, {"name": "b"}]})
    return s._set_df_dtypes(np.array([["1", "x"]], dtype=object), **kw)


VALUE_ENTRIES += [
    ValueEntry("service_check_df", lambda v: CoresetServiceBase._check_df(v)),
    ValueEntry("service_check_dataset", lambda v: CoresetServiceBase._check_dataset(v)),
    ValueEntry("service_convert_build_params",
               lambda v: list(CoresetServiceBase._convert_build_params(v, None, None))),
    *(ValueEntry(f"service_{name}", lambda v, name=name: _service(**{name: v}))
      for name in ("working_directory", "cache_dir", "data_params", "coreset_params",
                   "data_tuning_params", "chunk_by")),
    ValueEntry("service_make_cache_dir", lambda v: CoresetServiceBase._make_cache_dir(v)),
    ValueEntry("service_norm_datasets", lambda v: list(_service()._norm_datasets(v))),
    ValueEntry("service_norm_dfs", lambda v: list(_service()._norm_dfs(v) or ())),
    ValueEntry("service_make_chunk_by_params",
               lambda v: _quiet(_service(chunk_by="every_build")._make_chunk_by_params, v)),
    ValueEntry("service_build", lambda v: _service()._build(v)),
    ValueEntry("service_build_sequence",
               lambda v: _quiet(_service(chunk_by="every_build")._build, (None, X, None), sequence=v)),
    ValueEntry("service_build_from_df", lambda v: _service()._build_from_df(v)),
    ValueEntry("service_build_from_df_target",
               lambda v: _service()._build_from_df(pd.DataFrame({"a": [1.0]}), v)),
    ValueEntry("service_build_from_file", lambda v: _service()._build_from_file(v),
               documented=(FileNotFoundError,)),
    ValueEntry("service_build_from_file_reader_kwargs",
               lambda v: _service()._build_from_file("absent.csv", reader_kwargs=v),
               documented=(FileNotFoundError,)),
    ValueEntry("service_build_from_file_local_copy_dir",
               lambda v: _service()._build_from_file("absent.csv", local_copy_dir=v),
               documented=(FileNotFoundError,)),
    # An entry that labels no column is the frame library's KeyError.
    ValueEntry("service_set_df_dtypes_cat_columns", lambda v: _typed_frame(cat_columns=v),
               documented=(KeyError,)),
    ValueEntry("service_set_df_dtypes_features_out", lambda v: _typed_frame(features_out=v)),
    ValueEntry("service_get_feature_type", lambda v: _service()._get_feature_type(v)),
    ValueEntry("service_build_from_tensor", lambda v: _service()._build_from_tensor(v)),
    ValueEntry("service_partial_build_from_tensor",
               lambda v: _service()._partial_build_from_tensor(v)),
]


def _service_with_rows():
    """A service whose manager holds rows and whose model is trained: it can be saved."""
    s = _service()
    ind = np.arange(len(X))
    s.data_manager.save_selected_samples(s.data_manager.init_from_dataset(ind, X, Y), ind,
                                         node_id="coreset")
    s.model = KMeans(n_clusters=2, n_init=1, random_state=0).fit(X)
    return s


def _saved_service():
    """A service saved as "svc" under "saves" in the working directory."""
    s = _service_with_rows()
    s._save("saves", "svc", True, {"tree_params": []})
    return s


def _cleaning_args(*args):
    return _service().validate_cleaning_samples_arguments(*args)


_KMEANS = KMeans(n_clusters=2, n_init=1, random_state=0)

VALUE_ENTRIES += [
    ValueEntry("service_cleaning_is_classification", lambda v: _cleaning_args(v, 3, {"a": 1})),
    ValueEntry("service_cleaning_size", lambda v: _cleaning_args(True, v)),
    ValueEntry("service_cleaning_class_size", lambda v: _cleaning_args(True, 3, v)),
    ValueEntry("service_cleaning_class_size_value", lambda v: _cleaning_args(True, 3, {"a": v})),
    ValueEntry("service_fit_tree_idx", lambda v: _service_with_rows()._fit(v)),
    *(ValueEntry(f"service_fit_internal_{name}",
                 lambda v, name=name: _service()._fit_internal(X, None, W, _KMEANS, **{name: v}))
      for name in ("preprocessing_info", "sparse_threshold", "model_fit_params")),
    ValueEntry("service_fit_after_params", lambda v: _service()._fit_after(None, v)),
    # A name the file system refuses (too long) is its own error.
    ValueEntry("service_save_dir_path", lambda v: _service_with_rows()._save(v),
               documented=(OSError,)),
    ValueEntry("service_save_name", lambda v: _service_with_rows()._save(".", v)),
    ValueEntry("service_save_service_params",
               lambda v: _service_with_rows()._save(".", "svc", True, v)),
    ValueEntry("service_load_dir_path", lambda v: _Service._load(v), documented=(OSError,)),
    ValueEntry("service_load_name", lambda v: (_saved_service(), _Service._load("saves", v)),
               documented=(FileNotFoundError,)),
    ValueEntry("service_load_working_directory",
               lambda v: (_saved_service(), _Service._load("saves", "svc", working_directory=v))),
    ValueEntry("service_resolve_load_dir", lambda v: _Service._resolve_load_dir(v)),
]

# ---------------------------------------------------------------------------
# What the functions without arrays take, and the known-correct result for it
# ---------------------------------------------------------------------------

ALL_VALUES = tuple(BAD_VALUES)
TEXTS = ("unicode", "surrogate", "nul")
# The directories a service with the HDF5 manager (the default) takes to keep its
# file in: HDF5 opens no path that is not UTF-8 (a surrogate escape), and a
# constructor refuses one before it makes anything there.
# Bytes name a directory as Python's file calls take them.
HDF5_DIRECTORIES = ("none", "unicode", "nul", "bytes")
WORKING_DIRECTORIES = ("none", "unicode", "bytes")
HASHABLE = tuple(name for name in ALL_VALUES if name not in _UNHASHABLE)


def _same(a, b):
    """Equal, or both the same NaN (a value handed back as it was)."""
    return a is b or a == b or (isinstance(a, float) and isinstance(b, float) and a != a
                                and b != b)


def _config_records():
    return [dict(r) for r in NimbrelConfiguration().config_as_list]


def _file_records(path):
    return _parse_file(path)


def _setting(section, name, value):
    return {"section": section, "name": name, "value": value}


def _classes(**params):
    return WeightedArrayEncoder(**params).fit(LABEL_CELLS).feature_classes_


def _same_classes(a, b):
    """Equal {feature: classes} mappings."""
    return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)


def _generator_like(seed):
    """A draw of the Generator the package makes from `seed`."""
    return np.random.default_rng(seed).integers(2**62)


def _same_svd_subspace(got):
    expected = np.linalg.svd(X, full_matrices=False)[2]
    return np.allclose(np.abs(got.model), np.abs(expected))


def _partition(random_state):
    return dtc.sensitivity_partition(X, Y, None, random_state, 4)


def _is_scoring(result):
    sens, labels = result
    return (sens.shape == (len(X),) and np.isfinite(sens).all() and (sens > 0).all()
            and len(np.unique(labels)) >= 2)


def _datasets_equal(got, expected):
    return len(got) == len(expected) and all(
        np.array_equal(a.ind, b.ind) and np.array_equal(a.X, b.X) for a, b in zip(got, expected))


def _written(path, content):
    return pathlib.Path(path).read_bytes() == content


def _booster_leaf(v):
    return lgb_refinement.lgb_set_leaf_output(_booster("regression"), tree_id=0, leaf_id=0,
                                              value=v).get_leaf_output(0, 0)


# What the service base's training hook takes for its own arguments (the
# decision-tree services' hook is that one): None, a dict of preprocessing, a
# number as the sparse threshold, any `params`.
_HOOK_TAKES = (("params", ALL_VALUES), ("preprocessing_info", ("none", "dict")),
               ("sparse_threshold", ("none", "float", "nan")), ("model_fit_params", ("none",)))

# entry name -> (the values it takes, check(value, result) of the known-correct result).
# Every other value must be refused with a clear error.
_ALGS_CLASSES = ("CoresetServiceSVD", "CoresetServiceClassification", "CoresetServiceLG",
                 "CoresetServiceDTC", "CoresetServicePCA", "CoresetServiceKMeans",
                 "CoresetServiceLR")

TAKES = {
    "check_random_state": (("none", "huge_int", "giant_int"), lambda v, got: (
        isinstance(got, np.random.Generator)
        and (v is None or got.integers(2**62) == _generator_like(v)))),
    # A file that is not there holds no settings.
    "parse_file": (TEXTS + ("bytes",), lambda v, got: got == []),
    "parse_dict_section": (("dict",), lambda v, got: got == [_setting("aws", "a", 1)]),
    "configuration_path": (("none",) + TEXTS,
                           lambda v, got: got.config_as_list == _config_records()),
    "configuration_dict": (("none",), lambda v, got: got.config_as_list == _config_records()),
    "configuration_dict_name": (HASHABLE, lambda v, got: any(
        r["section"] == "aws" and _same(r["name"], v) and r["value"] == 1
        for r in got.config_as_list)),
    "add_params_path": (("none",) + TEXTS, lambda v, got: got == (None, True)),
    "get_param_name": (ALL_VALUES, lambda v, got: got is None),
    "get_param_section": (ALL_VALUES, lambda v, got: got == (1 if v is None else None)),
    "get_param_str": (ALL_VALUES, lambda v, got: got == (None if v is None else str(v))),
    "get_param_bool": (ALL_VALUES, lambda v, got: got is (None if v is None else bool(v))),
    "get_param_int": (("none", "float", "huge_int", "giant_int"),
                      lambda v, got: got == (None if v is None else int(v))),
    "get_param_float": (("none", "float", "nan", "huge_int"),
                        lambda v, got: _same(got, None if v is None else float(v))),
    "get_param_float_default": (("none", "float", "nan", "huge_int"),
                                lambda v, got: _same(got, None if v is None else float(v))),
    "save_to_file_path": (("unicode", "surrogate"), lambda v, got: got is None and any(
        r["name"] == "x" and r["value"] == "1" for r in _file_records(v))),
    "save_to_file_value": (tuple(n for n in ALL_VALUES if n != "surrogate"), lambda v, got: (
        got is None and _setting("default", "x", str(v)) in _file_records("saved.config"))),
    "save_to_file_name": (("unicode", "nul"), lambda v, got: (
        got is None and _setting("aws", v, "1") in _file_records("saved.config"))),
    "update_section": (("unicode", "nul"), lambda v, got: got is None and _setting(
        v, "name", "x") in _file_records(NimbrelConfiguration.top_priority_file_path())),
    "update_name": (("unicode", "nul"), lambda v, got: got is None and _setting(
        "aws", v, "x") in _file_records(NimbrelConfiguration.top_priority_file_path())),
    "update_value": (tuple(n for n in ALL_VALUES if n != "surrogate"), lambda v, got: (
        got is None and _setting("aws", "name", str(v))
        in _file_records(NimbrelConfiguration.top_priority_file_path()))),
    "update_by_name_path": (("unicode", "surrogate"), lambda v, got: (
        got is None and _setting("aws", "n", "x") in _file_records(v))),
    # A name nothing is configured under reads as no setting.
    "from_configuration": (TEXTS, lambda v, got: got is None),
    **{f"connection_{field}": (
        ALL_VALUES if field in ("catalog", "schema", "http_path")
        else tuple(n for n in ALL_VALUES if n != "none"),
        lambda v, got, field=field: _same(getattr(got, field), v))
       for field in ("catalog", "schema", "http_path", "api_key", "workspace_url")},
    # k beyond the columns keeps every singular vector.
    "wsvd_k": (("none", "huge_int", "giant_int"), lambda v, got: _same_svd_subspace(got)),
    # No frequency limit below 2 counts: 1.5 groups what 2 groups, NaN groups nothing.
    # A float is a share of the total label weight that a class must reach: no
    # class reaches 1.5 times the total (as none reaches all of it, 1.0), nor NaN.
    "encoder_min_frequency": (("none", "float", "nan"), lambda v, got: _same_classes(
        got.feature_classes_, _classes(min_frequency=None if v is None else 1.0))),
    "encoder_max_categories": (("none", "huge_int", "giant_int"), lambda v, got: (
        _same_classes(got.feature_classes_, _classes()))),
    "encoder_array_columns": (("list",), lambda v, got: (
        list(got) == ["1_0", "1_1", "1_2", "a_0", "a_1", "a_2"])),
    # Classes of a feature that is not there change nothing.
    # Given classes are taken as they are.
    "encoder_feature_classes": (("none", "dict"), lambda v, got: _same_classes(
        got.feature_classes_, _classes() if v is None else v)),
    "check_array_finite": (("none",), lambda v, got: np.array_equal(got, MATRIX)),
    "get_connection": (("none",) + TEXTS,
                       lambda v, got: type(got).__name__ == "_ConnectionScope"),
    "hdf5_table_name_by_node_id": (ALL_VALUES, lambda v, got: (
        got == (None if v is None else f"table_{v}"))),
    "hdf5_schema": (("none",), lambda v, got: isinstance(got, hdf5.DataManagerHDF5)),
    # The file name is kept as text.
    "hdf5_db_file": (ALL_VALUES, lambda v, got: got == (None if v is None else str(v))),
    "hdf5_read_data": (("huge_int", "giant_int"), lambda v, got: (
        len(got) == 1 and np.array_equal(got[0].ind, [0, 1, 2]))),
    # A chunk past the driver's fetch size reads all rows as one.
    "sqlite_read_data": (("huge_int", "giant_int"), lambda v, got: (
        len(got) == 1 and np.array_equal(got[0].ind, [0, 1, 2]))),
    # The HDF5 manager reads every row whatever the condition text says.
    "hdf5_read_data_condition": (("none",) + TEXTS, lambda v, got: _datasets_equal(
        got, list(_stored_hdf5()._read_data(2)))),
    "hdf5_remove_index": (TEXTS, lambda v, got: got is None),
    "hdf5_remove_nodes": (("list",), lambda v, got: got is None),
    "hdf5_remove_node_id": (("float", "nan", "huge_int", "giant_int", "unicode", "nul",
                             "bytes", "object"), lambda v, got: got is None),
    # A node name holding NUL is refused: HDF5 would cut it there.
    "hdf5_add_name": (("none", "float", "nan", "huge_int", "unicode", "bytes", "list",
                       "dict", "object"), lambda v, got: got is None),
    "hdf5_load_working_directory": (WORKING_DIRECTORIES, lambda v, got: (
        isinstance(got, hdf5.DataManagerHDF5) and (v is None or os.path.abspath(
            os.path.dirname(got.schema.db_file)) == os.path.abspath(os.fsdecode(v))))),
    "sqlite_schema": (("none",), lambda v, got: isinstance(got, sql.DataManagerSqlite)),
    "sqlite_db_file": (ALL_VALUES, lambda v, got: got == (None if v is None else str(v))),
    # No table has that name; an int is looked up by its digits, of any size.
    "sqlite_exists": (("unicode", "huge_int", "giant_int"), lambda v, got: got is False),
    "sqlite_add_name": (("unicode",), lambda v, got: got is None),
    "sqlite_create_table_name": (("unicode",), lambda v, got: got is None),
    "sqlite_create_table_keys": (("none",), lambda v, got: got is None),
    "sqlite_get_orig": (("none", "list"), lambda v, got: isinstance(got, pd.DataFrame) and (
        len(got) == (3 if v is None else 1))),
    "read_bytes_copy_dir": (("none", "unicode", "surrogate"),
                            lambda v, got: got.getvalue() == b"stored"),
    "dump_bytes_data": (("bytes",), lambda v, got: got == "out.bin" and _written(got, v)),
    "dump_bytes_path": (("unicode", "surrogate"), lambda v, got: got == v and _written(v, b"x")),
    "storage_to_local_local_path": (("unicode", "surrogate"),
                                    lambda v, got: got == v and _written(v, b"stored")),
    "local_to_storage_storage_path": (("unicode", "surrogate"),
                                      lambda v, got: got == v and _written(v, b"stored")),
    **{operation: (TEXTS, lambda v, got: got is False)
       for operation in ("exists", "is_dir", "is_file", "is_absolute")},
    "mkdir": (("unicode", "surrogate"), lambda v, got: got is None and os.path.isdir(v)),
    "remove_dir": (("unicode", "surrogate"), lambda v, got: got is None and not os.path.exists(v)),
    "parents": (TEXTS, lambda v, got: got == ["."]),
    "parent": (TEXTS, lambda v, got: got == "."),
    "stem": (TEXTS, lambda v, got: got == v),
    "name": (TEXTS, lambda v, got: got == v),
    "_get_abs_path_no_root": (TEXTS, lambda v, got: got == os.path.join(os.getcwd(), v)[1:]),
    "joinpath_dir_path": (TEXTS, lambda v, got: got == f"{v}/x"),
    "joinpath_path": (TEXTS, lambda v, got: got == f"d/{v}"),
    "estimator_adjust_threshold": (("huge_int", "giant_int"),
                                   lambda v, got: got.adjust_threshold == v),
    # Shares of the rows at percent_step 0.1 around the percent given.
    "estimator_percent": (("float",), lambda v, got: [
        sorted(ratios) for ratios in got.sampling_ratios.values()]
        == [[round(v + 0.1 * k, 10) for k in range(-5, 6)]]),
    "lgb_set_leaf_output_value": (("float", "nan", "huge_int"), lambda v, got: _same(
        got.get_leaf_output(0, 0), float(v))),
    "refine_iteration_current_iteration": (("none",), lambda v, got: got is None),
    "refinement_callback_steps": (("float", "nan", "huge_int", "giant_int"),
                                  lambda v, got: got is None),
    "rng_to_legacy_random_state": (("none",), lambda v, got: got is None),
    "legacy_random_state_to_rng": (("none",), lambda v, got: got is None),
    "produce_kde_based_labels_sampling_pct": (("none", "float"), lambda v, got: (
        np.array_equal(got, np.repeat([0, 1], 20)))),
    # A tree of n rows has at most n leaves: a larger bound grows the tree of n.
    "sensitivity_partition_leaf_nodes": (("huge_int", "giant_int"), lambda v, got: (
        got[1] is None and got[0].shape == (len(X),) and np.array_equal(
            dtc.sensitivity_partition(X, Y, None, 0, v)[0],
            dtc.sensitivity_partition(X, Y, None, 0, len(X))[0]))),
    "sensitivity_partition_random_state": (("none", "huge_int", "giant_int"), lambda v, got: (
        got[1] is None and np.allclose(got[0], _partition(np.random.default_rng(
            0 if v is None else v))[0]))),
    # None: the default sketch of d**2 rows.
    "sensitivity_logit_sketch_size": (("none",), lambda v, got: np.allclose(
        got, lc.sensitivity_logit(LX, LB, random_state=0))),
    # A seed of any size seeds numpy's generator; None draws from the global one.
    "sensitivity_logit_random_state": (("none", "huge_int", "giant_int"), lambda v, got: (
        got.shape == (len(LX),) and np.isfinite(got).all() and (v is None or np.allclose(
            got, lc.sensitivity_logit(LX, LB, sketch_size=20,
                                      random_state=np.random.default_rng(v)))))),
    # The global generator's draw: the row sensitivities, one per row, all finite.
    **{f"{name}_random_state": (("none",), lambda v, got: (
        got[0].shape == (len(X),) and np.isfinite(got[0]).all()))
       for name in ("sensitivity_practical", "sensitivity_offline")},
    "cluster_scorer_sample_size": (("huge_int",), lambda v, got: (
        got == int(np.round(float(v) * 0.01)))),
    "cluster_labeling_coreset_size": (("huge_int", "giant_int"), lambda v, got: got is None),
    # Without k, the heuristic's choice: that many clusters, every row labelled.
    "cluster_labeling_k": (("none",), lambda v, got: (
        got[1].shape == (len(X),) and np.array_equal(np.unique(got[1]), np.arange(got[0])))),
    "sensitivity_dtc_y_clust_d_b_random_state": (
        ("none", "huge_int", "giant_int"), lambda v, got: _is_scoring(got) and (
            v is None or np.allclose(got[0], dtc.sensitivity_dtc_y_clust_d_b(
                X, Y, W, random_state=np.random.default_rng(v))[0]))),
    "sensitivity_dtc_y_clust_d_b_preset_k": (("none",), lambda v, got: _is_scoring(got)),
    "service_check_df": (("none",), lambda v, got: got is None),
    "service_check_dataset": (("none",), lambda v, got: got is None),
    # A text or a list is a sequence of rows: one dataset per item.
    "service_convert_build_params": (("unicode", "surrogate", "nul", "bytes", "list", "dict"),
                                     lambda v, got: [t[1] for t in got] == list(v)),
    **{f"service_{name}": (takes, lambda v, got: isinstance(got, _Service))
       for name, takes in (("cache_dir", HDF5_DIRECTORIES),
                           ("data_params", ("none",)),
                           ("data_tuning_params", ALL_VALUES))},
    # Kept as given (None: the defaults), and checked where they are used.
    **{f"service_{name}": (takes, lambda v, got, name=name: isinstance(got, _Service) and (
        _same(getattr(got, name), v) if v is not None
        else getattr(got, name) == getattr(_service(), name)))
       for name, takes in (("coreset_params", ("none",)),
                           ("chunk_by", ALL_VALUES))},
    # No working directory: the process's own; a relative one is kept as the
    # absolute directory it names.
    "service_working_directory": (WORKING_DIRECTORIES, lambda v, got: (
        got.working_directory == (os.getcwd() if v is None
                                  else str(pathlib.Path(os.fsdecode(v)).absolute())))),
    # None: the working directory.
    "service_make_cache_dir": (("none", "unicode", "surrogate"), lambda v, got: (
        got.parent == (pathlib.Path.cwd() if v is None else pathlib.Path(v).absolute()) / ".nimbrel_cache"
        and got.name.startswith("coresetservicebase_") and got.is_dir())),
    "service_norm_dfs": (("none",), lambda v, got: got == []),
    "service_make_chunk_by_params": (ALL_VALUES, lambda v, got: got == "every_build"),
    "service_build_sequence": (ALL_VALUES, lambda v, got: isinstance(got, _Service)),
    "service_build_from_df_target": (("none",), lambda v, got: isinstance(got, _Service)),
    # None is no data: refused, as a frame without feature columns is.
    "service_build_from_tensor": (("list",), lambda v, got: isinstance(got, _Service)),
    "service_partial_build_from_tensor": (("list",), lambda v, got: isinstance(got, _Service)),
    "service_set_df_dtypes_cat_columns": (("none",), lambda v, got: (
        list(got.columns) == ["a", "b"] and got["a"].tolist() == [1.0])),
    "service_set_df_dtypes_features_out": (("none", "list"), lambda v, got: (
        [str(c) for c in got.columns] == (["a", "b"] if v is None else [str(c) for c in v])
        and got.iloc[0, 0] == 1.0)),
    # A feature the schema does not declare has no declared type.
    "service_get_feature_type": (ALL_VALUES, lambda v, got: got is None),
    "service_cleaning_is_classification": (tuple(n for n in ALL_VALUES if n != "none"),
                                           lambda v, got: got == (3, {"a": 1}, None, None)),
    "service_cleaning_size": (("huge_int", "giant_int"),
                              lambda v, got: got == (v, None, None, None)),
    "service_cleaning_class_size": (("none", "dict"),
                                    lambda v, got: got == (3, v, None, None)),
    # Counts are non-negative integers (or "all"/"any"); every other value is refused.
    "service_cleaning_class_size_value": (("huge_int", "giant_int"), lambda v, got: (
        got[0] == 3 and got[1]["a"] == v and got[2:] == (None, None))),
    "service_fit_internal_preprocessing_info": (("none", "dict"), lambda v, got: (
        isinstance(got, KMeans) and got.cluster_centers_.shape == (2, 3))),
    "service_fit_internal_sparse_threshold": (("none", "float", "nan"), lambda v, got: (
        isinstance(got, KMeans) and got.cluster_centers_.shape == (2, 3))),
    "service_fit_internal_model_fit_params": (("none",), lambda v, got: (
        isinstance(got, KMeans) and got.cluster_centers_.shape == (2, 3))),
    "service_fit_after_params": (("dict",), lambda v, got: got is None),
    # The single-coreset services: None takes the class's default record; the
    # data-tuning fields and `sample_all` are kept as given and checked where
    # they are used, as the base's are.
    **{f"{name}_coreset_params": (("none",), lambda v, got, name=name: (
        isinstance(got, getattr(algs, name))
        and got.coreset_params == got.coreset_params_cls()))
       for name in _ALGS_CLASSES},
    **{f"dtc_service_{name}": (takes, lambda v, got: isinstance(got, algs.CoresetServiceDTC))
       for name, takes in (("data_params", ("none",)), ("coreset_params", ("none",)),
                           ("cache_dir", HDF5_DIRECTORIES),
                           ("working_directory", WORKING_DIRECTORIES),
                           ("coreset_size", ALL_VALUES),
                           ("sample_all", tuple(n for n in ALL_VALUES if n not in
                                                ("float", "nan", "huge_int", "giant_int",
                                                 "object"))))},
    # Any value asks by its truth: weights with the class weights divided out or not.
    "classification_get_coreset_inverse_class_weight": (ALL_VALUES, lambda v, got: (
        np.array_equal(got[1], _built_lg_service().get_coreset(bool(v))[1]))),
    # Further keywords of the fit hooks are the model's or ignored; the hook's own
    # take what the base's hook takes.
    **{f"{kind}_service_fit_internal_{name}": (takes, lambda v, got: hasattr(got, "predict"))
       for kind in ("kmeans", "dtc") for name, takes in _HOOK_TAKES},
    "kmeans_service_fit_internal_n_clusters": (("none",), lambda v, got: (
        isinstance(got, KMeans) and got.cluster_centers_.shape == (8, 3))),
    # The directory is taken as text: the save name (the class name in lower
    # case) is looked up inside it.
    "service_resolve_load_dir": (ALL_VALUES, lambda v, got: (
        got == f"{os.fsdecode(v) if isinstance(v, bytes) else v}/{_Service.__name__.lower()}")),
}


def _built_lg_service():
    rng = np.random.default_rng(0)
    service = algs.CoresetServiceLG(coreset_size=10, coreset_params={"class_weight": {1: 2.0},
                                                                     "random_state": 0})
    return service.build(X, (rng.random(len(X)) < 0.5).astype(int))


_HOOK_ARGUMENTS = tuple(name for name, _ in _HOOK_TAKES)


def _hook_value_entries(prefix, kmeans_service, dtc_cls):
    """The arguments of a kind of service's k-means and decision-tree training
    hooks (see _hook_entries), each bad in turn."""
    return [
        *(ValueEntry(f"{prefix}kmeans_service_fit_internal_{name}",
                     lambda v, name=name: _quiet(kmeans_service()._fit_internal, X, None, W,
                                                 **{"n_clusters": 2, name: v}))
          for name in (*_HOOK_ARGUMENTS, "n_clusters")),
        *(ValueEntry(f"{prefix}dtc_service_fit_internal_{name}",
                     lambda v, name=name: _dtc_service(dtc_cls)._fit_internal(
                         X, LABELS, W, n_estimators=2, n_jobs=1, **{name: v}))
          for name in _HOOK_ARGUMENTS),
    ]


VALUE_ENTRIES += [
    *(ValueEntry(f"{name}_coreset_params",
                 lambda v, name=name: getattr(algs, name)(coreset_params=v))
      for name in _ALGS_CLASSES),
    *(ValueEntry(f"dtc_service_{name}", lambda v, name=name: algs.CoresetServiceDTC(**{name: v}))
      for name in ("data_params", "coreset_size", "coreset_params", "sample_all",
                   "working_directory", "cache_dir")),
    ValueEntry("classification_get_coreset_inverse_class_weight",
               lambda v: _built_lg_service().get_coreset(v)),
    *_hook_value_entries("", _kmeans_service, algs.CoresetServiceDTC),
]



# The tree-service mixins: every public entry point of a supervised
# classification tree service (the logistic-regression one), with each of its
# arguments bad in turn.


def _tree_frame(n=600):
    rng = np.random.default_rng(0)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                         "y": rng.integers(0, 2, size=n)})


def _new_tree_service():
    return CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=200,
                                optimized_for=["training", "cleaning"], chunk_sample_ratio=0.2,
                                coreset_params={"random_state": 0})


_SAVED_TREES = {}


def _loaded(make):
    """A service of its own, as `make` builds it: built once per process and
    saved, then loaded for each call (a load costs a tenth of a build, and the
    table holds thousands of cases on a built tree)."""
    path = _SAVED_TREES.get(make)
    if path is None:
        folder = tempfile.mkdtemp(prefix="nimbrel-bad-inputs-")
        atexit.register(shutil.rmtree, folder, True)
        path = _SAVED_TREES[make] = make().save(folder)
    return CoresetTreeServiceLG.load(path)


def _built_tree_service():
    return _new_tree_service().build_from_df(_tree_frame(), verbose=0)


def _tree_service(built=True):
    return _loaded(_built_tree_service) if built else _new_tree_service()


def _tree_csv():
    _tree_frame(50).to_csv("tree.csv", index=False)
    return "tree.csv"


_TREE_BUILDS = {
    "build_from_df": lambda s, **kw: s.build_from_df(kw.pop("datasets", _tree_frame(50)), **kw),
    "partial_build_from_df": lambda s, **kw: s.partial_build_from_df(
        kw.pop("datasets", _tree_frame(50)), **kw),
    "build": lambda s, **kw: s.build(kw.pop("X", _tree_frame(50)[["a", "b"]].to_numpy()),
                                     kw.pop("y", _tree_frame(50)["y"].to_numpy()), **kw),
    "partial_build": lambda s, **kw: s.partial_build(
        kw.pop("X", _tree_frame(50)[["a", "b"]].to_numpy()),
        kw.pop("y", _tree_frame(50)["y"].to_numpy()), **kw),
    "build_from_file": lambda s, **kw: s.build_from_file(kw.pop("file_path", _tree_csv()), **kw),
    "partial_build_from_file": lambda s, **kw: s.partial_build_from_file(
        kw.pop("file_path", _tree_csv()), **kw),
}
_TREE_BUILD_ARGS = {
    "build_from_df": ("datasets", "target_datasets", "seq", "copy", "n_jobs", "verbose"),
    "build": ("X", "y", "sample_weight", "indices", "props", "seq", "copy", "n_jobs", "verbose"),
    "build_from_file": ("file_path", "target_file_path", "reader_f", "reader_kwargs",
                        "reader_chunk_size_param_name", "local_copy_dir", "seq", "n_jobs",
                        "verbose"),
}


def _tree_build_entries():
    for name, call in _TREE_BUILDS.items():
        for arg in _TREE_BUILD_ARGS[name.replace("partial_", "")]:
            kw = {} if arg == "verbose" else {"verbose": 0}
            yield ValueEntry(f"tree_{name}_{arg}",
                             lambda v, call=call, arg=arg, kw=kw: _quiet(
                                 call, _tree_service(built=False), **kw, **{arg: v}),
                             documented=(OSError,) if "file" in arg else ())


_TREE_GETTERS = {
    "get_coreset": ("tree_idx", "level", "seq_from", "seq_to", "preprocessing_stage",
                    "sparse_threshold", "as_df", "with_index", "inverse_class_weight", "save_path"),
    "get_cleaning_samples": ("size", "class_size", "ignore_indices", "select_from_indices",
                             "select_from_function", "ignore_seen_samples"),
    "get_important_samples": ("size", "class_size", "ignore_indices", "select_from_indices",
                              "select_from_function", "ignore_seen_samples"),
    "get_hyperparameter_tuning_data": (
        "tree_idx", "level", "validation_method", "preprocessing_stage", "sparse_threshold",
        "validation_size", "seq_train_from", "seq_train_to", "seq_validate_from",
        "seq_validate_to", "inverse_class_weight", "as_df"),
}
# What each getter needs besides the bad argument to get past its first check.
_TREE_GETTER_BASE = {"get_cleaning_samples": {"size": 5}, "get_important_samples": {"size": 5}}


def _tree_getter_entries():
    for name, args in _TREE_GETTERS.items():
        for arg in args:
            kw = dict(_TREE_GETTER_BASE.get(name, {}))
            yield ValueEntry(f"tree_{name}_{arg}",
                             lambda v, name=name, arg=arg, kw=kw: _quiet(
                                 getattr(_tree_service(), name), **{**kw, arg: v}),
                             documented=(OSError,) if arg == "save_path" else ())


VALUE_ENTRIES += [
    *_tree_build_entries(),
    *_tree_getter_entries(),
    *(ValueEntry(f"tree_build_from_databricks_{arg}",
                 lambda v, arg=arg: _tree_service(built=False).build_from_databricks(
                     "select 1", **{arg: v}))
      for arg in ("catalog", "schema", "http_path", "n_jobs", "verbose")),
    ValueEntry("tree_build_insights_X", lambda v: _tree_service(built=False).build_insights(v)),
    ValueEntry("tree_build_from_df_insights_datasets",
               lambda v: _tree_service(built=False).build_from_df_insights(v)),
    ValueEntry("tree_build_from_file_insights_file_path",
               lambda v: _tree_service(built=False).build_from_file_insights(v),
               documented=(OSError,)),
]

# The resampling and refinement operations, each argument bad in turn, the
# others valid (on a built service whose random samples all fit in memory).
_RESAMPLE_DATA = {}


def _resample_data():
    if not _RESAMPLE_DATA:
        s = _tree_service()
        _RESAMPLE_DATA.update(tree_mixin.ResampleMixin._get_resample_training_data(s, 0, 3, 0))
    return dict(_RESAMPLE_DATA)


_TREE_OPERATIONS = {
    "_get_resampling_level": (tree_mixin.ResampleMixin,
                              {"n_rounds": 10, "tree_idx": 0, "verbose": False}),
    "_get_resample_nodes": (tree_mixin.ResampleMixin, {"n_rounds": 10, "tree_idx": 0, "level": 0}),
    "_get_resample_training_data": (
        tree_mixin.ResampleMixin,
        {"tree_idx": 0, "n_iter": 3, "level": 0, "model": None, "params": None,
         "preprocessing_info": None, "sparse_threshold": 0.01}),
    "_get_resample_iteration_data": (tree_mixin.ResampleMixin, {"data": None, "iteration": 0}),
    "_get_refinement_data": (
        tree_mixin.RefinementMixin,
        {"tree_idx": 0, "model": None, "params": None, "preprocessing_info": None,
         "sparse_threshold": 0.01}),
}


def _tree_operation(name, arg, v):
    cls, valid = _TREE_OPERATIONS[name]
    kw = dict(valid, **{arg: v})
    if name == "_get_resample_iteration_data" and arg != "data":
        kw["data"] = _resample_data()
    return getattr(cls, name)(_tree_service(), **kw)


VALUE_ENTRIES += [
    *(ValueEntry(f"tree{name}_{arg}", lambda v, name=name, arg=arg: _tree_operation(name, arg, v),
                 documented=(KeyError,) if arg == "data" else ())
      for name, (_, valid) in _TREE_OPERATIONS.items() for arg in valid),
    *(ValueEntry(f"tree_n_refinement_rounds_{arg}",
                 lambda v, arg=arg: tree_mixin.RefinementMixin._n_refinement_rounds(
                     **dict({"coreset_size": 5, "n_instances": 100}, **{arg: v})))
      for arg in ("coreset_size", "n_instances")),
]

# The estimation mixin: estimators of a tree whose coresets keep their
# estimation state, every argument bad in turn.
def _built_estimating_service():
    s = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=200, chunk_sample_ratio=0.2,
                             coreset_params={"random_state": 0, "enable_estimation": True})
    return s.build_from_df(_tree_frame(), verbose=0)


def _estimating_service():
    return _loaded(_built_estimating_service)


def _saved_estimator():
    s = _estimating_service()
    s.save_estimator("est", as_json=True)
    return s


def _stage_one(s):
    return dict(zip(("coreset", "preprocessing_dict", "ohe_used_cat_encoded",
                     "te_used_cat_encoded"), s._get_coreset_for_estimation(0)))


def _leaf_estimation(**bad):
    s = _estimating_service()
    return s._estimate_leaf_sensitivities(**{"tree_idx": 0, **_stage_one(s), **bad})


def _create_estimator(**bad):
    s = _estimating_service()
    first = _stage_one(s)
    sens, y = s._estimate_leaf_sensitivities(0, **first)
    args = {"tree_idx": 0, "estimator_params": {}, "coreset": first["coreset"],
            "sensitivities": sens, "y": y, **bad}
    return s._create_estimator(**args)


_ESTIMATOR_GETTERS = {
    "get_estimator": ("tree_idx", "level", "seq_from", "seq_to", "percent", "percent_step",
                      "percent_n_steps", "sliding_window_size", "auto_adjust",
                      "adjust_threshold", "adjustment_strength", "random_state",
                      "return_preprocessing", "n_jobs"),
    "get_estimators": ("estimators_params", "tree_idx", "level", "seq_from", "seq_to",
                       "return_preprocessing", "n_jobs"),
    "_get_coreset_for_estimation": ("tree_idx", "level", "seq_from", "seq_to"),
    "_get_estimator_cls": ("tree_idx",),
}
_ESTIMATOR_GETTER_BASE = {"get_estimators": {"estimators_params": [{}]},
                          "_get_coreset_for_estimation": {"tree_idx": 0},
                          "_get_estimator_cls": {"tree_idx": 0}}

VALUE_ENTRIES += [
    *(ValueEntry(f"tree_{name}_{arg}",
                 lambda v, name=name, arg=arg: _quiet(
                     getattr(_estimating_service(), name),
                     **{**_ESTIMATOR_GETTER_BASE.get(name, {}), arg: v}))
      for name, args in _ESTIMATOR_GETTERS.items() for arg in args),
    *(ValueEntry(f"tree_estimate_leaf_sensitivities_{arg}",
                 lambda v, arg=arg: _quiet(_leaf_estimation, **{arg: v}),
                 # Target-encoded categories are refused as not supported.
                 documented=(NotImplementedError,) if arg == "te_used_cat_encoded" else ())
      for arg in ("tree_idx", "coreset", "preprocessing_dict", "ohe_used_cat_encoded",
                  "te_used_cat_encoded", "n_jobs")),
    *(ValueEntry(f"tree_create_estimator_{arg}",
                 lambda v, arg=arg: _quiet(_create_estimator, **{arg: v}))
      for arg in ("tree_idx", "estimator_params", "coreset", "sensitivities", "y")),
    *(ValueEntry(f"tree_save_estimator_{arg}",
                 lambda v, arg=arg: _quiet(_estimating_service().save_estimator,
                                           **{"file": "est", "as_json": True, arg: v}),
                 documented=(OSError,) if arg == "file" else ())
      for arg in ("file", "as_json", "return_filepaths", "n_jobs")),
    *(ValueEntry(f"tree_load_estimator_{arg}",
                 lambda v, arg=arg: _saved_estimator().load_estimator(
                     **{"file": "est", "preprocessing_file": "est_preprocessing.json", arg: v}),
                 documented=(OSError,) if "file" in arg else ())
      for arg in ("file", "preprocessing_file", "tree_idx")),
]


def _is_estimator(got):
    return isinstance(got, SensitivityEstimatorUnified)


# What the estimation entry points take: no sequence bound (None), any job
# count (None: the caller's thread; beyond the CPUs, capped), switches by
# their truth, and the estimator settings the estimator keeps as given.
_ESTIMATION_TAKES = {
    **{f"tree_{name}_{bound}": (("none",), lambda v, got: (
        _is_estimator(got) or (isinstance(got, list) and all(map(_is_estimator, got)))
        or isinstance(got, tuple)))
       for name in ("get_estimator", "get_estimators", "_get_coreset_for_estimation")
       for bound in ("seq_from", "seq_to")},
    **{f"tree_{name}_n_jobs": (("none", "huge_int", "giant_int"), lambda v, got: (
        _is_estimator(got) or (isinstance(got, list) and all(map(_is_estimator, got)))
        or (isinstance(got, tuple) and _is_estimator(got[0]))))
       for name in ("get_estimator", "get_estimators", "save_estimator")},
    "tree_estimate_leaf_sensitivities_n_jobs": (("none", "huge_int", "giant_int"), lambda v, got: (
        len(got[0]) == len(got[1]) == 120)),
    # None: no one-hot encoded column, as in the data here.
    "tree_estimate_leaf_sensitivities_ohe_used_cat_encoded": (("none",), lambda v, got: (
        len(got[0]) == 120)),
    **{f"tree_get_{name}_return_preprocessing": (ALL_VALUES, lambda v, got: (
        isinstance(got, tuple) and isinstance(got[1], dict)) if v else (
        _is_estimator(got) or isinstance(got, list)))
       for name in ("estimator", "estimators")},
    "tree_get_estimator_auto_adjust": (ALL_VALUES, lambda v, got: _same(got.auto_adjust, v)),
    "tree_get_estimator_random_state": (ALL_VALUES, lambda v, got: _same(got.random_state, v)),
    "tree_get_estimator_adjust_threshold": (("huge_int", "giant_int"),
                                            lambda v, got: got.adjust_threshold == v),
    "tree_get_estimator_sliding_window_size": (("none", "huge_int", "giant_int"),
                                               lambda v, got: got.sliding_window_size == v),
    "tree_get_estimator_adjustment_strength": (("float", "nan", "huge_int"), lambda v, got: (
        _same(got.adjustment_strength, float(v)))),
    # Shares of the rows around the percent given, those within (0, 100].
    "tree_get_estimator_percent": (("float",), lambda v, got: (
        sorted(got.sampling_ratios[0]) == [round(v + 0.1 * k, 10) for k in range(-5, 6)])),
    # Steps past (0, 100] are never kept: every share a step of 0.1 reaches from 1.
    "tree_get_estimator_percent_n_steps": (("huge_int", "giant_int"), lambda v, got: (
        sorted(got.sampling_ratios[0]) == sorted(
            {p for p in (round(1 + 0.1 * k, 10) for k in range(-20, 1000)) if 0 < p <= 100}))),
    "tree_get_estimator_percent_step": (("float", "huge_int"), lambda v, got: (
        sorted(got.sampling_ratios[0]) == sorted(
            p for p in (round(1 + float(v) * k, 10) for k in range(-5, 6)) if 0 < p <= 100))),
    # Any true value saves as JSON; the paths come with a true return_filepaths.
    "tree_save_estimator_as_json": (tuple(n for n in ALL_VALUES if n != "none"),
                                    lambda v, got: _is_estimator(got[0])),
    "tree_save_estimator_return_filepaths": (ALL_VALUES, lambda v, got: (
        len(got) == (4 if v else 2) and _is_estimator(got[0]))),
    "tree_save_estimator_file": (("unicode", "surrogate", "bytes"), lambda v, got: (
        os.path.isfile(v) and os.path.isfile(os.fsdecode(v) + "_preprocessing.json"))),
    # None: the tree of the last save.
    "tree_load_estimator_tree_idx": (("none",), lambda v, got: _is_estimator(got[0])),
}
TAKES.update(_ESTIMATION_TAKES)


# The tree services' entry points keep the switches and options they are given
# (`copy`, `seq`, `verbose`, `as_df`, ... are taken by their truth or stored as
# given and checked where used; sizes and job counts are capped): a build gives
# the built service, a getter its result.
_TREE_TAKES = {
    "tree_build_copy": ALL_VALUES,
    "tree_build_from_df_copy": ALL_VALUES,
    "tree_build_from_df_n_jobs": ('none', 'huge_int', 'giant_int'),
    "tree_build_from_df_seq": ALL_VALUES,
    "tree_build_from_df_target_datasets": ('none',),
    "tree_build_from_df_verbose": ('huge_int', 'giant_int'),
    "tree_build_from_file_local_copy_dir": ('none', 'unicode', 'surrogate', 'nul'),
    "tree_build_from_file_n_jobs": ('none', 'huge_int', 'giant_int'),
    "tree_build_from_file_reader_chunk_size_param_name": ('none',),
    "tree_build_from_file_reader_kwargs": ('none',),
    "tree_build_from_file_seq": ALL_VALUES,
    "tree_build_from_file_target_file_path": ('none',),
    "tree_build_from_file_verbose": ('huge_int', 'giant_int'),
    "tree_build_indices": ('none',),
    "tree_build_n_jobs": ('none', 'huge_int', 'giant_int'),
    "tree_build_props": ('none',),
    "tree_build_sample_weight": ('none',),
    "tree_build_seq": ALL_VALUES,
    "tree_build_verbose": ('huge_int', 'giant_int'),
    "tree_get_cleaning_samples_class_size": ('none',),
    "tree_get_cleaning_samples_ignore_indices": (
        'none', 'unicode', 'surrogate', 'nul', 'bytes', 'list', 'dict'),
    "tree_get_cleaning_samples_ignore_seen_samples": ALL_VALUES,
    "tree_get_cleaning_samples_select_from_function": ('none',),
    "tree_get_cleaning_samples_select_from_indices": (
        'none', 'unicode', 'surrogate', 'nul', 'bytes', 'list', 'dict'),
    "tree_get_cleaning_samples_size": ('huge_int', 'giant_int'),
    "tree_get_coreset_as_df": ALL_VALUES,
    "tree_get_coreset_inverse_class_weight": ALL_VALUES,
    # A value that is no path is refused, never written to a file named after it.
    "tree_get_coreset_save_path": ('none', 'unicode', 'surrogate', 'bytes'),
    "tree_get_coreset_seq_from": ALL_VALUES,
    "tree_get_coreset_seq_to": ALL_VALUES,
    "tree_get_coreset_sparse_threshold": ('float', 'nan', 'huge_int'),
    "tree_get_coreset_with_index": ALL_VALUES,
    "tree_get_important_samples_class_size": ('none',),
    "tree_get_important_samples_ignore_indices": (
        'none', 'unicode', 'surrogate', 'nul', 'bytes', 'list', 'dict'),
    "tree_get_important_samples_ignore_seen_samples": ALL_VALUES,
    "tree_get_important_samples_select_from_function": ('none',),
    "tree_get_important_samples_select_from_indices": (
        'none', 'unicode', 'surrogate', 'nul', 'bytes', 'list', 'dict'),
    "tree_get_important_samples_size": ('huge_int', 'giant_int'),
    "tree_partial_build_copy": ALL_VALUES,
    "tree_partial_build_from_df_copy": ALL_VALUES,
    "tree_partial_build_from_df_n_jobs": ('none', 'huge_int', 'giant_int'),
    "tree_partial_build_from_df_seq": ALL_VALUES,
    "tree_partial_build_from_df_target_datasets": ('none',),
    "tree_partial_build_from_df_verbose": ('huge_int', 'giant_int'),
    "tree_partial_build_from_file_local_copy_dir": ('none', 'unicode', 'surrogate', 'nul'),
    "tree_partial_build_from_file_n_jobs": ('none', 'huge_int', 'giant_int'),
    "tree_partial_build_from_file_reader_chunk_size_param_name": ('none',),
    "tree_partial_build_from_file_reader_kwargs": ('none',),
    "tree_partial_build_from_file_seq": ALL_VALUES,
    "tree_partial_build_from_file_target_file_path": ('none',),
    "tree_partial_build_from_file_verbose": ('huge_int', 'giant_int'),
    "tree_partial_build_indices": ('none',),
    "tree_partial_build_n_jobs": ('none', 'huge_int', 'giant_int'),
    "tree_partial_build_props": ('none',),
    "tree_partial_build_sample_weight": ('none',),
    "tree_partial_build_seq": ALL_VALUES,
    "tree_partial_build_verbose": ('huge_int', 'giant_int'),
}
# Of the resampling and refinement operations, `verbose` is taken by its
# truth, `model` is only handed to the encoding, and a float or an int that
# converts is a sparse threshold; a round number or size too large for any
# sample gives the smallest count, and a round no draw has gives empty data.
_OPERATION_TAKES = {
    "tree_get_resampling_level_verbose": ALL_VALUES,
    "tree_get_resample_training_data_model": ALL_VALUES,
    "tree_get_resample_training_data_params": ('none', 'dict'),
    "tree_get_resample_training_data_preprocessing_info": ('none',),
    "tree_get_resample_training_data_sparse_threshold": ('float', 'nan', 'huge_int'),
    "tree_get_resample_nodes_n_rounds": ('huge_int', 'giant_int'),
    "tree_get_resampling_level_n_rounds": ('huge_int', 'giant_int'),
    "tree_get_refinement_data_model": ALL_VALUES,
    "tree_get_refinement_data_params": ('none', 'dict'),
    "tree_get_refinement_data_preprocessing_info": ('none',),
    "tree_get_refinement_data_sparse_threshold": ('float', 'nan', 'huge_int'),
    "tree_get_resample_iteration_data_iteration": ('huge_int', 'giant_int'),
    "tree_n_refinement_rounds_coreset_size": ('huge_int',),
    "tree_n_refinement_rounds_n_instances": ('huge_int', 'giant_int'),
}


def _same_result(got, expected):
    """Equal results: mappings key by key, sequences item by item, arrays and
    frames by value (NaN equal to NaN), tree nodes by address and sample."""
    if isinstance(expected, dict):
        return isinstance(got, dict) and got.keys() == expected.keys() and all(
            _same_result(got[k], expected[k]) for k in expected)
    if isinstance(expected, (list, tuple)):
        return (type(got) is type(expected) and len(got) == len(expected)
                and all(map(_same_result, got, expected)))
    if isinstance(expected, pd.DataFrame):
        return isinstance(got, pd.DataFrame) and got.equals(expected)
    if isinstance(expected, np.ndarray):
        return (isinstance(got, np.ndarray) and got.shape == expected.shape
                and np.array_equal(got, expected, equal_nan=expected.dtype.kind in "fc"))
    if scipy.sparse.issparse(expected):
        return scipy.sparse.issparse(got) and _same_result(got.toarray(), expected.toarray())
    return _same(got, expected)


def _plain(result):
    """`result` with each tree node as its address and sample, which stay
    readable once the service holding the node is gone."""
    if isinstance(result, dict):
        return {k: _plain(v) for k, v in result.items()}
    if isinstance(result, (list, tuple)):
        return type(result)(map(_plain, result))
    if hasattr(result, "node_id"):
        return (result.node_id, np.array(result.coreset_idxs))
    return result


def _as_valid(call):
    """What `call` gives with a valid value, computed once (the services it
    runs on are built alike every time) and compared with the odd value's."""
    cache = []

    def expected():
        if not cache:
            cache.append(_plain(_quiet(call)))
        return cache[0]
    return expected


def _densified(result):
    """`result` with its sparse matrices as arrays."""
    if isinstance(result, dict):
        return {k: _densified(v) for k, v in result.items()}
    if isinstance(result, (list, tuple)):
        return type(result)(map(_densified, result))
    return result.toarray() if scipy.sparse.issparse(result) else result


def _holds_sparse(result):
    if isinstance(result, dict):
        return any(map(_holds_sparse, result.values()))
    if isinstance(result, (list, tuple)):
        return any(map(_holds_sparse, result))
    return scipy.sparse.issparse(result)


# A round number too large for any sample resamples as many rounds as a
# large valid one; a round no draw has gives empty data; the refinement round
# count is at least 1 and at most 10.
_OPERATION_VALID = {
    **{f"tree{name}_{arg}": (lambda v, name=name, arg=arg: _tree_operation(
        name, arg, _TREE_OPERATIONS[name][1][arg]))
       for name, arg in (("_get_resampling_level", "verbose"),
                         ("_get_resample_training_data", "model"),
                         ("_get_resample_training_data", "params"),
                         ("_get_resample_training_data", "preprocessing_info"),
                         ("_get_refinement_data", "model"),
                         ("_get_refinement_data", "params"),
                         ("_get_refinement_data", "preprocessing_info"))},
    **{f"tree{name}_n_rounds": (lambda v, name=name: _tree_operation(name, "n_rounds", 10**6))
       for name in ("_get_resample_nodes", "_get_resampling_level")},
}


def _same_as_valid(call):
    expected = _as_valid(lambda: call(None))
    return lambda v, got: _same_result(_plain(got), expected())


def _same_rows_by_threshold(name):
    """The rows come back sparse exactly when the threshold is above any density."""
    expected = _as_valid(lambda: _tree_operation(name, "sparse_threshold", 0.01))
    return lambda v, got: (_same_result(_densified(got), expected())
                           and _holds_sparse(got) == (float(v) > 1))


_OPERATION_CHECKS = {
    **{name: _same_as_valid(call) for name, call in _OPERATION_VALID.items()},
    **{f"tree{name}_sparse_threshold": _same_rows_by_threshold(name)
       for name in ("_get_resample_training_data", "_get_refinement_data")},
    "tree_get_resample_iteration_data_iteration": lambda v, got: (
        len(got) == 3 and all(len(part) == 0 for part in got)),
    "tree_n_refinement_rounds_coreset_size": lambda v, got: got == 1,
    "tree_n_refinement_rounds_n_instances": lambda v, got: got == 10,
}
# The training data and the refinement data are handed back with what a fit
# of the valid arguments gets; only `params`' dictionary changes nothing here.
TAKES.update({name: (takes, _OPERATION_CHECKS[name]) for name, takes in _OPERATION_TAKES.items()})


def _tree_coreset_of(build):
    """The coreset at level 0 of a service `build` makes with valid arguments."""
    return _as_valid(lambda: _TREE_BUILDS[build](_tree_service(built=False),
                                                 verbose=0).get_coreset())


def _tree_build_check(name):
    """A build given a value it takes by its truth, or stores and checks
    where used, builds what the build of valid arguments builds."""
    build = name[len("tree_"):].rsplit("_", 1)[0]
    while build not in _TREE_BUILDS:
        build = build.rsplit("_", 1)[0]
    expected = _tree_coreset_of(build)
    return lambda v, got: (isinstance(got, CoresetTreeServiceLG) and got._built
                           and _same_result(got.get_coreset(), expected()))


def _tree_getter_check(name):
    """A getter given a value it ignores here (no class weights, the stage
    "user"), or takes by its truth, answers as with a valid value; values that
    name no row select or ignore none; a size beyond the rows returns them
    all; sequence bounds select nothing from rows without a sequence."""
    getter, arg = next((g, name[len(f"tree_{g}_"):]) for g in _TREE_GETTERS
                       if name.startswith(f"tree_{g}_"))
    base = dict(_TREE_GETTER_BASE.get(getter, {}))

    def answer(**kw):
        return _as_valid(lambda: getattr(_tree_service(), getter)(**{**base, **kw}))
    plain = answer()
    if arg == "size":
        large = answer(size=10**6)
        return lambda v, got: _same_result(got, large())
    if arg in ("ignore_indices", "select_from_indices"):
        # Only the integers among the values (the 1 of [1, "a"], the bytes'
        # values) can name rows: the answer is that of those alone.
        def same_as_indexes(v, got):
            indexes = None if v is None else [x for x in v if isinstance(x, int)]
            return _same_result(got, _quiet(getattr(_tree_service(), getter),
                                            **{**base, arg: indexes}))
        return same_as_indexes
    if arg in ("seq_from", "seq_to"):
        # A bound selects the nodes whose sequence range meets it, and the rows
        # here have no sequence: any bound selects none.
        return lambda v, got: _same_result(got, plain()) if v is None else (
            got["n_represents"] == 0 and all(
                len(got[k]) == 0 for k in ("ind", "X", "y", "w")))
    if arg == "with_index":
        # Taken by its truth: the index comes first in the rows.
        def same_with_index(v, got):
            expected = plain()
            X = got["X"]
            if v:
                X = X[:, 1:] if np.array_equal(X[:, 0], expected["ind"]) else None
            return X is not None and _same_result({**got, "X": X}, expected)
        return same_with_index
    if arg == "as_df":
        def same_as_df(v, got):
            expected = plain()
            return (isinstance(got["X"], pd.DataFrame) == bool(v)
                    and np.array_equal(np.asarray(got["X"], dtype=float), expected["X"])
                    and _same_result({k: got[k] for k in got if k != "X"},
                                     {k: expected[k] for k in expected if k != "X"}))
        return same_as_df
    return lambda v, got: _same_result(got, plain())


TAKES.update({name: (takes, _tree_getter_check(name) if "_get_" in name else
                      _tree_build_check(name))
              for name, takes in _TREE_TAKES.items()})



# The cloud back-ends, built without a server: their operations that reach the
# store are given only values refused before any request (text would be sent).
_AZURE_TEST_STRING = ("AccountName=acc;AccountKey=a2V5;BlobEndpoint=http://127.0.0.1:9/acc;"
                      "FileEndpoint=http://127.0.0.1:9/acc")


def _cloud_backend(module, class_name):
    # S3 is refused without any keys at all: these are never sent.
    NimbrelConfiguration(config_dict={"azure": {"storage_connection_string": _AZURE_TEST_STRING},
                                      "aws": {"access_key_id": "testing",
                                              "secret_access_key": "testing"}})
    backend = getattr(importlib.import_module(f"nimbrel.data.storage.{module}"), class_name)
    # The GCS library takes anonymous credentials for an emulator; nothing listens there.
    with mock.patch.dict(os.environ, {"STORAGE_EMULATOR_HOST": "http://127.0.0.1:9",
                                      "AWS_EC2_METADATA_DISABLED": "true"}):
        return backend()


_CLOUD_BACKENDS = [("s3_store", "StorageAWS", "s3://b/k"), ("gcs_store", "StorageGCP", "gs://b/k"),
                   ("blob_store", "StorageAzureBlob", "https://acc.blob.core.windows.net/c/k"),
                   ("fileshare_store", "StorageAzureFile", "https://acc.file.core.windows.net/s/k")]
_TEXT_VALUES = ("unicode", "surrogate", "nul")

VALUE_ENTRIES += [
    *(ValueEntry(f"{module}_{operation}",
                 lambda v, m=module, c=cls, o=operation: getattr(_cloud_backend(m, c), o)(v))
      for module, cls, _ in _CLOUD_BACKENDS
      for operation in ("parents", "parent", "stem", "name", "is_absolute", "_parse_url")),
    *(ValueEntry(f"{module}_joinpath_{side}",
                 lambda v, m=module, c=cls, u=url, side=side: _cloud_backend(m, c).joinpath(
                     *((v, "x") if side == "dir" else (u, v))))
      for module, cls, url in _CLOUD_BACKENDS for side in ("dir", "name")),
    *(ValueEntry(f"{module}_{operation}",
                 lambda v, m=module, c=cls, o=operation: getattr(_cloud_backend(m, c), o)(v),
                 skip=_TEXT_VALUES)
      for module, cls, _ in _CLOUD_BACKENDS
      for operation in ("read_bytes", "exists", "is_dir", "is_file", "mkdir", "remove_dir")),
    # Bytes are the data to write: only the other values are bad.
    *(ValueEntry(f"{module}_dump_bytes_data",
                 lambda v, m=module, c=cls, u=url: _cloud_backend(m, c).dump_bytes(v, u),
                 skip=(*_TEXT_VALUES, "bytes"))
      for module, cls, url in _CLOUD_BACKENDS),
    # No copy directory (None) is a plain read.
    *(ValueEntry(f"{module}_read_bytes_copy_dir",
                 lambda v, m=module, c=cls, u=url: _cloud_backend(m, c).read_bytes(u, v),
                 skip=(*_TEXT_VALUES, "none"))
      for module, cls, url in _CLOUD_BACKENDS),
    *(ValueEntry(f"{module}_{name}", lambda v, m=module, c=cls, u=url, call=call: call(
        _cloud_backend(m, c), u, v), skip=_TEXT_VALUES)
      for module, cls, url in _CLOUD_BACKENDS
      for name, call in (("dump_bytes_path", lambda b, u, v: b.dump_bytes(b"x", v)),
                         ("storage_to_local", lambda b, u, v: b.storage_to_local(v, "x")),
                         ("local_copy_path", lambda b, u, v: b.local_copy(v, "copies")),
                         ("local_copy_dir", lambda b, u, v: b.local_copy(u, v)),
                         ("local_to_storage", lambda b, u, v: b.local_to_storage("x", v)))),
]

# A text that is no address is a key relative to the store: its last
# component is itself, it is not absolute, and it joins with "/". Object
# stores read it as a key in no bucket, the Azure stores as a container (or
# share) name.
_CLOUD_TEXT_TAKES = {
    "name": lambda b, u, v, got: got == v,
    "stem": lambda b, u, v, got: got == v,
    "is_absolute": lambda b, u, v, got: got is False,
    "joinpath_dir": lambda b, u, v, got: got == v + "/x",
    "joinpath_name": lambda b, u, v, got: got == u + "/" + v,
    "_parse_url": lambda b, u, v, got: got == (("", v) if u.split(":")[0] in ("s3", "gs")
                                               else (v, "")),
    "parent": lambda b, u, v, got: got == (u.split(":")[0] + ":/" if u.split(":")[0] in ("s3", "gs")
                                           else u.split("/", 3)[0] + "//" + u.split("/")[2]
                                           + "/" + v + "/"),
}
_CLOUD_TEXT_TAKES["parents"] = lambda b, u, v, got: (
    len(got) == 1 and _CLOUD_TEXT_TAKES["parent"](b, u, v, got[0]))
TAKES.update({f"{module}_{operation}": (_TEXT_VALUES, lambda v, got, u=url, c=check: c(None, u, v, got))
              for module, _, url in _CLOUD_BACKENDS
              for operation, check in _CLOUD_TEXT_TAKES.items()})


# The named tree services: every constructor keyword bad in turn (with the
# usages the service requires, cleaning included for k-means), and the
# arguments of the hooks they add.
_NAMED_TREES = ("LG", "DTC", "KMeans", "LR", "PCA", "SVD")
_NAMED_REQUIRED = {"KMeans": {"optimized_for": ["training", "cleaning"]},
                   "LR": {"optimized_for": "training"}, "PCA": {"optimized_for": "training"}}


def _named_tree_cls(name):
    return getattr(named_trees, f"CoresetTreeService{name}")


def _named_tree(name, **kw):
    return _named_tree_cls(name)(**{**_NAMED_REQUIRED.get(name, {}), **kw})


# SVD has no constructor: the base's keywords.
_NAMED_TREE_PARAMS = {name: [p for p in inspect.signature(_named_tree_cls(name)).parameters]
                      for name in _NAMED_TREES if name != "SVD"}
_NAMED_TREE_PARAMS["SVD"] = [p for p in _NAMED_TREE_PARAMS["LG"] if p != "build_w_estimation"]

VALUE_ENTRIES += [
    *(ValueEntry(f"named_tree_{name}_{param}",
                 lambda v, name=name, param=param: _quiet(_named_tree, name, **{param: v}))
      for name in _NAMED_TREES for param in _NAMED_TREE_PARAMS[name]),
    *_hook_value_entries("tree_", _tree_kmeans_service, named_trees.CoresetTreeServiceDTC),
    # (scikit-learn's classifier test warns of its own deprecation for a value
    # that is no estimator.)
    ValueEntry("tree_dtc_service_print_model_warning_model",
               lambda v: _quiet(_named_tree("DTC")._print_model_warning, v)),
    ValueEntry("tree_dtc_service_print_model_warning_model_type",
               lambda v: _named_tree("DTC")._print_model_warning(KMeans, v)),
]


def _named_tree_takes(name, param):
    """What the constructor of `name` takes for `param`: kept as given (None:
    the defaults) and checked where used; exact ints of any size; flags by
    their truth."""
    if param in ("chunk_by", "node_train_function", "node_metadata_func", "model_cls",
                 "build_w_estimation"):
        return ALL_VALUES
    # The base keeps its sizing hints as given, all but the memory, which
    # every service checks: a whole number or a fraction of a gigabyte, no
    # more than a 64-bit machine addresses.
    if param == "max_memory_gb":
        return ("none", "float")
    if name == "SVD" and param in ("n_instances", "n_classes", "node_train_function_params"):
        return ALL_VALUES
    if param in ("n_instances", "n_classes", "chunk_size"):
        return ("none", "huge_int", "giant_int")
    if param == "k":
        return ("huge_int", "giant_int")
    if param == "working_directory":
        return WORKING_DIRECTORIES
    if param == "cache_dir":
        return HDF5_DIRECTORIES
    if param == "node_train_function_params":
        return ("none", "dict")
    if param == "optimized_for":
        return ()
    return ("none",)


def _named_tree_took(name, param):
    cls = _named_tree_cls(name)

    def check(v, got):
        if not isinstance(got, cls):
            return False
        if param == "build_w_estimation":
            return (got.build_w_estimation is v
                    and got.coreset_params["training"].enable_estimation is bool(v))
        if param == "model_cls" and v is not None:
            return got.model_cls is v and got.user_set_model is True
        if param == "k":
            return got.params["k"] == v and got.coreset_params["cleaning"].k == v
        return True
    return check


TAKES.update({f"named_tree_{name}_{param}": (_named_tree_takes(name, param),
                                             _named_tree_took(name, param))
              for name in _NAMED_TREES for param in _NAMED_TREE_PARAMS[name]
              if _named_tree_takes(name, param)})
TAKES.update({
    # Any value is a model the warning finds no regressor in; any model type
    # no "Classifier" (KMeans is neither kind): nothing to warn of.
    "tree_dtc_service_print_model_warning_model": (ALL_VALUES, lambda v, got: got is None),
    "tree_dtc_service_print_model_warning_model_type": (ALL_VALUES, lambda v, got: got is None),
    "tree_kmeans_service_fit_internal_n_clusters": (("none",), lambda v, got: (
        isinstance(got, KMeans) and got.cluster_centers_.shape == (8, 3))),
    "tree_kmeans_service_fit_internal_preprocessing_info": (("none", "dict"), lambda v, got: (
        isinstance(got, KMeans) and got.cluster_centers_.shape == (2, 3))),
    # Converted to a number, and not used.
    "tree_kmeans_service_fit_internal_sparse_threshold": (
        ("float", "nan", "huge_int"), lambda v, got: isinstance(got, KMeans)),
    "tree_kmeans_service_fit_internal_model_fit_params": (("none",), lambda v, got: (
        isinstance(got, KMeans) and got.cluster_centers_.shape == (2, 3))),
    # A mapping (or None: no stage) is read for the stage.
    "tree_kmeans_service_fit_internal_params": (("none", "dict"), lambda v, got: (
        isinstance(got, KMeans))),
    **{f"tree_dtc_service_fit_internal_{name}": (takes, lambda v, got: hasattr(got, "predict"))
       for name, takes in _HOOK_TAKES},
})


def _value_rows():
    for entry in VALUE_ENTRIES:
        for name in BAD_VALUES:
            if name not in entry.skip:
                yield pytest.param(entry, name, id=f"{entry.name}-{name}")


def test_every_taking_entry_exists():
    names = {entry.name for entry in VALUE_ENTRIES}
    assert not set(TAKES) - names


@pytest.mark.parametrize("entry, value_name", list(_value_rows()))
def test_bad_value(entry, value_name, isolated_process):
    value = BAD_VALUES[value_name]
    takes, check = TAKES.get(entry.name, ((), None))
    if value_name in takes:
        got = entry.call(value)
        assert check(value, got), f"{entry.name}({value_name}) returned {got!r}"
        return
    # An int past what a float holds (10**400) may be refused as Python's
    # float() refuses it; an int argument is refused, past 64 bits, with a
    # ValueError that names it (see test_int_past_64_bits).
    allowed = (TypeError, ValueError, OverflowError) if value_name.endswith("_int") \
        else (TypeError, ValueError)
    allowed += entry.documented
    with pytest.raises(Exception) as err:  # noqa: PT011 - the type is checked below
        entry.call(value)
    assert_clear_error(err.value, allowed)


# ---------------------------------------------------------------------------
# Integers past the 64-bit range
# ---------------------------------------------------------------------------

# Every integer argument of the compiled functions is given the first ints a
# 64-bit integer cannot hold, and the last it can. Each is taken (the call
# returns) where the function takes any int, or refused with a ValueError
# that names the argument: never an OverflowError, a MemoryError or the
# binding's cast error, whatever the width the value would have in C++.
INT_EDGES = {"2**63": 2**63, "2**64": 2**64, "-2**63-1": -2**63 - 1,
             "2**63-1": 2**63 - 1, "-2**63": -2**63}
BEYOND = ("2**63", "2**64", "-2**63-1")
TOP = ("2**63", "2**64", "2**63-1")          # the large ones, taken by "no limit" counts
ALL_EDGES = tuple(INT_EDGES)


@dataclasses.dataclass
class IntEntry:
    name: str
    argument: str
    call: Callable[[Any], Any]
    takes: tuple = ()        # the labels of INT_EDGES the call returns for
    words: tuple = ()        # other names the refusal may give the argument (a library's)
    refused_as: tuple = (ValueError,)


def _value_entry(name):
    return next(entry.call for entry in VALUE_ENTRIES if entry.name == name)


def _int_entry(name, argument, takes=(), words=()):
    """A row made of the ValueEntry `name`, which gives `argument` its value."""
    return IntEntry(name, argument, _value_entry(name), takes, words)


def _dtr_sample(size):
    coreset = dtc.CoresetDTR(random_state=0)
    coreset.build(X, Y, W, coreset_size=10)
    return coreset.sample(coreset_size=size)


_CSR = (CSR_PTR, CSR_COLUMNS, CSR_VALUES)
_SEEDS_TAKEN = ("2**63", "2**64", "2**63-1")   # numpy seeds any non-negative int
# The seeding of the k-means coresets is the legacy RandomState's: seeds below 2**32.
_LEGACY_SEEDS_TAKEN = ()

INT_ENTRIES = [
    # array_ops: counts and widths of buffers, read as 64-bit integers.
    IntEntry("take_rows", "width",
             lambda v: ao.take_rows(MATRIX, np.array([2, 0]), np.zeros(12), v)),
    IntEntry("centre_rows", "width",
             lambda v: ao.centre_rows(MATRIX, np.zeros(12), v, np.array([0.5, -1.0]))),
    IntEntry("centre_rows_own_mean", "width",
             lambda v: ao.centre_rows_own_mean(MATRIX, np.zeros(9), v)),
    *(IntEntry(f"gram_update_{name}", name, lambda v, name=name: ao.gram_update(
        MATRIX.reshape(-1).copy(), **{"n": 3, "cols": 2, "width": 2, name: v},
        gram=np.zeros(4))) for name in ("n", "cols", "width")),
    *(IntEntry(f"triangular_product_{name}", name, lambda v, name=name: ao.triangular_product(
        MATRIX.reshape(-1).copy(), **{"n": 3, "cols": 2, "width": 2, name: v},
        factor=np.array([2.0, 0.0, -1.0, 3.0]))) for name in ("n", "cols", "width")),
    IntEntry("block_moments", "block_rows",
             lambda v: ao.block_moments(MATRIX, np.zeros(4), v, np.zeros(4))),
    IntEntry("block_scores", "block_rows",
             lambda v: ao.block_scores(MATRIX, np.zeros(4), v, np.array([0.5, -1.0]),
                                       np.array([2.0, 0.0, -1.0, 3.0]), np.zeros(3))),
    IntEntry("csr_indicator_columns_n_cols", "n_cols",
             lambda v: ao.csr_indicator_columns(*_CSR, v)),
    IntEntry("csr_indicator_leverage_n_cols", "n_cols",
             lambda v: ao.csr_indicator_leverage(*_CSR, v, CSR_CATEGORY, CSR_PLACE)),
    IntEntry("csr_indicator_leverage_sparse_share", "sparse_share",
             lambda v: ao.csr_indicator_leverage(*_CSR, 4, CSR_CATEGORY, CSR_PLACE,
                                                 sparse_share=v),
             ("2**63-1",)),
    _int_entry("check_random_state", "random_state", _SEEDS_TAKEN),
    # Coresets and their sensitivity functions.
    *(IntEntry(f"{f.__name__}_k", "k", lambda v, f=f: _quiet(f, X, k=v), words=("n_clusters",))
      for f in (cc.sensitivity_practical, cc.sensitivity_offline)),
    *(_int_entry(f"{f.__name__}_random_state", "random_state", _LEGACY_SEEDS_TAKEN)
      for f in (cc.sensitivity_practical, cc.sensitivity_offline)),
    # All rows for a size past them; a size that is no positive int is the
    # sampling's one TypeError, which names it.
    IntEntry("kmeans_sample_coreset_size", "coreset_size",
             lambda v: _practical_coreset().sample(coreset_size=v, random_state=0), TOP,
             refused_as=(TypeError,)),
    IntEntry("sensitivity_kmeans_k", "k", lambda v: uc.sensitivity_kmeans(X, k=v, random_state=0),
             words=("n_clusters",)),
    IntEntry("sensitivity_kmeans_random_state", "random_state",
             lambda v: uc.sensitivity_kmeans(X, k=3, random_state=v), _SEEDS_TAKEN),
    IntEntry("sensitivity_gmm_k", "k", lambda v: mc.sensitivity_gmm(X, W, k=v, random_state=0),
             words=("n_clusters",)),
    IntEntry("sensitivity_gmm_random_state", "random_state",
             lambda v: mc.sensitivity_gmm(X, W, k=3, random_state=v)),
    # More components than columns keep them all.
    IntEntry("sensitivity_pca_n_components", "n_components",
             lambda v: pc.sensitivity_pca(X, W, n_components=v), TOP),
    IntEntry("regression_sensitivity_lrsvd_n_components", "n_components",
             lambda v: rc.sensitivity_lrsvd(X, Y, W, n_components=v), TOP),
    IntEntry("logit_sensitivity_lrsvd_n_components", "n_components",
             lambda v: lc.sensitivity_lrsvd(X, Y > Y.mean(), W, n_components=v), TOP),
    IntEntry("sensitivity_lgqda_n_components", "n_components",
             lambda v: lc.sensitivity_lgqda(X, Y > Y.mean(), W, n_components=v), TOP),
    _int_entry("sensitivity_logit_sketch_size", "sketch_size"),
    _int_entry("sensitivity_logit_random_state", "random_state", _SEEDS_TAKEN),
    _int_entry("sensitivity_partition_leaf_nodes", "partition_tree_max_leaf_nodes", TOP),
    _int_entry("sensitivity_partition_random_state", "random_state", _SEEDS_TAKEN),
    _int_entry("sensitivity_dtc_y_clust_d_b_random_state", "random_state", _SEEDS_TAKEN),
    _int_entry("sensitivity_dtc_y_clust_d_b_preset_k", "preset_k", words=("n_clusters",)),
    # A formula of the size given.
    _int_entry("cluster_scorer_sample_size", "full_training_size", ALL_EDGES),
    _int_entry("cluster_labeling_coreset_size", "coreset_size", TOP),
    _int_entry("cluster_labeling_k", "k", words=("n_clusters",)),
    IntEntry("analytics_build_coreset_size", "coreset_size",
             lambda v: CoresetAnalytics().build(X, w=W, coreset_size=v), TOP),
    # A count of rounds: none below 1.
    IntEntry("analytics_rebuild_n_iter", "n_iter",
             lambda v: CoresetAnalytics().rebuild(X, coreset_size=5, n_iter=v), ALL_EDGES),
    IntEntry("dtr_sample_coreset_size", "coreset_size", _dtr_sample, TOP),
    IntEntry("pca_n_components", "n_components", lambda v: CoresetPCA(
        n_components=v, dtype="float64").build(X, w=W, coreset_size=10), ALL_EDGES),
    # A seed of the coreset classes is read by the package's random-state rule.
    *(IntEntry(f"{cls.__name__}_random_state", "random_state", lambda v, cls=cls, kw=kw: cls(
        random_state=v, **kw).build(X, w=W, coreset_size=10), _SEEDS_TAKEN)
      for cls, kw in ((CoresetKMeans, {}), (CoresetGMM, {"k": 3}), (CoresetUniform, {}),
                      (CoresetPCA, {"dtype": "float64"}))),
    IntEntry("CoresetLG_random_state", "random_state",
             lambda v: CoresetLG(random_state=v).build(LX, LY, coreset_size=10), _SEEDS_TAKEN),
    IntEntry("sensitivity_dtc_y_clust_kde_isj_random_state", "random_state",
             lambda v: dtc.sensitivity_dtc_y_clust_kde_isj(X, np.r_[Y[:12], Y[12:] + 100.0],
                                                           random_state=v), _SEEDS_TAKEN),
    # Estimators.
    _int_entry("estimator_adjust_threshold", "adjust_threshold", ALL_EDGES),
    # Steps past (0, 100] are never kept; the window and the threshold are
    # kept as given (a window of none or fewer keeps nothing).
    *(IntEntry(f"estimator_from_sensitivities_{name}", name,
               lambda v, name=name: SensitivityEstimatorLightweight.from_sensitivities(
                   MU, 1.0, 2.0, SENSITIVITIES, **{name: v}), takes)
      for name, takes in (("percent_n_steps", TOP), ("sliding_window_size", ALL_EDGES),
                          ("adjust_threshold", ALL_EDGES))),
    # Kept as given, read as a slice bound and a limit.
    _int_entry("wsvd_k", "k", ALL_EDGES),
    _int_entry("encoder_max_categories", "max_categories", ALL_EDGES),
    # Data managers and files.
    _int_entry("hdf5_read_data", "chunk_size", TOP),
    _int_entry("sqlite_read_data", "chunk_size", TOP),
    _int_entry("csv_scan_lines_columns", "columns"),
    # LightGBM refinement.
    _int_entry("lgb_set_leaf_output_tree_id", "tree_id"),
    _int_entry("lgb_set_leaf_output_leaf_id", "leaf_id"),
    _int_entry("refine_iteration_current_iteration", "current_iteration"),
    _int_entry("refinement_callback_steps", "n_refinement_steps", ALL_EDGES),
    # Services.
    _int_entry("service_cleaning_size", "size", TOP),
    _int_entry("service_cleaning_class_size_value", "class_size", TOP),
    *(_int_entry(f"{prefix}kmeans_service_fit_internal_n_clusters", "n_clusters")
      for prefix in ("", "tree_")),
    # The sizing hints are kept as given and checked where used; a chunk size
    # below -1 is refused.
    *(_int_entry(f"named_tree_{name}_{param}", param, TOP if param == "chunk_size" else ALL_EDGES)
      for name in _NAMED_TREES for param in ("n_instances", "n_classes", "chunk_size", "k")
      if param in _NAMED_TREE_PARAMS[name] and (name, param) != ("SVD", "n_classes")),
    *(_int_entry(f"tree_{build}_{param}", param, TOP if param == "n_jobs" else ALL_EDGES)
      for build in ("build", "build_from_df", "build_from_file", "partial_build",
                    "partial_build_from_df", "partial_build_from_file")
      for param in ("n_jobs", "verbose")),
    *(_int_entry(f"tree_{name}_{param}", param) for name, params in (
        ("get_coreset", ("tree_idx", "level")),
        ("get_hyperparameter_tuning_data", ("tree_idx", "level")),
        ("get_estimator", ("tree_idx", "level")),
        ("get_estimators", ("tree_idx", "level")),
        ("_get_coreset_for_estimation", ("tree_idx", "level")),
        ("_get_estimator_cls", ("tree_idx",)),
        ("estimate_leaf_sensitivities", ("tree_idx",)),
        ("create_estimator", ("tree_idx",)),
        ("load_estimator", ("tree_idx",)),
        ("get_resampling_level", ("tree_idx",)),
        ("get_resample_nodes", ("tree_idx", "level")),
        ("get_resample_training_data", ("tree_idx", "level")),
        ("get_refinement_data", ("tree_idx",)),
    ) for param in params),
    *(_int_entry(f"tree_{name}_n_jobs", "n_jobs", TOP)
      for name in ("get_estimator", "get_estimators", "estimate_leaf_sensitivities",
                   "save_estimator")),
    _int_entry("tree_get_estimator_percent_n_steps", "percent_n_steps", TOP),
    # Kept as given by the estimator (a seed is read when it first draws).
    *(_int_entry(f"tree_get_estimator_{param}", param, ALL_EDGES)
      for param in ("sliding_window_size", "adjust_threshold", "random_state")),
    *(_int_entry(f"tree_get_{name}_samples_size", "size", TOP)
      for name in ("cleaning", "important")),
    # Counts of rounds and of rows, only compared (no rounds below 2 iterations).
    *(_int_entry(f"tree_{name}_n_rounds", "n_rounds", ALL_EDGES)
      for name in ("get_resampling_level", "get_resample_nodes")),
    _int_entry("tree_get_resample_iteration_data_iteration", "iteration", ALL_EDGES),
    _int_entry("tree_get_resample_training_data_n_iter", "n_iter", ("-2**63-1", "-2**63")),
    *(_int_entry(f"tree_n_refinement_rounds_{param}", param, ALL_EDGES)
      for param in ("coreset_size", "n_instances")),
]


@pytest.mark.parametrize("entry, value_name", [
    pytest.param(entry, name, id=f"{entry.name}-{name}")
    for entry in INT_ENTRIES for name in INT_EDGES])
def test_int_past_64_bits(entry, value_name, isolated_process):
    value = INT_EDGES[value_name]
    if value_name in entry.takes:
        _quiet(entry.call, value)
        return
    with pytest.raises(Exception) as err:  # noqa: PT011 - the type is checked below
        _quiet(entry.call, value)
    if value_name not in BEYOND:
        # The last ints a 64-bit integer holds are plain values, refused
        # (where they are) by what the function takes of them.
        assert_clear_error(err.value)
        return
    assert_clear_error(err.value, entry.refused_as)
    assert not isinstance(err.value, OverflowError), f"OverflowError: {err.value}"
    assert names_argument(err.value, entry.argument, *entry.words), \
        f"{type(err.value).__name__}: {err.value}"


def _compiled_int_parameters():
    """{parameter name: qualified names of the compiled functions} of every
    parameter annotated as an int, over the package's compiled modules."""
    root = pathlib.Path(importlib.import_module("nimbrel").__file__).parent
    found = {}
    for so in sorted(root.rglob("*.so")):
        parts = so.relative_to(root).parent.parts
        if "_testing" in parts:
            continue
        module = importlib.import_module(".".join(("nimbrel", *parts, so.name.split(".")[0])))
        for name, value in vars(module).items():
            members = [(f"{value.__qualname__}.{n}", m) for n, m in vars(value).items()] \
                if inspect.isclass(value) else [(name, value)]
            for qualname, member in members:
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                elif isinstance(member, property):
                    member = member.fget
                member = inspect.unwrap(member) if callable(member) else member
                if type(member).__name__ != "_native_function":
                    continue
                for parameter in inspect.signature(member).parameters.values():
                    if parameter.annotation in ("int", "Optional[int]", "Union[bool, int]"):
                        found.setdefault(parameter.name, set()).add(qualname)
    return found


def test_every_int_parameter_of_the_compiled_functions_has_rows():
    found = _compiled_int_parameters()
    assert len(found) > 20
    missing = {name: sorted(where) for name, where in found.items()
               if name not in {entry.argument for entry in INT_ENTRIES}}
    assert not missing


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
def test_distances_that_overflow_are_scored_at_a_working_scale(function):
    # Finite rows whose squared distances leave float64: the bounds read ratios
    # of them, so the rows are scored as they are at about 1.
    got = _seeded(function, X * 1e300, k=3)[0]
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, _seeded(function, X, k=3)[0], rtol=1e-9)


def test_seeding_refuses_distances_that_overflow():
    with pytest.raises(ValueError, match="too large in magnitude"):
        kmeans_plusplus_w(X * 1e300, 3, random_state=0)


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


@pytest.mark.parametrize("values", [
    np.array(["a", "\ud800", "a"], dtype=object),
    np.array(["a", "b", "\udcff"]),
    ["a", 1, "\ud800x"],
], ids=["object", "unicode", "list"])
def test_fast_1dim_unique_refuses_text_that_does_not_encode(values):
    # pandas' string hashing reads freed memory on such text.
    with pytest.raises(ValueError, match=r"^X holds text that cannot be encoded as UTF-8 at row \d"):
        dtc.fast_1dim_unique(values)


def _malformed_csr(fault):
    """The CSR rows of `RX` with one fault in their arrays (made past scipy's
    checks, as arrays changed after construction are; a row number out of
    range in coordinates), or as valid rows held otherwise (column numbers
    out of order, an entry split in two)."""
    if fault == "coordinates_out_of_range":
        out = scipy.sparse.coo_matrix(RX)
        out.row = out.row.copy()
        out.row[3] = RX.shape[0] + 2
        return out
    M = scipy.sparse.csr_matrix(RX)
    data, indices, indptr = M.data.copy(), M.indices.copy(), M.indptr.copy()
    if fault == "unsorted_columns":
        # Row 1 holds a number and a category.
        row = slice(indptr[1], indptr[2])
        indices[row], data[row] = indices[row][::-1].copy(), data[row][::-1].copy()
    elif fault == "column_out_of_range":
        indices[3] = RX.shape[1] + 5
    elif fault == "negative_column":
        indices[3] = -1
    elif fault == "offsets_falling":
        indptr[5] = indptr[7]
    elif fault == "offsets_past_the_entries":
        indptr[-1] += 3
    elif fault in ("nan", "inf"):
        data[4] = float(fault)
    out = scipy.sparse.csr_matrix(RX.shape)
    out.data, out.indices, out.indptr = data, indices, indptr
    if fault == "split_entry":
        out = scipy.sparse.csr_matrix((np.r_[data[:1] / 2, data[:1] / 2, data[1:]],
                                       np.r_[indices[:1], indices], indptr + (indptr > 0)),
                                      shape=RX.shape)
    return out


@pytest.mark.parametrize("call", [
    lambda X: rc.sensitivity_lrsvd(X, RY),
    lambda X: rc.sensitivity_lrsvd(X, RY, n_components=1),
    lambda X: rc.sensitivity_dm(X, RY),
    lambda X: CoresetReg(random_state=0).build(X, RY, coreset_size=10),
], ids=["lrsvd", "lrsvd_fewer_components", "dm", "build"])
@pytest.mark.parametrize("fault, refused", [
    ("unsorted_columns", None), ("split_entry", None),
    ("column_out_of_range", "indices must be"), ("negative_column", "indices must be"),
    ("offsets_falling", "indptr"), ("offsets_past_the_entries", "index pointer"),
    ("coordinates_out_of_range", "row index out of range"),
    # A build names infinite values by column first.
    ("nan", "must not contain infs or NaNs"), ("inf", "infs or NaNs|infinite values"),
])
def test_regression_scores_of_malformed_csr_rows_are_refused_or_are_those_of_their_values(
        call, fault, refused):
    """Arrays of CSR rows that read outside themselves are refused before
    scipy's compiled conversions read them; rows held in another valid way
    score as their values; values that are no numbers are refused."""
    X = _malformed_csr(fault)
    held = (X.data, X.row, X.col) if X.format == "coo" else (X.data, X.indices, X.indptr)
    arrays = [a.copy() for a in held]
    if refused is None:
        assert_same(call(X), call(RX))
    else:
        with pytest.raises(ValueError, match=refused):
            call(X)
    # The caller's arrays are only read.
    for before, after in zip(arrays, held):
        np.testing.assert_array_equal(before, after)
