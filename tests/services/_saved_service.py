"""A small supervised service that keeps its rows in its data manager, trains a
logistic regression on them and saves itself: what the save and load tests
rebuild, also in a fresh process (this module is imported there by name)."""

import numpy as np
from sklearn.linear_model import LogisticRegression

from nimbrel.data import Dataset
from nimbrel.services._service_foundation import CoresetServiceBase
from nimbrel.services.common import SampleParams

ROWS = np.array([[0.0, 1.0], [1.0, 0.5], [2.0, 2.0], [3.0, 0.0], [4.0, 1.5], [5.0, 3.0],
                 [6.0, 1.0], [7.0, 2.5]])
LABELS = np.array([0, 0, 1, 0, 1, 1, 0, 1])
TUNING = {"coreset_size": [4]}


class SavedService(CoresetServiceBase):
    _is_supervised = True
    _is_classification = True
    model_cls = LogisticRegression

    def _build_internal(self, datasets, **build_params):
        raise NotImplementedError

    def keep_rows(self, X=ROWS, y=LABELS):
        ind = np.arange(len(X))
        self.data_manager.init_from_dataset(ind, X, y)
        dataset = self.data_manager.preprocess_dataset(Dataset(ind=ind, X=X, y=y))
        self.data_manager.save_selected_samples(dataset, ind, node_id="coreset")
        self._ind = ind
        return self

    def _get_coreset_internal(self, **params):
        rows = self.data_manager.get_by_index(self._ind)
        return {"X": rows.X, "y": rows.y, "w": np.ones(len(rows.X))}

    def save(self, dir_path=None, name=None, override=False, **extra):
        service_params = {"tree_params": [{"sample_params": SampleParams(coreset_size=4).to_json()}],
                          "coreset_ind": self._ind.tolist(), **extra}
        return self._save(dir_path, name, override, service_params)

    def _post_load(self, load_dir):
        self._ind = np.asarray(self.service_params["coreset_ind"])


def fitted(**kwargs):
    service = SavedService(data_tuning_params=TUNING, **kwargs).keep_rows()
    service._fit(0)
    return service
