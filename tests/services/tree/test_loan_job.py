"""A loan-shaped job as a user runs it: a directory of CSV files holding a
timestamp, a date, text categories, nullable integers and a yes/no target,
built as the README shows. The build refuses the timestamp (about one time
per row) before building, calling it a time column; the advice followed (the
times declared), it builds, fits, predicts, saves and loads, and the loaded
service predicts as the saved one did."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

PARTS, ROWS = 3, 5_000


def _loan_files(directory):
    rng = np.random.default_rng(11)
    directory.mkdir()
    start = pd.Timestamp("2021-01-01")
    for part in range(PARTS):
        n = ROWS
        issued = start + pd.to_timedelta(rng.integers(0, 2 * 365 * 86_400, size=n), unit="s")
        frame = pd.DataFrame({
            "issued": issued.strftime("%Y-%m-%d %H:%M:%S"),
            "first_payment": (issued.normalize() + pd.Timedelta(days=30)).strftime("%Y-%m-%d"),
            "amount": rng.gamma(2.0, 8_000.0, size=n).round(2),
            "grade": rng.choice(list("ABCDEFGHJK"), size=n),                   # 10 values
            "state": rng.choice([f"S{i:02d}" for i in range(50)], size=n),     # 50 values
            "zip": rng.choice([f"{z:04d}x" for z in range(2_000)], size=n),    # 2,000 values
            "years_employed": pd.array(rng.integers(0, 11, size=n), dtype="Int64"),
        })
        frame.loc[rng.random(n) < 0.1, "years_employed"] = pd.NA           # gaps
        risk = (frame["grade"].map({g: i for i, g in enumerate("ABCDEFGHJK")}) * 0.4
                - frame["years_employed"].fillna(5).astype(float) * 0.2
                + (issued.year.to_numpy() - 2021) * 0.8)
        frame["defaulted"] = np.where(risk + rng.logistic(size=n) > 1.5, "yes", "no")
        frame.to_csv(directory / f"loans{part}.csv", index=False)
    return directory


def test_a_loan_job_builds_fits_predicts_saves_and_loads_as_advised(tmp_path):
    data = _loan_files(tmp_path / "loans")
    # The README's path: the target named, every other column a feature.
    service = CoresetTreeServiceLG(data_params={"target": {"name": "defaulted"}},
                                   chunk_size=5_000, coreset_params={"random_state": 0})
    with pytest.raises(ValueError) as err:
        service.build_from_file(str(data), verbose=0)
    message = str(err.value)
    # Judged over the rows of every file.
    issued = pd.concat(pd.read_csv(f) for f in sorted(data.iterdir()))["issued"]
    assert message.startswith(f"One-hot encoding the time column 'issued' ({issued.nunique():,} "
                              f"distinct values in {PARTS * ROWS:,} rows; about one per row, as "
                              "times have)")
    # Only the time column is named as refused (the advised "features" lists
    # name every feature).
    named = message.split(" would make ")[0]
    assert "'state'" not in named and "'zip'" not in named
    advice = "{'name': 'issued', 'dtype': 'datetime64[ns]'}"
    assert advice in message

    # The advice followed: the times declared (each one number); the date too.
    columns = list(pd.read_csv(data / "loans0.csv", nrows=0).columns)
    features = [{"name": "issued", "dtype": "datetime64[ns]"},
                {"name": "first_payment", "dtype": "datetime64[ns]"},
                *[c for c in columns if c not in ("issued", "first_payment", "defaulted")]]
    service = CoresetTreeServiceLG(data_params={"target": {"name": "defaulted"},
                                                "features": features},
                                   chunk_size=5_000, coreset_params={"random_state": 0})
    service.build_from_file(str(data), verbose=0)
    # Two times, amount, years_employed and the categories of the first file.
    first = pd.read_csv(data / "loans0.csv")
    assert service.data_manager.n_features_expected == 4 + sum(
        first[c].nunique() for c in ("grade", "state", "zip"))
    # Days since 1970 and amounts are large numbers: the model scales them
    # (without centring: an encoding this wide reaches the model sparse).
    service.fit(model=make_pipeline(StandardScaler(with_mean=False),
                                     LogisticRegression(solver="newton-cholesky")))
    rows = pd.read_csv(data / "loans0.csv").drop(columns="defaulted")
    predicted = service.predict(rows)
    truth = pd.read_csv(data / "loans0.csv")["defaulted"].to_numpy()
    assert set(predicted) <= {"yes", "no"}
    assert (predicted == truth).mean() > 0.6
    loaded = CoresetTreeServiceLG.load(service.save(tmp_path / "saves"))
    np.testing.assert_array_equal(loaded.predict(rows), predicted)
