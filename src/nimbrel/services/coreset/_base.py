"""The flat service base: one coreset over all the data a build receives.

A single-coreset service sets `coreset_cls` and `model_cls`, and where the
coreset class's own defaults do not fit, `coreset_params_cls`,
`is_classification` and `_is_supervised`; everything else (intake, fitting,
saving and loading) is the service base's, reached through the thin calls here.
"""

import contextlib

import numpy as np
import pandas as pd

from nimbrel._checks import KeywordChecked
from nimbrel._data_checks import check_label_kinds, check_labels_present, label_kinds
from nimbrel._sparse_route import FLAT_SPARSE_BELOW, SPARSE_THRESHOLD
from nimbrel.common import class_weight_factors
from nimbrel.core.tree._tree import takes_sparse_rows
from nimbrel.data.common import concat_arrays
from nimbrel.data.kinds import labels_of_their_kind, refuse_target_kind
from nimbrel.data.utils import file_build_paths
from nimbrel.services._build_undo import first_build
from nimbrel.services._encoding import EncodedDataMixin, stage_hint
from nimbrel.services._service_foundation import CoresetServiceBase
from nimbrel.services.common import CoresetParams, DataTuningParams, DataTuningParamsClassification

__all__ = ["CoresetService"]

# Where the built coreset's rows are kept in the data manager.
_NODE_ID = "coreset"

# What a coreset class's kind says about the service around it:
# (_is_supervised, is_classification, _data_tuning_params_cls).
_SETTINGS_BY_KIND = {
    "classification": (True, True, DataTuningParamsClassification),
    "regression": (True, False, DataTuningParams),
    "unsupervised": (False, False, DataTuningParams),
    "analytics": (False, False, DataTuningParams),
}


class _FromCoresetKind:
    """A class setting that follows from the kind of the class's coreset class
    (one of the settings of `_SETTINGS_BY_KIND`), or `default` without one. A
    class attribute: the same when read from the class or an instance."""

    def __init__(self, position, default):
        self.position = position
        self.default = default

    def __get__(self, obj, owner):
        settings = _SETTINGS_BY_KIND.get(getattr(owner.coreset_cls, "_coreset_type", None))
        return self.default if settings is None else settings[self.position]


def _missing(y):
    return pd.isna(pd.Series(np.asarray(y, dtype=object))).to_numpy()


class CoresetService(EncodedDataMixin, CoresetServiceBase, KeywordChecked):
    """A service that builds one coreset over all the data of its single build.

    Build it once (build, build_from_df or build_from_file: all the data in one
    call), then get_coreset, fit, predict, save and load. For data that does
    not fit in memory, use the tree services of nimbrel.services.coreset_tree.

    Parameters (keyword-only; all optional)
    -------------------------
    data_manager
        Where the coreset rows are kept (DataManagerHDF5 by default).
    data_params
        What the data's columns are (DataParams or a dict): "target" ({"name":
        column}), "features", "index" (the user's own index column; without
        it a row's index is its position in the data as read), "properties",
        "seq_column", "save_orig", "cat_encoding_method"; as for the tree
        services.
    working_directory
        Where `save` writes by default.
    cache_dir
        For internal use when a saved service is loaded.
    data_tuning_params
        Sampling parameters (a record or a dict); the first combination is the
        one the coreset is drawn with.
    coreset_size
        Rows to draw: an int, a fraction of the rows (float), or for
        classification a dict of rows per class label. None takes the tuning
        parameters' size, or else a default from the data's shape.
    coreset_params
        Parameters of the coreset class (a record or a dict).
    sample_all
        Class labels all of whose rows are taken.
    """

    coreset_cls = None
    coreset_params_cls = CoresetParams
    # A subclass that names only its coreset class (and model) gets the
    # settings that class's kind implies, worked out when they are read (so a
    # subclass that changes the coreset class gets its own); a setting a class
    # gives itself is kept by its subclasses.
    _is_supervised = _FromCoresetKind(0, None)
    is_classification = _FromCoresetKind(1, False)
    _data_tuning_params_cls = _FromCoresetKind(2, DataTuningParams)

    def __init__(self, *, data_manager=None, data_params=None, data_tuning_params=None,
                 coreset_size=None, coreset_params=None, sample_all=None,
                 working_directory=None, cache_dir=None):
        """Set up the service from keyword arguments, each optional: data_manager,
        data_params, data_tuning_params, coreset_size, coreset_params,
        sample_all, working_directory and cache_dir. The class documentation
        says what each means."""
        # A save needs a record here to load again.
        if data_tuning_params is None:
            data_tuning_params = self._data_tuning_params_cls()
        elif isinstance(data_tuning_params, dict):
            data_tuning_params = self._data_tuning_params_cls(**data_tuning_params)
        super().__init__(data_manager=data_manager, data_params=data_params,
                         data_tuning_params=data_tuning_params, coreset_params=coreset_params,
                         working_directory=working_directory, cache_dir=cache_dir)
        self.params["coreset_size"] = coreset_size
        self.params["sample_all"] = list(sample_all) if sample_all is not None else None
        self.coreset = None
        self._idxs = None
        self._w = None
        self._ind = None
        self.preprocessing_info = None

    # -- building -------------------------------------------------------------------

    def build(self, X, y=None, sample_weight=None, indices=None, props=None, *, copy=False):
        """Build from arrays: one array each, or lists of arrays in step. `X`
        the features, `y` the targets (supervised services), `sample_weight`
        row weights, `indices` the rows' own index values, `props` properties
        kept with the rows; with `copy` the arrays are copied before they are
        processed. Returns the service."""
        with self._build_call():
            return self._build(self._convert_build_params(X, y, indices, sample_weight, props),
                               copy=copy)

    def build_from_df(self, datasets, target_datasets=None, *, copy=False):
        """Build from one frame or an iterable of frames, `datasets` (the target
        inside them, or in `target_datasets`); with `copy` the frames are
        copied before they are processed. Returns the service."""
        with self._build_call():
            return self._build_from_df(datasets, target_datasets, copy=copy)

    def build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv,
                        reader_kwargs=None, local_copy_dir=None):
        """Build from files, `file_path`: a file, a directory or several paths,
        local or in cloud storage. A directory gives every regular file directly
        in it whose name starts with neither "." nor "_", whatever its suffix, in
        sorted name order. `target_file_path` files hold the targets, one column
        each. `reader_f` (a pandas-like
        reader) is called with `reader_kwargs`; `local_copy_dir` caches copies
        of cloud files. Returns the service."""
        file_path, target_file_path, local_copy_dir = file_build_paths(
            file_path, target_file_path, local_copy_dir)
        with self._build_call():
            return self._build_from_file(file_path, target_file_path, reader_f=reader_f,
                                         reader_kwargs=reader_kwargs,
                                         local_copy_dir=local_copy_dir)

    def _build_call(self):
        """The single build, undone when it fails (the service is then left
        not built, and the data manager as new); a second build is refused
        as it was, leaving the first one's rows."""
        return contextlib.nullcontext() if self._idxs is not None else first_build(self)

    def _sample_params(self):
        """The sampling parameters of the coreset, with the service's own size."""
        sp = self.params["data_tuning_params"].create_sample_params()[0]
        if self.params.get("coreset_size") is not None:
            sp.coreset_size = self.params["coreset_size"]
        return sp

    def _default_size(self, n, n_features, y):
        n_classes = len(pd.unique(np.asarray(y))) if self.is_classification and y is not None else 1
        return max(1, min(max(n // 2, 1), max(1000, 20 * n_features * n_classes)))

    def _build_internal(self, datasets, **build_params):
        if self._idxs is not None:
            raise ValueError("The service is already built.")
        data = concat_arrays(list(datasets))
        self.data_manager.warn_text_times()
        if data.X is None or len(data.X) == 0:
            # A coreset of no rows stores nothing: fitting or saving it later
            # would fail on a store that was never written.
            raise ValueError("No data to build from: the input holds no rows.")
        y = data.y
        if self.is_supervised and y is not None and _missing(y).any():
            if self.is_classification:
                check_labels_present(y, self._target_column_name(), data.ind)
            raise ValueError(f"Missing target (y) in {int(_missing(y).sum())} rows. "
                             "Please provide target data for every row.")
        if self.is_supervised and y is not None:
            refuse_target_kind(self._target_column_name() or "y", y, self.is_classification)
        check_label_kinds(label_kinds(y) if y is not None else set())
        # A one-hot block reaches a coreset that takes sparse rows as a CSR
        # matrix made from the category codes: the dense block would be rows
        # x categories of zeros, for the same coreset.
        X_enc = self._encode(data.X, sparse_threshold=None, one_hot_sparse_below=FLAT_SPARSE_BELOW
                             if self._takes_sparse_rows() else None)
        n = X_enc.shape[0]
        w = None if data.sample_weight is None else np.asarray(data.sample_weight, dtype=np.float64)
        class_weight = getattr(self.coreset_params, "class_weight", None)
        if class_weight and y is not None:
            # Class weights are carried by the rows' weights: the coreset's
            # weights then hold them, and a fit can divide them out again.
            factors = class_weight_factors(y, class_weight)
            w = factors if w is None else w * factors

        self.coreset = self.coreset_cls(**self.coreset_params.to_coreset_kwargs())
        sp = self._sample_params()
        size, class_size = sp.coreset_size, getattr(sp, "class_size", None)
        if isinstance(size, dict):
            class_size, size = size, sum(size.values())
        elif size is None:
            size = self._default_size(n, X_enc.shape[1], y)
        kwargs = {"deterministic_size": sp.deterministic_size,
                  "det_weights_behaviour": sp.det_weights_behaviour}
        if self.is_classification:
            kwargs.update(sample_all=self.sample_all or getattr(sp, "sample_all", None),
                          class_size=class_size, minimum_size=getattr(sp, "minimum_size", None),
                          fair=getattr(sp, "fair", "training"))
        idxs, weights = self.coreset.build(X_enc, y, w, None, coreset_size=size, **kwargs)
        if len(idxs) == 0:
            # Nothing would be stored: the service could neither train nor save.
            raise ValueError(f"The coreset drew no rows (coreset size {size!r}); give a "
                             "coreset size of at least 1 row.")
        self._idxs = np.asarray(idxs)
        self._w = np.asarray(weights)
        # Positions in the built rows, and the index values they stand for.
        self._ind = np.asarray(data.ind)[self._idxs]
        self.data_manager.save_selected_samples(data, self._ind, node_id=_NODE_ID)
        self.data_manager.commit()

    def _takes_sparse_rows(self):
        """Whether the coreset is computed on sparse rows: as a tree's nodes
        are (the logistic and decision-tree coreset's unified sensitivity and
        the regression coreset's scores of every direction, from the nonzeros
        alone; see `takes_sparse_rows`). The SVD, PCA and k-means coresets
        keep dense rows."""
        return takes_sparse_rows(self.coreset_cls, self.coreset_params.to_coreset_kwargs())

    def _holds_data(self):
        return self._idxs is not None

    def _requires_coreset(self):
        if self._idxs is None:
            raise ValueError("The coreset is not built. Call one of the build methods first.")

    # -- the coreset --------------------------------------------------------------------

    def get_coreset(self):
        """(positions of the coreset rows in the built data, their weights): a
        position counts rows across the data in the order it was read."""
        self._requires_coreset()
        return self._idxs, self._w

    def _get_coreset_internal(self, purpose="fit", tree_idx=0, inverse_class_weight=False, **_):
        """The coreset rows as stored, in coreset order: {"X", "y", "w"}."""
        self._requires_coreset()
        rows = self.data_manager.get_by_index(self._ind)
        found = np.asarray(rows.ind)
        # get_by_index answers in index order; the coreset's order is its own.
        pos = np.searchsorted(found, self._ind)
        keep = (pos < len(found)) & (found[np.minimum(pos, len(found) - 1)] == self._ind)
        pos = pos[keep]
        X = np.asarray(rows.X)[pos]
        # Labels kept as objects (integers or booleans of an object column)
        # are read back as objects: the model trains on labels of their own
        # kind, which scikit-learn takes as classes, and predicts in it.
        y = None if rows.y is None else labels_of_their_kind(np.asarray(rows.y)[pos])
        w = np.asarray(self._w, dtype=np.float64)[keep]
        class_weight = getattr(self.coreset_params, "class_weight", None)
        if inverse_class_weight and class_weight and y is not None:
            w = w / class_weight_factors(y, class_weight)
        return {"X": X, "y": y, "w": w}

    # -- model -------------------------------------------------------------------------

    def fit(self, model=None, preprocessing_stage="auto", sparse_threshold=SPARSE_THRESHOLD,
            model_fit_params=None, **model_params):
        """Train a model on the coreset, keep it on the service (for `predict`)
        and return it.

        model : a model instance to train; by default a new `model_cls`,
            constructed with `model_params` (any further keyword).
        preprocessing_stage : "auto" (categorical features one-hot encoded,
            missing values filled), "user" or "original".
        sparse_threshold : below this density the encoded features are a
            sparse matrix.
        model_fit_params : further keywords of the model's `fit`.

        The coreset rows train with their weights as `sample_weight`; a
        scikit-learn Pipeline receives them in its last step. (Resampling and
        refinement are tree-service operations.)"""
        self._requires_coreset()
        with stage_hint(preprocessing_stage):
            return self._fit(0, model, model_params or None, None, float(sparse_threshold),
                             model_fit_params, preprocessing_stage=preprocessing_stage)

    def predict(self, X):
        """Predictions of the model `fit` trained for the rows `X`, given as the
        data was (a frame with the feature columns, or an array of the features
        in order), encoded the way the training rows were.

        The PCA service's model (WPCA) predicts nothing: there this raises
        AttributeError; transform rows with the model instead,
        `service.model.transform(X)` (the model `fit` returned)."""
        self._requires_model("predict")
        return self._predict(self._encode_input(X))

    def predict_proba(self, X):
        """Class probabilities of the fitted classifier for the rows `X`, given
        as for `predict`; columns in the order of the model's `classes_`."""
        self._requires_model("predict_proba")
        return self._predict_proba(self._encode_input(X))

    # -- saving and loading --------------------------------------------------------------

    def save(self, dir_path=None, name=None, override=False):
        """Save the service into a new directory inside `dir_path` (the working
        directory by default) and return its path, which `load` takes. The
        directory is named `name` (the class name in lower case by default) and
        the UTC time of the save; with `override`, `name` alone, replacing an
        earlier save of that name once the new one is complete."""
        # Before anything is written: an unbuilt service has no stored rows,
        # and a failed save must leave no directory behind.
        self._requires_coreset()
        self.data_manager.commit()
        state = None
        if self._idxs is not None:
            state = {"idxs": self._idxs.tolist(), "w": self._w.tolist(), "ind": self._ind.tolist()}
        service_params = {
            "tree_params": [{"sample_params": self._sample_params().to_json()}],
            "coreset_state": state,
            "preprocessing_info": self._preprocessing_info_to_json(self.preprocessing_info),
        }
        return self._save(dir_path, name, override, service_params=service_params, is_tree=False)

    def _post_load(self, load_dir):
        service_params = self.service_params or {}
        state = service_params.get("coreset_state")
        if state:
            self._idxs = np.asarray(state["idxs"], dtype=np.int64)
            self._w = np.asarray(state["w"], dtype=np.float64)
            self._ind = np.asarray(state["ind"])
        self.preprocessing_info = self._preprocessing_info_from_json(
            service_params.get("preprocessing_info"))
