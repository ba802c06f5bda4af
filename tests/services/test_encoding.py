import json

import joblib
import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn.linear_model import LogisticRegression

from nimbrel.data.data_auto_processor import preprocess_data_ohe
from nimbrel.data.manager import DataManagerMemory
from nimbrel.data.storage.storage_manager import StorageManager
from nimbrel.services._encoding import MODEL_DIGEST_KEY, MODEL_FILE, EncodedDataMixin
from nimbrel.services.common import PreprocessingParams
from nimbrel.services.helpers import JSONEncoderExtra

# Columns: 0 numeric with gaps, 1 categorical with a gap, 2 removed, 3 numeric.
X = np.array([
    [1.0, "a", 0, 10.0],
    [np.nan, "b", 0, 20.0],
    [3.0, None, 0, 30.0],
    [5.0, "b", 0, 40.0],
    [np.nan, "c", 0, 50.0],
], dtype=object)
Y = np.array([0, 1, np.nan, 1, 0])
W = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
PP = PreprocessingParams(
    missing_values_params={"features": {0: 2.0, 1: "a"}, "removed_features": [2]},
    ohe_used_categories={1: ["a", "b"]}, ohe_cat_features_idxs=[1])


class Service(EncodedDataMixin):
    def __init__(self, tmp_path, preprocessing=PP):
        self.data_manager = DataManagerMemory(working_directory=tmp_path)
        self.data_manager.data_params_internal.preprocessing = preprocessing


@pytest.fixture
def service(tmp_path):
    return Service(tmp_path)


def _ohe(rows, pp):
    mv = pp.missing_values_params
    return preprocess_data_ohe(rows, ohe_used_categories=pp.ohe_used_categories, te_used_categories={},
                               missing_values=mv["features"], removed_columns=mv["removed_features"])


def test_auto_stage_drops_rows_without_target_and_encodes(service):
    out = service._prepare_encoded_data(X, Y, weights=W, model_params={"C": 2.0}, sparse_threshold=0.0)
    keep, X_enc, y, w = out["data"]
    np.testing.assert_array_equal(keep, [0, 1, 3, 4])
    np.testing.assert_array_equal(X_enc, _ohe(X[keep], PP).to_numpy())
    np.testing.assert_array_equal(y, [0, 1, 1, 0])
    np.testing.assert_array_equal(w, [1.0, 2.0, 4.0, 5.0])
    info = out["preprocessing_info"]
    assert info["stage"] == "auto" and info["features_out"] == [0, 3, "1_a", "1_b"]
    assert PreprocessingParams.from_dict(info) == PreprocessingParams(**{**PP.to_dict(),
                                                                        "features_out": info["features_out"]})
    assert out["model_params"] == {"C": 2.0}
    # The description is the fit's own: changing it leaves the manager's alone.
    info["missing_values_params"]["features"][0] = -1
    assert PP.missing_values_params["features"][0] == 2.0


def test_without_target_or_weights_every_row_is_kept(service):
    keep, X_enc, y, w = service._prepare_encoded_data(X, None)["data"]
    np.testing.assert_array_equal(keep, np.arange(5))
    assert y is None and w is None and X_enc.shape == (5, 4)


def test_sparse_below_the_threshold(tmp_path):
    X_num = np.zeros((50, 4))        # 1 value in 200 is not zero: 0.005 < 0.01
    X_num[0, 0] = 1.0
    service = Service(tmp_path, preprocessing=PreprocessingParams())
    assert sparse.issparse(service._prepare_encoded_data(X_num, None)["data"][1])
    dense = service._prepare_encoded_data(X_num, None, sparse_threshold=0.0)["data"][1]
    assert isinstance(dense, np.ndarray)


def test_user_stage_keeps_rows_as_given(service):
    frame = pd.DataFrame(X, columns=list("pqrs"))
    out = service._prepare_encoded_data(frame, Y, params={"preprocessing_stage": "user"})
    pd.testing.assert_frame_equal(out["data"][1], frame.iloc[[0, 1, 3, 4]])
    assert out["preprocessing_info"]["stage"] == "user"


@pytest.mark.parametrize("stage", ["original", "raw"])
def test_stages_a_model_cannot_train_in(service, stage):
    with pytest.raises(ValueError, match=r"preprocessing_stage must be one of \['auto', 'user'\]"):
        service._prepare_encoded_data(X, Y, params={"preprocessing_stage": stage})


def test_replacements_come_from_the_weighted_rows_and_are_reused(service):
    out = service._prepare_encoded_data(X, Y, weights=W, calc_replacements=True)
    fills = out["preprocessing_info"]["missing_values_params"]["features"]
    # Kept rows 0, 1, 3, 4 with weights 1, 2, 4, 5.
    assert fills[0] == pytest.approx((1.0 * 1 + 5.0 * 4) / (1 + 4))
    assert fills[1] == "b"                       # weight 6 against "a" 1, "c" 5
    assert fills[3] == pytest.approx((10 * 1 + 20 * 2 + 40 * 4 + 50 * 5) / 12)
    assert 2 not in fills                        # removed
    np.testing.assert_array_equal(out["data"][1][:, 0], [1.0, fills[0], 5.0, fills[0]])
    # A later round given this description encodes with the same fills.
    again = service._prepare_encoded_data(
        X, Y, preprocessing_params=PreprocessingParams.from_dict(out["preprocessing_info"]))
    np.testing.assert_array_equal(again["data"][1], out["data"][1])


def test_prediction_rows_encode_as_training_rows_after_a_save(service):
    info = service._prepare_encoded_data(X, Y, weights=W, calc_replacements=True)["preprocessing_info"]
    saved = json.loads(json.dumps(service._preprocessing_info_to_json(info), cls=JSONEncoderExtra))
    back = service._preprocessing_info_from_json(saved)
    new_rows = np.array([[np.nan, "b", 7, 1.0], [2.0, "z", 7, np.nan]], dtype=object)
    expected, names = service._encode(new_rows, info, return_features=True)
    np.testing.assert_array_equal(service._encode(new_rows, back), expected)
    assert names == info["features_out"]
    # Without a recorded encoding, the current one applies.
    np.testing.assert_array_equal(service._encode(new_rows), _ohe(new_rows, PP).to_numpy())


def _save_model(directory, model, record=True):
    data = (directory / MODEL_FILE)
    joblib.dump(model, data)
    return {MODEL_DIGEST_KEY: EncodedDataMixin._model_digest(data.read_bytes())} if record else {}


def test_model_file_read_back_only_when_unchanged(tmp_path):
    model = LogisticRegression().fit([[0.0], [1.0]], [0, 1])
    params = _save_model(tmp_path, model)
    storage = StorageManager()
    loaded = EncodedDataMixin._read_model_file(storage, tmp_path, params)
    np.testing.assert_array_equal(loaded.coef_, model.coef_)
    joblib.dump(LogisticRegression(C=3.0), tmp_path / MODEL_FILE)
    with pytest.raises(ValueError, match="its SHA-256 differs"):
        EncodedDataMixin._read_model_file(storage, tmp_path, params)
    with pytest.raises(ValueError, match="records no digest"):
        EncodedDataMixin._read_model_file(storage, tmp_path, {})


def test_save_without_model_file_has_no_model(tmp_path):
    assert EncodedDataMixin._read_model_file(StorageManager(), tmp_path, {}) is None
