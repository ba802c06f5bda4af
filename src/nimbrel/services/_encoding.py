"""How services turn stored rows into training arrays, and read back a saved model.

`EncodedDataMixin` is listed ahead of the service base by the flat and tree
services: training rows and the rows given to `predict` go through the same
encoding, recorded at fit in `preprocessing_info`.
"""

import contextlib
import copy
import inspect
import io

import joblib
import numpy as np
import pandas as pd
from scipy import sparse
from sklearn.utils import get_tags

from nimbrel._sparse_route import SPARSE_THRESHOLD
from nimbrel.core.tree.utils import encoded_rows_per_batch
from nimbrel.data.encoding import encode_rows, encoded_block
from nimbrel.data.helpers import sha256_digest
from nimbrel.data.manager import read_rows, rows_array
from nimbrel.data.utils import path_arg
from nimbrel.services.common import PreprocessingParams

__all__ = ["EncodedDataMixin", "RowsEncoder", "RowsScorer", "MODEL_FILE", "MODEL_DIGEST_KEY",
           "stage_hint"]

MODEL_FILE = "model.pickle"
# The entry of a save's service parameters that holds the model file's SHA-256.
MODEL_DIGEST_KEY = "model_sha256"

@contextlib.contextmanager
def stage_hint(stage):
    """Around a fit in `stage`: scikit-learn's refusal of gaps (NaN) in the
    rows of the "user" stage carries a note that names the stage such a
    model needs."""
    try:
        yield
    except ValueError as exc:
        if stage == "user" and "contains NaN" in str(exc):
            exc.add_note("preprocessing_stage='user' gives the features as the service reads "
                         "them: categories as codes, gaps as NaN. A model that takes no gaps, as "
                         "most of scikit-learn's, needs preprocessing_stage=\"auto\": "
                         "categorical features one-hot encoded, gaps filled.")
        raise


def _takes_sparse(model):
    """Whether `model` declares that it takes sparse rows; a model without
    scikit-learn's tags is taken to (as a fit takes it)."""
    try:
        return bool(get_tags(model).input_tags.sparse)
    except Exception:  # noqa: BLE001 - any model without the tags
        return True


def _take(X, positions):
    if isinstance(X, (pd.DataFrame, pd.Series)):
        return X.iloc[positions]
    return np.asarray(X)[positions]


def _present(y, n):
    """Positions of the rows whose target is there (every row without a target)."""
    if y is None:
        return np.arange(n)
    return np.flatnonzero(~pd.isna(np.asarray(y)))


def _weighted_mean(values, w):
    values = pd.to_numeric(pd.Series(values), errors="coerce").to_numpy(dtype=np.float64)
    keep = ~np.isnan(values)
    if not keep.any():
        return None
    if w is None:
        return float(values[keep].mean())
    total = w[keep].sum()
    if total <= 0:
        return float(values[keep].mean())
    return float(np.dot(values[keep], w[keep]) / total)


def _weighted_mode(values, w):
    values = pd.Series(values, dtype=object)
    weights = pd.Series(np.ones(len(values)) if w is None else w, index=values.index)
    keep = values.notna()
    if not keep.any():
        return None
    totals = weights[keep].groupby(values[keep], sort=False).sum()
    # The heaviest value; among equals, the one met first.
    return totals.index[int(np.argmax(totals.to_numpy()))]


def _names_of(X, names):
    """`names` for the columns of the array `X` when it has as many, else None."""
    if isinstance(X, np.ndarray) and X.ndim == 2 and names and len(names) == X.shape[1]:
        return names
    return None


class RowsEncoder:
    """Rows encoded into training columns in the "auto" stage by the
    preprocessing record `pp`, the features named `names` in messages, with
    the keywords `kw` of `nimbrel.data.encoding.encode_rows` (`sparse_threshold`,
    `share`, `sparse_from`, `one_hot_sparse_below`). A plain record that
    pickles: the same encoding wherever it is called."""

    __slots__ = ("pp", "names", "kw")

    def __init__(self, pp, names, kw):
        self.pp, self.names, self.kw = pp, names, dict(kw)

    def __getstate__(self):
        return self.pp, self.names, self.kw

    def __setstate__(self, state):
        self.pp, self.names, self.kw = state

    def __call__(self, X, return_features=False):
        kw = dict(self.kw)
        X_enc, names = encode_rows(
            X, self.pp, "auto", kw.pop("sparse_threshold", SPARSE_THRESHOLD),
            kw.pop("share", False), feature_names=_names_of(X, self.names),
            with_names=return_features, **kw)
        return (X_enc, names) if return_features else X_enc


class RowsScorer:
    """What a model does with rows a user gives it (predict): the rows read
    as the service's data manager reads them (`read_rows`, the features
    `cols` and the learnt state `dpi`), encoded as its training rows were
    (`encode_rows` by the preprocessing `pp` in `stage`, dense or sparse by
    `threshold`) and handed to the model in batches of at most `batch_rows`
    rows. A record that pickles: rows are scored alike wherever it is called,
    a Dask worker's partition too (`__call__`, with the `model` and the name
    of its `method`)."""

    __slots__ = ("cols", "dpi", "taker", "pp", "stage", "names", "threshold", "batch_rows",
                 "model", "method")

    def __init__(self, cols, dpi, taker, pp, stage, names, threshold, batch_rows=None,
                 model=None, method=None):
        self.cols, self.dpi, self.taker = list(cols), dpi, taker
        self.pp, self.stage, self.names, self.threshold = pp, stage, names, threshold
        self.batch_rows, self.model, self.method = batch_rows, model, method

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name, value in state.items():
            setattr(self, name, value)

    def encode(self, X):
        """The rows `X` encoded as the training rows were."""
        coded = read_rows(X, self.cols, self.dpi, self.taker)
        X_enc, _ = encode_rows(coded, self.pp, self.stage, self.threshold, False,
                               feature_names=_names_of(coded, self.names))
        return X_enc

    def rows_within(self, max_memory_gb):
        """The rows of a batch whose encoding fits a batch's share of
        `max_memory_gb` (None: the machine's memory): by what the encoding
        holds of a row (`encoded_block`), a one-hot block it keeps sparse
        by its entries."""
        categories, kept_sparse = encoded_block(self.pp, self.stage, self.threshold,
                                                len(self.cols))
        return encoded_rows_per_batch(len(self.cols), categories, max_memory_gb,
                                      sparse_columns=kept_sparse)

    def score(self, X, call=None):
        """`call` (the model's `method` by default) of the rows `X` encoded,
        in batches of `batch_rows` rows: a predict of millions of rows would
        otherwise hold all their encoded rows at once."""
        if call is None:
            call = getattr(self.model, self.method)
        if not isinstance(X, pd.DataFrame):
            X = rows_array(X)
        n = X.shape[0] if X.ndim else 0
        rows = self.batch_rows
        if rows is None or n <= rows:
            return call(self.encode(X))
        take = X.iloc if isinstance(X, pd.DataFrame) else X
        return np.concatenate([call(self.encode(take[at:at + rows]))
                               for at in range(0, n, rows)])

    def __call__(self, frame):
        """The scores of a partition's rows (a frame), indexed as its rows:
        a series of predictions, or a frame of one column per class; of a
        block of an array's rows, an array of them. A partition without rows
        (Dask makes them) has no scores."""
        if isinstance(frame, np.ndarray):
            if len(frame):
                return np.asarray(self.score(frame))
            if self.method == "predict_proba":
                return np.empty((0, len(self.columns())))
            return np.empty(0, dtype=self.prediction_dtype())
        if not len(frame):
            if self.method == "predict_proba":
                return pd.DataFrame(np.empty((0, len(self.columns()))), index=frame.index,
                                    columns=self.columns())
            return pd.Series(np.empty(0, dtype=self.prediction_dtype()), index=frame.index,
                             name=self.method)
        scores = np.asarray(self.score(frame))
        if scores.ndim == 1:
            return pd.Series(scores, index=frame.index, name=self.method)
        return pd.DataFrame(scores, index=frame.index, columns=self.columns())

    def prediction_dtype(self):
        """The type of the model's predictions: its classes', a cluster's
        number, else a number."""
        classes = getattr(self.model, "classes_", None)
        if classes is not None:
            return np.asarray(classes).dtype
        if hasattr(self.model, "cluster_centers_"):
            return np.dtype(np.int32)
        return np.dtype(np.float64)

    def columns(self):
        """The columns of the frame a partition's scores make: the model's
        classes."""
        return list(getattr(self.model, "classes_", ()))


class EncodedDataMixin:
    """Training data from coreset rows: rows without a target are left out, and
    in the "auto" stage features are one-hot encoded with missing values filled,
    as the service's preprocessing parameters say."""

    def _current_preprocessing(self, preprocessing_params=None):
        pp = preprocessing_params
        if pp is None:
            pp = self.data_manager.preprocessing_params()
        pp = PreprocessingParams.from_dict(pp)
        return PreprocessingParams() if pp is None else pp

    def _feature_names(self, X):
        """The feature names of the columns of the array `X`, for messages:
        the data manager's, when X has as many columns; else None."""
        manager = getattr(self, "data_manager", None)
        return _names_of(X, getattr(manager, "features_cols", None))

    def _rows_encoder(self, **kw):
        """A `RowsEncoder`: rows encoded as `_encode(X, None, **kw)` encodes
        them now, by a record that leaves the service behind (a leaf of a
        tree is encoded so wherever it is computed)."""
        manager = getattr(self, "data_manager", None)
        names = getattr(manager, "features_cols", None)
        return RowsEncoder(self._current_preprocessing(), None if names is None else list(names),
                           kw)

    # The encoding of rows for a model, which the estimators take too.
    _encode_with = staticmethod(encode_rows)

    @staticmethod
    def _replacements(X, w, pp):
        """`pp` with the fill value of each column taken from the rows given:
        the weighted mean of a numeric column, the heaviest category of a
        categorical one. A column with no value at all keeps its fill."""
        pp = copy.deepcopy(pp)
        frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(np.asarray(X))
        mv = pp.missing_values_params
        removed = {int(c) for c in mv.get("removed_features", [])}
        categorical = {int(c) for c in pp.ohe_used_categories}
        w = None if w is None else np.asarray(w, dtype=np.float64)
        fills = dict(mv["features"])
        for pos in range(frame.shape[1]):
            if pos in removed:
                continue
            column = frame.iloc[:, pos].to_numpy()
            fill = _weighted_mode(column, w) if pos in categorical else _weighted_mean(column, w)
            if fill is not None:
                fills[pos] = fill
        mv["features"] = fills
        return pp

    def _prepare_encoded_data(self, X, y, weights=None, params=None, model=None,
                              preprocessing_params=None, sparse_threshold=SPARSE_THRESHOLD,
                              calc_replacements=False, model_params=None, **kw):
        """Training arrays of the coreset rows `X`, `y`, `weights`.

        Returns {"data": (positions kept, X, y, weights), "preprocessing_info":
        how X was encoded (with "stage" and "features_out"), "model_params": the
        estimator parameters}. With `calc_replacements`, missing values are
        filled from the weighted rows given rather than from the whole data,
        and "preprocessing_info" carries those fill values for later use.
        """
        stage = (params or {}).get("preprocessing_stage", "auto")
        pp = self._current_preprocessing(preprocessing_params)
        n = X.shape[0] if hasattr(X, "shape") else len(X)
        keep = _present(y, n)
        X_kept = _take(X, keep)
        w_kept = None if weights is None else np.asarray(weights)[keep]
        if calc_replacements and stage == "auto":
            pp = self._replacements(X_kept, w_kept, pp)
        X_enc, names = self._encode_with(X_kept, pp, stage, sparse_threshold,
                                         feature_names=self._feature_names(X_kept))
        info = copy.deepcopy(pp.to_dict())
        info["stage"] = stage
        info["features_out"] = names
        if stage == "auto":
            # The form the model is trained on, which rows given to it later
            # keep: a model may read a sparse matrix otherwise than the dense
            # one (gradient-boosted trees take its absent entries for
            # missing values, not zeros).
            info["sparse"] = bool(sparse.issparse(X_enc))
        return {
            "data": (keep, X_enc, None if y is None else np.asarray(y)[keep], w_kept),
            "preprocessing_info": info,
            "model_params": dict(model_params or {}),
        }

    def _encode(self, X, preprocessing_info=None, sparse_threshold=SPARSE_THRESHOLD, return_features=False,
                *, share=False, sparse_from=None, one_hot_sparse_below=None):
        """`X` encoded as training rows were: as `preprocessing_info` (what a fit
        recorded) says, or with the current preprocessing in the "auto" stage.
        `share`, `sparse_from`, `one_hot_sparse_below`: see `_encode_with`."""
        if preprocessing_info is None:
            return self._rows_encoder(sparse_threshold=sparse_threshold, share=share,
                                      sparse_from=sparse_from,
                                      one_hot_sparse_below=one_hot_sparse_below)(
                X, return_features=return_features)
        pp = PreprocessingParams.from_dict(preprocessing_info)
        stage = preprocessing_info.get("stage", "auto")
        X_enc, names = self._encode_with(X, pp, stage, sparse_threshold, share,
                                         feature_names=self._feature_names(X),
                                         sparse_from=sparse_from, with_names=return_features,
                                         one_hot_sparse_below=one_hot_sparse_below)
        return (X_enc, names) if return_features else X_enc

    # -- saved form of the encoding and of the model ------------------------------

    @staticmethod
    def _preprocessing_info_to_json(info):
        """`preprocessing_info` in a form JSON keeps (column positions survive)."""
        if info is None:
            return None
        out = PreprocessingParams.from_dict(info).to_json()
        out["stage"] = info.get("stage", "auto")
        if info.get("sparse") is not None:
            out["sparse"] = bool(info["sparse"])
        return out

    @staticmethod
    def _preprocessing_info_from_json(data):
        if data is None:
            return None
        info = PreprocessingParams.from_dict(data).to_dict()
        info["stage"] = data.get("stage", "auto")
        if data.get("sparse") is not None:
            info["sparse"] = bool(data["sparse"])
        return info

    @staticmethod
    def _model_digest(data):
        """The digest a save records for its model file's bytes."""
        return sha256_digest(data)

    @classmethod
    def _read_model_file(cls, storage_manager, load_dir, service_params):
        """The model of a save, or None when it has none.

        Unpickling runs code the file names, so only a file whose SHA-256 is the
        one recorded at save time is read; any other is refused with ValueError.
        The file is read through the storage manager, so cloud saves work too.
        """
        path = storage_manager.joinpath(str(load_dir), MODEL_FILE)
        expected = (service_params or {}).get(MODEL_DIGEST_KEY)
        if not storage_manager.exists(path):
            # A save records the digest only when it writes a model: without
            # the file, the save lost it and would load as never fitted.
            if expected is not None:
                raise FileNotFoundError(f"The saved service at {load_dir} records a model, but "
                                        f"its file {path} doesn't exist: the save is "
                                        "incomplete; load another save, or save the service "
                                        "again")
            return None
        data = storage_manager.read_bytes(path).getvalue()
        if expected is None:
            raise ValueError(f"The saved service at {load_dir} records no digest for {MODEL_FILE}; "
                             "refusing to unpickle a model file that cannot be checked")
        if cls._model_digest(data) != expected:
            raise ValueError(f"{MODEL_FILE} at {load_dir} is not the file that was saved "
                             "(its SHA-256 differs); refusing to unpickle it")
        return joblib.load(io.BytesIO(data))


    # -- what every fitted service shares ---------------------------------------

    def _target_column_name(self):
        """The target column the data parameters name, or None."""
        target = getattr(getattr(self.data_manager, "data_params", None), "target", None)
        return getattr(target, "name", None)

    # The methods that give a service its data, in the order a message names them.
    _BUILD_METHODS = ("build", "build_from_df", "build_from_file", "build_from_databricks",
                      "build_from_tensor")

    def _holds_data(self):
        """Whether a build gave the service rows to train on; each kind of
        service answers from its own state (one that cannot tell is taken to
        hold them, and is told to fit)."""
        return True

    def _requires_model(self, method=None):
        """Refuse to use a model that is not there, or that cannot do `method`
        (a PCA or SVD model transforms rows, it does not predict them)."""
        if self.model is None:
            if not self._holds_data():
                # What is missing first is the data: fit alone would only
                # refuse again, for want of a build.
                builds = ", ".join(f"{name}()" for name in self._BUILD_METHODS
                                   if callable(getattr(self, name, None)))
                cls = type(self).__name__
                raise ValueError(f"No trained model, and {cls} holds no data yet: build it "
                                 f"first with one of {builds}, then call fit() (or load a "
                                 f"fitted save with {cls}.load(path))")
            raise ValueError("No trained model. Call fit() first.")
        if method is not None and not hasattr(self.model, method):
            hint = ""
            if hasattr(self.model, "transform"):
                hint = (": it transforms rows instead; call the model's transform, "
                        "e.g. service.model.transform(X)")
            raise AttributeError(f"The model of {type(self).__name__} "
                                 f"({type(self.model).__name__}) has no {method}{hint}")

    def _trained_sparse(self, info, model=None):
        """Whether rows reach `model` (the service's by default) as a CSR
        matrix: in the form its fit recorded in `info`, dense for a model that
        takes no sparse rows; None where the fit recorded no form."""
        form = (info or {}).get("sparse")
        if form is None:
            return None
        return bool(form) and _takes_sparse(self.model if model is None else model)

    def _in_trained_form(self, X, info, model=None):
        """Encoded rows `X` in the form `_trained_sparse` says (as they are
        where it says none)."""
        form = self._trained_sparse(info, model)
        if form is None or sparse.issparse(X) == form:
            return X
        return sparse.csr_matrix(X) if form else X.toarray()

    def _encode_input(self, X, preprocessing_stage=None):
        """Rows as the user gives them, encoded as the training rows were (in
        the stage recorded at fit, unless `preprocessing_stage` names one)."""
        return self._scorer(preprocessing_stage).encode(X)

    def _scorer(self, preprocessing_stage=None):
        """The `RowsScorer` of rows given to the model: read by the data
        manager's reading, encoded as the training rows were (in the stage
        recorded at fit, unless `preprocessing_stage` names one)."""
        manager = self.data_manager
        info = self.preprocessing_info
        if preprocessing_stage is not None:
            info = dict(info or self._current_preprocessing().to_dict(), stage=preprocessing_stage)
        # Rows in the form the model was trained on, whatever their own
        # density; a fit that recorded none (saves made before) chose by it.
        trained_sparse = self._trained_sparse(info)
        threshold = SPARSE_THRESHOLD
        if trained_sparse is not None:
            threshold = np.inf if trained_sparse else None
        if info is None:
            pp, stage = self._current_preprocessing(), "auto"
        else:
            pp, stage = PreprocessingParams.from_dict(info), info.get("stage", "auto")
        return RowsScorer(manager.features_cols, manager.data_params_internal,
                          f"the model of {type(self).__name__}", pp, stage,
                          getattr(manager, "features_cols", None), threshold,
                          model=self.model)

    @classmethod
    def load(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        """A saved service: `dir_path` is a path `save` returned, or the directory
        saves were made in (then the newest save named `name` is taken; by
        default the class name in lower case). `data_manager` is used instead
        of the saved one (by default the saved rows are loaded into a data
        manager of the saved class); the loaded service works in
        `working_directory` (by default the current directory).
        Loading unpickles its model: load only saves you trust."""
        # What is no path is refused before a directory is looked at or made.
        dir_path = path_arg("`dir_path`", dir_path)
        if working_directory is not None:
            working_directory = path_arg("`working_directory`", working_directory,
                                         encodable=False)
        return cls._load(dir_path, name, data_manager=data_manager,
                         working_directory=working_directory)

    @classmethod
    def _load_params(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        params, load_dir = super()._load_params(dir_path, name, data_manager=data_manager,
                                                working_directory=working_directory)
        # A save writes no model class (a class is code, not data): the class
        # is the service's own, and a value put there would only fail at fit.
        model_cls = params["class_params"].get("model_cls")
        if model_cls is not None:
            raise ValueError("The saved service parameters cannot be read: model_cls must be "
                             f"null, found {type(model_cls).__name__} {model_cls!r:.60}")
        # A service whose constructor takes fewer parameters than the save
        # holds is built from those it takes.
        accepted = inspect.signature(cls).parameters
        if not any(p.kind is p.VAR_KEYWORD for p in accepted.values()):
            params["class_params"] = {k: v for k, v in params["class_params"].items()
                                      if k in accepted}
        return params, load_dir
