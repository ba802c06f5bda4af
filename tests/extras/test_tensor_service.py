"""The flat logistic-regression service built from a torch tensor and from a
TensorFlow dataset, with the HDF5 manager as the store: coreset, fit, predict,
save and load."""

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset import CoresetServiceLG

from ..services._flat_service import make_frame, service

pytestmark = pytest.mark.usefixtures("isolated_process")

FRAME = make_frame()
# Tensors hold numbers only: the colour as its code; the gaps stay NaN.
NUMERIC = pd.DataFrame({
    "num": FRAME["num"], "gap": FRAME["gap"],
    "colour": FRAME["colour"].map({"red": 0, "green": 1, "blue": 2}).astype(float),
    "label": FRAME["y"],
})


def check_trained_and_reloaded(s, X, y, tmp_path):
    idxs, w = s.get_coreset()
    assert len(idxs) == len(w) and 0 < len(idxs) <= 60 and (w > 0).all()
    s.fit()
    pred = s.predict(X)
    # a coreset of 60 rows still learns the signal of the 400
    assert (pred == y).mean() > 0.7
    s.save(tmp_path / "saves")
    loaded = CoresetServiceLG.load(tmp_path / "saves")
    np.testing.assert_array_equal(loaded.predict(X), pred)
    np.testing.assert_allclose(loaded.predict_proba(X), s.predict_proba(X))


def test_service_from_a_tensor(tmp_path):
    torch = pytest.importorskip("torch")
    tensor = torch.tensor(NUMERIC.to_numpy(dtype=np.float32))
    s = service(data_params={"target": {"name": 3}})
    assert s._build_from_tensor(tensor) is s
    check_trained_and_reloaded(s, NUMERIC.iloc[:, :3].to_numpy(dtype=np.float32),
                               NUMERIC["label"].to_numpy(), tmp_path)


def test_service_from_a_tensorflow_dataset(tf_dataset_of, tmp_path):
    import tensorflow_datasets as tfds  # noqa: PLC0415 - optional library

    pair = tf_dataset_of(NUMERIC)
    s = service(data_params={"target": {"name": "label"}})
    assert s._build_from_tensorflow_dataset(pair) is s
    # Predict on the rows as the dataset hands them out (its own order), in its
    # column order.
    rows = pd.DataFrame(tfds.as_dataframe(*pair))
    check_trained_and_reloaded(s, rows.drop(columns="label"), rows["label"].to_numpy(), tmp_path)
