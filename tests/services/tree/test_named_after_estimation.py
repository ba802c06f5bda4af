"""The named tree services with the operations built beside them: sensitivity
estimators of a tree built with estimation state, resampled fits and refined
tree models, reached through the named classes."""

import json
import subprocess
import sys

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

from ._named_data import HERE_LOAD, classes_frame, data_of, prepared


@pytest.mark.parametrize("name", ["LG", "DTC"])
def test_estimator_of_a_tree_built_with_estimation(isolated, name):
    service = prepared(name, build_w_estimation=True, chunk_sample_ratio=0.3)
    assert service.coreset_params["training"].enable_estimation is True
    estimator = service.get_estimator(random_state=0)
    rows = classes_frame(60, seed=9)
    X = service._encode_input(rows.drop(columns="y"))
    estimates = np.asarray(estimator.estimate(X, rows["y"].to_numpy()))
    assert estimates.shape == (60,) and np.isfinite(estimates).all() and (estimates >= 0).all()
    # Saved and loaded in a fresh process, it estimates the same.
    path = isolated["tmp"] / "est"
    # JSON is the default (and only) estimator format.
    *_, est_path, prep_path = service.save_estimator(str(path), return_filepaths=True,
                                                     random_state=0)
    np.save(isolated["tmp"] / "X.npy", np.asarray(X, dtype=float))
    (isolated["tmp"] / "y.json").write_text(json.dumps(rows["y"].tolist()))
    out = subprocess.run([sys.executable, "-c", HERE_LOAD, name, str(est_path),
                          str(isolated["tmp"] / "X.npy"), str(isolated["tmp"] / "y.json"),
                          str(prep_path)],
                         capture_output=True, text=True, check=True)
    loaded = np.asarray(json.loads(out.stdout.strip().splitlines()[-1]))
    np.testing.assert_allclose(loaded, estimates)


def test_dtc_refine_changes_the_leaf_values():
    service = prepared("DTC", model_cls=DecisionTreeClassifier, chunk_sample_ratio=0.3)
    X, _ = data_of("DTC")
    service.fit(max_depth=4, random_state=0)
    plain = service.predict_proba(X)
    service.fit(max_depth=4, random_state=0, refine=True)
    refined = service.predict_proba(X)
    assert not np.allclose(plain, refined)
    np.testing.assert_allclose(refined.sum(axis=1), 1.0, rtol=1e-6)


def test_lg_resample_fits_over_rounds():
    service = prepared("LG", chunk_sample_ratio=0.3)
    model = service.fit(resample=True)
    X, y = data_of("LG")
    assert (service.predict(X) == y).mean() > 0.75
    assert model is service.model
