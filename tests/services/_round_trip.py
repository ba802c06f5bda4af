"""What the end-to-end tests of the single-coreset and the tree services share:
a saved service loaded in a fresh process in another working directory, and
the quality a trained service of each algorithm reaches on its data."""

import json
import pathlib
import subprocess
import sys

import numpy as np

# argv: the folder of a data module, its name, the service's name, the save.
# The data module gives the service class, the model outputs and the facts of
# a loaded service worth comparing (`service_cls`, `outputs`, `loaded_facts`).
LOAD = """
import importlib, json, sys
sys.path.insert(0, sys.argv[1])
data = importlib.import_module(sys.argv[2])
service = data.service_cls(sys.argv[3]).load(sys.argv[4])
print(json.dumps({"outputs": data.outputs(service, sys.argv[3]),
                  **data.loaded_facts(service, sys.argv[3])}))
"""


def load_elsewhere(tmp, data, name, saved):
    """{"outputs": ..., facts...} of the service `name` saved at `saved`, as the
    data module `data` reports them in a fresh process run below `tmp`."""
    path = pathlib.Path(data.__file__)
    elsewhere = tmp / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    out = subprocess.run([sys.executable, "-c", LOAD, str(path.parent), path.stem, name,
                          str(saved)],
                         cwd=elsewhere, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def check_quality(service, name, X, y, accuracy):
    """The trained service `name` fits its data `X`, `y`; a classifier labels
    more than `accuracy` of the rows right."""
    if name in ("LG", "DTC"):
        predicted = service.predict(X)
        assert set(np.unique(predicted)) <= {"a", "b", "c"}
        assert (predicted == y).mean() > accuracy
        proba = service.predict_proba(X)
        assert proba.shape == (len(y), 3)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-5)
    elif name == "LR":
        np.testing.assert_allclose(service.model.coef_, [1.0, -2.0, 0.5], atol=0.1)
    elif name == "KMeans":
        assert service.model.cluster_centers_.shape == (4, 3)
        assert len(np.unique(service.predict(X))) == 4
    elif name == "PCA":
        assert service.model.explained_variance_ratio_.sum() > 0.99
