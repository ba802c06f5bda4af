"""The state of the lightweight sensitivities (the rows' weighted mean "mu",
their total weight "w_sum", their total weighted squared distance to the mean
"di_sum", one per feature in the per-feature variant) read back from a tree's
save and from an estimator file: a state no build writes is refused at load
naming the file or the field, not scored into NaN, inf or negated estimates."""

import json
import pathlib
import shutil
import warnings

import numpy as np
import pytest

from nimbrel.core.estimator import SensitivityEstimatorLightweight
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._tree_services import frame

_VARIANTS = ("lightweight", "lightweight_per_feature")


def _estimator(service, **kw):
    with warnings.catch_warnings():
        # The lightweight estimator ignores the labels it is given.
        warnings.simplefilter("ignore")
        return service.get_estimator(**kw) if not kw else service.save_estimator(**kw)[0]


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """For each variant: (the live service, its save, its estimator file)."""
    root = tmp_path_factory.mktemp("lightweight")
    out = {}
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root))
        mp.chdir(root)
        for algorithm in _VARIANTS:
            service = CoresetTreeServiceLG(
                data_params={"target": {"name": "y"}}, chunk_size=400, chunk_sample_ratio=0.2,
                coreset_params={"random_state": 5, "enable_estimation": True,
                                "algorithm": algorithm},
                working_directory=str(root))
            service.build_from_df(frame(1_200, seed=3), verbose=0)
            save = pathlib.Path(service.save(root / "saves", override=True, name=algorithm))
            file = root / f"{algorithm}.json"
            _estimator(service, file=file)
            out[algorithm] = (service, save, file)
    return out


def _node_state(params):
    """The estimation state of the first node of tree 0 that keeps one."""
    for level in params["trees_data"]["trees"][0]["levels"]:
        for node in level:
            state = (node.get("coreset") or {}).get("estimation_params_")
            if state:
                return state
    raise AssertionError("no node keeps an estimation state")


def _set(key, value):
    return lambda state: state.__setitem__(key, value(state[key]) if callable(value) else value)


def _entry(key, at, value):
    def edit(state):
        state[key][at] = value
    return edit


# A state edited as no build writes it, the variant it is made of, and the
# field each refusal names.
EDITS = {
    "total NaN": ("lightweight", _set("w_sum", float("nan")), "w_sum"),
    "total 0": ("lightweight", _set("w_sum", 0.0), "w_sum"),
    "total negative": ("lightweight_per_feature", _set("w_sum", -400.0), "w_sum"),
    "total subnormal": ("lightweight", _set("w_sum", 1e-310), "w_sum"),
    "total as text": ("lightweight", _set("w_sum", "400"), "w_sum"),
    "total as a list": ("lightweight", _set("w_sum", [400.0]), "w_sum"),
    "total left out": ("lightweight", lambda s: s.pop("w_sum"), "w_sum is missing"),
    "mean holding NaN": ("lightweight", _entry("mu", 0, float("nan")), "mu holds values"),
    "mean holding inf": ("lightweight_per_feature", _entry("mu", 2, float("inf")),
                         "mu holds values"),
    "mean a feature short": ("lightweight_per_feature", _set("mu", lambda mu: mu[:-1]),
                             "di_sum holds 7 numbers for 6 features"),
    "mean of no features": ("lightweight", _set("mu", []), "mu must hold one number per"),
    "mean a number": ("lightweight", _set("mu", 0.5), "mu must hold one number per"),
    "mean as text": ("lightweight", _set("mu", "0.5"), "mu must be a list of numbers"),
    "mean a matrix": ("lightweight", _set("mu", lambda mu: [mu]), "mu must hold one number per"),
    "mean left out": ("lightweight", lambda s: s.pop("mu"), "mu is missing"),
    "distances NaN": ("lightweight", _set("di_sum", float("nan")), "di_sum holds values"),
    "distances negative": ("lightweight", _set("di_sum", -1765.0), "di_sum must be a sum"),
    "a feature's distances negative": ("lightweight_per_feature", _entry("di_sum", 1, -3.0),
                                       "di_sum must be a sum"),
    "a feature's distances inf": ("lightweight_per_feature", _entry("di_sum", 0, float("inf")),
                                  "di_sum holds values"),
    "distances for fewer features": ("lightweight_per_feature",
                                     _set("di_sum", lambda d: d[:3]),
                                     "di_sum holds 3 numbers for 7 features"),
    "distances as text": ("lightweight", _set("di_sum", "1765"), "di_sum must be a number"),
    "distances left out": ("lightweight_per_feature", lambda s: s.pop("di_sum"),
                           "di_sum is missing"),
}


def _edit_json(path, change):
    data = json.loads(path.read_text())
    change(data)
    path.write_text(json.dumps(data))


def _edited_save(save, tmp_path, edit):
    """A copy of the tree save `save` whose first node keeping a state is
    edited by `edit`."""
    copy = tmp_path / "svc"
    shutil.copytree(save, copy, symlinks=True)
    _edit_json(copy / "service_params.json", lambda p: edit(_node_state(p)))
    return copy


def _edited_files(file, tmp_path, edit):
    """Copies of the estimator file `file` (its state edited by `edit`) and
    of its preprocessing file."""
    copy = tmp_path / "est.json"
    shutil.copyfile(file, copy)
    shutil.copyfile(file.with_name(file.stem + "_preprocessing.json"),
                    tmp_path / "est_preprocessing.json")
    _edit_json(copy, edit)
    return copy, tmp_path / "est_preprocessing.json"


@pytest.mark.parametrize("variant, edit, field", list(EDITS.values()), ids=list(EDITS))
@pytest.mark.parametrize("route", ["tree save", "estimator file"])
def test_a_saved_state_no_build_writes_is_refused_at_load(saved, tmp_path, route, variant, edit,
                                                         field):
    service, save, file = saved[variant]
    if route == "tree save":
        copy = _edited_save(save, tmp_path, edit)
        with pytest.raises(ValueError, match=r"^The saved tree data cannot be read: .*"
                                             r"coreset\.estimation_params_ is no estimation state "
                                             r"of a mean: .*" + field):
            CoresetTreeServiceLG.load(copy)
    else:
        copy, preprocessing = _edited_files(file, tmp_path, edit)
        match = r"^The estimator file .*est\.json cannot be read: " + field
        with pytest.raises(ValueError, match=match):
            SensitivityEstimatorLightweight.load(copy)
        with pytest.raises(ValueError, match=match):
            service.load_estimator(copy, preprocessing)


@pytest.mark.parametrize("variant", _VARIANTS)
def test_an_ordinary_save_loads_and_scores_as_the_live_service(saved, tmp_path, variant):
    """Unedited, the tree save and the estimator file load, and their
    estimators score new rows as the live service's does, by the formula of
    the state: half the row's share of the total weight, half its share of
    the total squared distance to the mean (per feature in that variant)."""
    service, save, file = saved[variant]
    live = _estimator(service)
    rows = frame(300, seed=11).drop(columns="y")
    want = live.estimate(rows)
    assert np.isfinite(want).all() and (want > 0).all()

    loaded_tree = CoresetTreeServiceLG.load(save)
    np.testing.assert_array_equal(_estimator(loaded_tree).estimate(rows), want)
    from_file, _ = service.load_estimator(file, file.with_name(file.stem + "_preprocessing.json"))
    np.testing.assert_array_equal(from_file.estimate(rows), want)

    # Encoded rows (numbers of the state's width) by the formula.
    X = np.random.default_rng(2).normal(size=(50, len(live.mu)))
    mu, w_sum, di_sum = np.asarray(live.mu), float(live.w_sum), np.asarray(live.di_sum)
    squares = (X - mu) ** 2
    distance = squares / (di_sum + 1e-20) if variant == "lightweight_per_feature" else \
        squares / (float(di_sum) + 1e-20)
    expected = 0.5 / w_sum + 0.5 * distance.sum(axis=1)
    np.testing.assert_allclose(from_file.estimate(X), expected, rtol=1e-12)
    assert live.per_feature == (variant == "lightweight_per_feature") == from_file.per_feature


# A state whose mean is of another width than the rows the service encodes
# (7 columns: every other field as a build writes it), and how it is made.
WIDTHS = {
    "a feature short": ("lightweight", _set("mu", lambda mu: mu[:-1]), 6),
    "a feature more": ("lightweight", _set("mu", lambda mu: mu + [0.25]), 8),
    "a feature more, per feature": (
        "lightweight_per_feature",
        lambda s: (_set("mu", lambda mu: mu + [0.25])(s), _set("di_sum", lambda d: d + [9.0])(s)),
        8),
}


@pytest.mark.parametrize("variant, edit, width", list(WIDTHS.values()), ids=list(WIDTHS))
@pytest.mark.parametrize("route", ["tree save", "estimator file"])
def test_a_state_of_another_width_than_the_encoded_rows_is_refused_at_load(
        saved, tmp_path, route, variant, edit, width):
    """The mean is read against each encoded row's columns: a state whose
    mean is wider or narrower than the preprocessing's encoding is refused
    where its files are loaded together, naming the files and the field,
    not left to score rows against other columns or fail on the first."""
    service, save, file = saved[variant]
    said = rf"mu holds {width} numbers, and the preprocessing encodes rows to 7 columns"
    if route == "tree save":
        copy = _edited_save(save, tmp_path, edit)
        with pytest.raises(ValueError, match=r"^The saved tree data cannot be read: trees_data\."
                                             r"trees\[0\]\.levels\[\d+\]\[\d+\]\.coreset\."
                                             r"estimation_params_ is no estimation state of the "
                                             r"service's rows: " + said):
            CoresetTreeServiceLG.load(copy)
        return
    copy, preprocessing = _edited_files(file, tmp_path, edit)
    # Alone, the file holds a state some build could write.
    assert len(SensitivityEstimatorLightweight.load(copy).mu) == width
    with pytest.raises(ValueError, match=r"^The estimator file .*est\.json does not fit the "
                                         r"preprocessing file .*est_preprocessing\.json: "
                                         + said + "; save the estimator again$"):
        service.load_estimator(copy, preprocessing)
