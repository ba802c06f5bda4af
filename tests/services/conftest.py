import sys
import types

import pytest

import nimbrel.services.helpers as helpers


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
