"""Parameter records of the services: the records of `nimbrel.records`, under
the name the services give them."""

from nimbrel.records import (
    CategoricalEncoding,
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
    DataTuningParams,
    DataTuningParamsClassification,
    FoldIterator,
    PreprocessingParams,
    SampleParams,
    SampleParamsClassification,
    TreeOptimizedFor,
)

__all__ = [
    "CoresetParams",
    "CoresetParamsLG",
    "CoresetParamsDTC",
    "CoresetParamsKMeans",
    "CoresetParamsLR",
    "CoresetParamsPCA",
    "CoresetParamsSVD",
    "SampleParams",
    "SampleParamsClassification",
    "DataTuningParams",
    "DataTuningParamsClassification",
    "PreprocessingParams",
    "CategoricalEncoding",
    "FoldIterator",
    "TreeOptimizedFor",
]
