import sys
import types

import pytest
from threadpoolctl import OpenBLASController, threadpool_limits

import nimbrel.services.helpers as helpers
from nimbrel.core.coreset import _tall


@pytest.fixture
def isolated(isolated_process):
    """A test with its own home, working directory and configuration state."""
    return isolated_process


PROBES = ("is_xgb_installed", "is_lgb_installed", "is_catboost_installed")


class FakeCatBoostClassifier:
    """CatBoost's classifier, for a machine without CatBoost."""


@pytest.fixture
def answer_probes(monkeypatch):
    """`answer(answers)` makes the model-library probes answer `answers` (in
    probe order), with a stand-in CatBoost module; it returns the list of the
    probes called, in call order."""
    def answer(answers):
        monkeypatch.setitem(sys.modules, "catboost",
                            types.SimpleNamespace(CatBoostClassifier=FakeCatBoostClassifier))
        called = []
        for name, value in zip(PROBES, answers):
            def probe(name=name, value=value):
                called.append(name)
                return value
            monkeypatch.setattr(helpers, name, probe)
        return called

    return answer


@pytest.fixture
def three_blas_threads():
    """BLAS on three threads while the test runs, wherever it runs: on one, a
    one-thread limit (a build's, a small fit's) could not be told from the
    count outside."""
    with threadpool_limits(limits=3, user_api="blas"):
        # threadpoolctl (from 3.8) ignores the limits of other threads while
        # one thread holds one: let go, as a caller's setting would be.
        clear = getattr(OpenBLASController, "clear_controlling_thread", None)
        if clear is not None:
            clear(force=True)
        assert _tall._blas_threads() == 3
        yield 3
