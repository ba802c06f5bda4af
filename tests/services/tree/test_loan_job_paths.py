"""The loan-shaped job past its build, for the logistic and the decision-tree
services: fit, the tuning data at the "auto" stage, predict, save and load.
Its zip column of 2,000 values (1,500 of them in the first chunk, which
sets the encoding) reaches each of them as sparse rows: the
tuning rows are a CSR matrix (a frame of sparse columns by default), and a
predict of a file's rows costs a small part of the dense one-hot block's
60 MB."""

import tracemalloc

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from nimbrel.services.coreset_tree import CoresetTreeServiceDTC, CoresetTreeServiceLG

from .test_loan_job import _loan_files


def _traced_peak(run, *args):
    tracemalloc.start()
    try:
        return run(*args), tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.fixture(scope="module")
def loans(tmp_path_factory):
    return _loan_files(tmp_path_factory.mktemp("job") / "loans")


@pytest.mark.parametrize("cls, model", [
    # Days since 1970 and amounts are large numbers: the model scales them
    # (without centring, which sparse rows refuse).
    (CoresetTreeServiceLG, lambda: make_pipeline(StandardScaler(with_mean=False),
                                                 LogisticRegression(solver="newton-cholesky"))),
    (CoresetTreeServiceDTC, lambda: None),
], ids=["lg", "dtc"])
def test_the_loan_job_reaches_tuning_predict_save_and_load_on_sparse_rows(loans, tmp_path, cls,
                                                                         model):
    columns = list(pd.read_csv(loans / "loans0.csv", nrows=0).columns)
    features = [{"name": "issued", "dtype": "datetime64[ns]"},
                {"name": "first_payment", "dtype": "datetime64[ns]"},
                *[c for c in columns if c not in ("issued", "first_payment", "defaulted")]]
    service = cls(data_params={"target": {"name": "defaulted"}, "features": features},
                  chunk_size=2_500, coreset_params={"random_state": 0},
                  working_directory=str(tmp_path))
    service.build_from_file(str(loans), verbose=0)
    width = service.data_manager.n_features_expected
    assert width > 1_000

    given = model()
    service.fit(**({} if given is None else {"model": given}))
    tuning = service.get_hyperparameter_tuning_data(preprocessing_stage="auto", as_df=False)
    X = tuning["X"]
    assert sp.issparse(X) and X.shape[1] == width
    # Four numbers and three categories a row at most.
    assert X.nnz <= 7 * X.shape[0]
    frame = service.get_hyperparameter_tuning_data(preprocessing_stage="auto")["X"]
    assert all(isinstance(t, pd.SparseDtype) for t in frame.dtypes)
    np.testing.assert_array_equal(frame.sparse.to_coo().tocsr().toarray()[:50],
                                  X[:50].toarray())
    for train, validate in tuning["splitter"]:
        assert len(train) and len(validate)

    rows = pd.read_csv(loans / "loans0.csv").drop(columns="defaulted")
    predicted, peak = _traced_peak(service.predict, rows)
    assert set(predicted) <= {"yes", "no"} and len(predicted) == len(rows)
    # The dense block would be 5,000 x 1,500+ x 8 bytes (60 MB).
    assert peak < 20 * 2**20, peak
    loaded = cls.load(service.save(tmp_path / "saves"))
    np.testing.assert_array_equal(loaded.predict(rows), predicted)
    np.testing.assert_allclose(loaded.predict_proba(rows), service.predict_proba(rows))
