"""Reading rows for a model writes nothing: predict and predict_proba read a
value unseen as unseen, and the categories a build keeps grow only at builds
and partial builds. A boolean is its own kind among categories: True is
neither 1 nor "1" of text or integer codes (Python takes True == 1, hashing
alike), so a boolean met once never takes the 1s that follow."""

import datetime
import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

pytestmark = pytest.mark.filterwarnings(
    "ignore:lbfgs failed to converge:sklearn.exceptions.ConvergenceWarning")

CODES = [str(i) for i in range(6)]


def _table(n=600, seed=0):
    """A number, text codes "0".."5", a text category and a target of all."""
    rng = np.random.default_rng(seed)
    out = pd.DataFrame({"x": rng.normal(size=n), "code": rng.choice(CODES, size=n),
                        "colour": rng.choice(["red", "green", "blue"], size=n)})
    out["y"] = (out["x"] + (out["code"].astype(int) % 2) - 0.5 +
                rng.normal(scale=0.5, size=n) > 0).astype(int)
    return out


def _service(tmp_path, **kw):
    return CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=200,
                                coreset_params={"random_state": 5},
                                working_directory=str(tmp_path), **kw)


@pytest.fixture
def fitted(tmp_path):
    service = _service(tmp_path)
    service.build_from_df(_table(), verbose=0)
    service.fit()
    return service


# Values no build met, of every kind a row may hold.
UNSEEN = ["purple", "6", 7, 7.5, np.int64(8), True, False, np.bool_(True),
          pd.Timestamp("2023-01-01"), datetime.date(2023, 1, 1), -1, 2**70]


def _state(service):
    return service.data_manager.data_params_internal.to_dict()


def test_predict_of_unseen_values_writes_nothing(fitted, tmp_path):
    rows = _table(len(UNSEEN), seed=1).drop(columns="y")
    rows["code"] = pd.Series(UNSEEN, dtype=object)
    rows["colour"] = pd.Series(UNSEEN[::-1], dtype=object)
    state = _state(fitted)
    before = fitted.save(str(tmp_path / "before"))
    first = fitted.predict_proba(rows)
    np.testing.assert_array_equal(fitted.predict_proba(rows), first)
    np.testing.assert_array_equal(fitted.predict(rows), fitted.predict(rows))
    assert _state(fitted) == state
    assert fitted.data_manager.data_params_internal.categories_ == [
        CODES, ["blue", "green", "red"]]
    after = fitted.save(str(tmp_path / "after"))
    for path in (before, after):
        loaded = CoresetTreeServiceLG.load(path, working_directory=str(tmp_path))
        assert _state(loaded) == state
        np.testing.assert_array_equal(loaded.predict_proba(rows), first)
    # Every unseen value reads as no category, whatever its kind: as unseen
    # text does.
    np.testing.assert_array_equal(first, fitted.predict_proba(rows.assign(code="purple",
                                                                          colour="purple")))


@pytest.mark.parametrize("one", [1, 1.0, np.int64(1)], ids=["int", "float", "numpy int"])
def test_a_boolean_predicted_never_takes_the_ones_that_follow(fitted, one):
    rows = _table(20, seed=2).drop(columns="y")
    want = fitted.predict_proba(rows.assign(code="1"))
    ones = rows.assign(code=pd.Series([one] * len(rows), dtype=object))
    np.testing.assert_array_equal(fitted.predict_proba(ones), want)
    fitted.predict_proba(rows.assign(code=True))
    np.testing.assert_array_equal(fitted.predict_proba(ones), want)
    # Unseen, True reads as no category, not as "1".
    assert not np.array_equal(fitted.predict_proba(rows.assign(code=True)), want)
    # A partial build after it codes its 1s as "1".
    later = _table(200, seed=3).assign(code=pd.Series([one] * 200, dtype=object))
    fitted.partial_build_from_df(later, verbose=0)
    assert fitted.data_manager.data_params_internal.categories_[0] == CODES
    np.testing.assert_array_equal(fitted.predict_proba(ones), want)


def _codes_of(service, first, last):
    """{index: the code of "code"} of the stored coreset rows whose index is
    in [first, last)."""
    coreset = service.get_coreset(preprocessing_stage="user")
    ind = np.asarray(coreset["ind"])
    codes = np.asarray(coreset["X"], dtype=float)[:, 1]
    kept = (ind >= first) & (ind < last)
    assert kept.any()
    return dict(zip(ind[kept].tolist(), codes[kept].tolist()))


@pytest.mark.parametrize("booleans", [[True], [True, 1]], ids=["apart", "beside ones"])
def test_frames_of_one_build_keep_a_boolean_apart_from_the_ones(tmp_path, booleans):
    """One build of frames: text codes "0".."5", then booleans (a category
    of their own: a build grows its categories), then 1s, which read as "1"."""
    first = _table(400)
    bools = _table(200, seed=4).assign(code=pd.Series(
        (booleans * 200)[:200], dtype=object))
    ones = _table(200, seed=5).assign(code=pd.Series([1] * 200, dtype=object))
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=800,
                                   chunk_sample_ratio=1.0, coreset_params={"random_state": 5},
                                   working_directory=str(tmp_path))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        service.build_from_df(iter([first, bools, ones]), verbose=0)
    assert service.data_manager.data_params_internal.categories_[0] == [*CODES, True]
    assert set(_codes_of(service, 600, 800).values()) == {1.0}
    # In one frame too, True and 1 are two values: the boolean its own
    # category, the 1 the text "1".
    for index, code in _codes_of(service, 400, 600).items():
        assert code == (6.0 if booleans[(index - 400) % len(booleans)] is True else 1.0)
