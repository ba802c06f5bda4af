"""Tree services for the benchmarks, made as the product's are: the mixins
ahead of the tree service base, one coreset class each."""

from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression

from nimbrel.core.coreset import CoresetKMeans, CoresetLG
from nimbrel.services.common import (CoresetParamsKMeans, CoresetParamsLG,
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


class TreeServiceKMeans(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetKMeans
    _coreset_params_cls = CoresetParamsKMeans
    model_cls = KMeans
