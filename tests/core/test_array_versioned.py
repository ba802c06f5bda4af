"""Random state and the version-switched numpy/pandas wrappers."""

import warnings

import numpy as np
import pandas as pd
import pytest

import nimbrel.core.array_ops as ao


class TestCheckRandomState:
    def test_none_gives_new_independent_generators(self):
        g1, g2 = ao.check_random_state(), ao.check_random_state(None)
        assert isinstance(g1, np.random.Generator) and g1 is not g2
        assert not np.array_equal(g1.random(4), g2.random(4))

    def test_generator_returned_as_is(self):
        g = np.random.default_rng(1)
        assert ao.check_random_state(g) is g

    @pytest.mark.parametrize("seed", [7, True])
    def test_int_seed_reproduces(self, seed):
        g1, g2 = ao.check_random_state(seed), ao.check_random_state(seed)
        assert g1 is not g2
        assert np.array_equal(g1.random(5), g2.random(5))
        assert np.array_equal(ao.check_random_state(seed).random(5),
                              np.random.default_rng(seed).random(5))

    @pytest.mark.parametrize("bad", [np.int64(7), 7.0, "7", np.random.RandomState(1)])
    def test_other_types_refused(self, bad):
        with pytest.raises(ValueError) as err:
            ao.check_random_state(bad)
        assert str(err.value) == "Random state must be np.random.Generator or int "

    def test_negative_seed_raises_numpys_error(self):
        with pytest.raises(ValueError):
            ao.check_random_state(-1)


class TestPdFactorize:
    def test_sorted_with_missing_as_value(self):
        codes, uniques = ao.pd_factorize(np.array([3, 1, np.nan, 3]))
        assert codes.tolist() == [1, 0, 2, 1]
        np.testing.assert_array_equal(uniques, [1.0, 3.0, np.nan])

    @pytest.mark.parametrize("version, keyword", [("2.0.0rc1", "na_sentinel"), ("1.5.3", "na_sentinel"),
                                                  ("2", "use_na_sentinel"), ("2.3.3", "use_na_sentinel")])
    def test_keyword_follows_installed_pandas(self, monkeypatch, version, keyword):
        seen = {}

        def fake_factorize(a, sort, **kwargs):
            seen.update(kwargs, sort=sort)
            return "codes", "uniques"

        monkeypatch.setattr(pd, "__version__", version)
        monkeypatch.setattr(pd, "factorize", fake_factorize)
        assert ao.pd_factorize([1]) == ("codes", "uniques")
        assert seen == {keyword: None, "sort": True}


class TestStackAndConcatenate:
    def test_hstack_current_numpy(self):
        a = np.arange(4).reshape(2, 2)
        assert ao.np_hstack([a, a]).dtype == np.int64
        out = ao.np_hstack([a.astype(float), np.ones((2, 1))], dtype=np.float32)
        assert out.dtype == np.float32 and out.shape == (2, 3)
        assert (out[:, -1] == 1).all()

    def test_hstack_old_numpy_casts_after_stacking(self, monkeypatch):
        monkeypatch.setattr(np, "__version__", "1.23.5")
        a = np.arange(4).reshape(2, 2)
        assert ao.np_hstack([a, a]).dtype == np.float64
        assert ao.np_hstack([a, a], dtype=np.int32).dtype == np.int32

    def test_concatenate_defaults_flatten(self):
        assert ao.np_concatenate([[1, 2], [3]]).tolist() == [1, 2, 3]
        a = np.array([[1, 2], [3, 4]])
        assert ao.np_concatenate([a, a]).tolist() == [1, 2, 3, 4, 1, 2, 3, 4]
        assert ao.np_concatenate([a, a], axis=0).shape == (4, 2)
        assert ao.np_concatenate([a, a], 0, dtype=np.float32).dtype == np.float32
        with pytest.raises(TypeError):
            ao.np_concatenate([a.astype(float)], dtype=np.int64)  # same_kind refuses

    def test_concatenate_old_numpy_ignores_casting_with_warning(self, monkeypatch):
        monkeypatch.setattr(np, "__version__", "1.19.5")
        with pytest.warns(UserWarning) as rec:
            out = ao.np_concatenate([[1], [2]], casting="unsafe")
        assert [str(w.message) for w in rec] == [
            "`casting` parameter is not the default: unsafe. Ignoring it."]
        assert out.tolist() == [1.0, 2.0] and out.dtype == np.float64
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            ao.np_concatenate([[1], [2]], casting="same_kind")
        out_buf = np.zeros(2)
        res = ao.np_concatenate([[1], [2]], out=out_buf)
        assert res is not out_buf and out_buf.tolist() == [1.0, 2.0]
