"""Tree services made as the product's are: mixins ahead of the tree service
base, one coreset class each. Imported by name in fresh processes too."""

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from nimbrel.core.sklearn_extra import WPCA
from sklearn.linear_model import LogisticRegression

from nimbrel.core.coreset import CoresetKMeans, CoresetLG, CoresetPCA
from nimbrel.services.common import (CoresetParamsKMeans, CoresetParamsLG, CoresetParamsPCA,
                                     DataTuningParamsClassification)
from nimbrel.services.coreset_tree._base import CoresetTreeService
from nimbrel.services.coreset_tree._mixin import (CoresetTreeServiceClassifierMixin,
                                                  CoresetTreeServiceSupervisedMixin,
                                                  CoresetTreeServiceUnsupervisedMixin,
                                                  EstimationMixin)


class TreeServiceLG(EstimationMixin, CoresetTreeServiceClassifierMixin,
                    CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]

    def __init__(self, *, build_w_estimation=False, **kw):
        # Set before the base constructor, which reads it (and saves it).
        self.build_w_estimation = build_w_estimation
        super().__init__(**kw)
        if self.build_w_estimation:
            self.coreset_params["training"].enable_estimation = True


class TreeServiceKMeans(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetKMeans
    _coreset_params_cls = CoresetParamsKMeans
    model_cls = KMeans


class TreeServicePCA(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetPCA
    _coreset_params_cls = CoresetParamsPCA
    model_cls = WPCA


def frame(n, *, seed=0, labels=(0, 1), weights=None):
    """A classification frame: four numeric columns, a categorical column with
    gaps, target "y" drawn from `labels` and depending on the features."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    out = pd.DataFrame({f"f{i}": X[:, i] for i in range(4)})
    out["colour"] = rng.choice(["red", "green", "blue", None], size=n)
    if len(labels) == 2 and weights is None:
        out["y"] = np.where(X[:, 0] - 0.5 * X[:, 2] + rng.normal(size=n) > 0, labels[1], labels[0])
    else:
        out["y"] = rng.choice(list(labels), size=n, p=weights)
    return out


def lg(**kw):
    kw.setdefault("data_params", {"target": {"name": "y"}})
    kw.setdefault("coreset_params", {"random_state": 5})
    return TreeServiceLG(**kw)
