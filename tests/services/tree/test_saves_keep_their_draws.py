"""A loaded save returns what it returned when it was saved: its predictions
and the coreset of every level in every preprocessing stage. The head level's
nodes draw their shares afresh, seeded by their samples; what of the sample
seeds them is a rule the trees keep, and a save with them, so saves made when
the seed took the weights' bytes as well draw as they did then."""

import json
import pathlib
import shutil

import numpy as np
import pytest

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._recorded_saves import CASES, EXPECTED, GROWN, SERVICES, build, grow, record

# The saved models were pickled by the scikit-learn the project pins; a newer
# one loads them with a warning of the version, which says nothing of the draws.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.InconsistentVersionWarning")

# Saves written by earlier releases of the save format, which kept no draw
# rule, with what they returned when saved (see `_recorded_saves`): by
# releases that seeded with the weights, and by releases that seeded without
# them, whose saves of a fitted model say how its rows were encoded.
EARLIER = pathlib.Path(__file__).parent / "saved_by_earlier_releases"
SAVED = sorted(f"{p.parent.name}/{p.name}" for p in EARLIER.glob("*/*") if p.is_dir())
RULES = {"draws_seeded_with_weights": "positions_and_weights",
         "draws_seeded_without_weights": "positions"}


def _service_of(case):
    return SERVICES[case.partition("_")[0]]


def _assert_returns(service, case, expected):
    got = record(service, case)
    assert sorted(got) == sorted(expected)
    for key, value in expected.items():
        np.testing.assert_array_equal(got[key], value, err_msg=key)


def _draw_rules(saved):
    params = json.loads((pathlib.Path(saved) / "service_params.json").read_text())
    return [tree["draw_seed"] for tree in params["trees_data"]["trees"]]


def test_the_earlier_saves_cover_every_service_and_both_rules():
    assert SAVED == sorted(
        [f"draws_seeded_with_weights/{case}" for case in CASES]
        + ["draws_seeded_without_weights/kmeans", "draws_seeded_without_weights/lg_original_rows"])


@pytest.mark.parametrize("saved", SAVED)
def test_a_save_of_an_earlier_release_returns_what_it_returned(saved, tmp_path):
    rule, case = saved.split("/")
    # Loaded from a copy: a load leaves nothing in the test's folder.
    copy = tmp_path / case
    shutil.copytree(EARLIER / saved, copy)
    expected = dict(np.load(copy / EXPECTED))
    cls = _service_of(case)
    loaded = cls.load(copy / "save", working_directory=str(tmp_path / "work"))
    _assert_returns(loaded, case, expected)
    # Saved again, the trees say the rule they draw by, and keep it.
    again = loaded.save(tmp_path / "again")
    assert set(_draw_rules(again)) == {RULES[rule]}
    _assert_returns(cls.load(again, working_directory=str(tmp_path / "work2")), case, expected)


@pytest.mark.parametrize("saved", SAVED)
def test_a_save_of_an_earlier_release_grows_as_it_did(saved, tmp_path):
    # Its trees hold no seed of the leaves' streams: the leaves of a partial
    # build draw from the trees' own generators in turn, as the release
    # before leaves drew from the place of their chunk drew them (`GROWN`,
    # recorded by that release), and a save keeps that.
    rule, case = saved.split("/")
    copy = tmp_path / case
    shutil.copytree(EARLIER / saved, copy)
    expected = dict(np.load(copy / GROWN))
    cls = _service_of(case)
    loaded = cls.load(copy / "save", working_directory=str(tmp_path / "work"))
    _assert_returns(grow(loaded, case), case, expected)
    again = loaded.save(tmp_path / "again")
    params = json.loads((pathlib.Path(again) / "service_params.json").read_text())
    assert params["trees_data"]["leaf_seed"] is None


@pytest.mark.parametrize("case", CASES)
def test_a_new_save_returns_what_it_returned(case, tmp_path):
    service = build(case, tmp_path / "work")
    expected = record(service, case)
    saved = service.save(tmp_path / "saves")
    assert set(_draw_rules(saved)) == {"positions"}
    loaded = _service_of(case).load(saved, working_directory=str(tmp_path / "elsewhere"))
    _assert_returns(loaded, case, expected)


def _edit_trees(saved, change):
    path = pathlib.Path(saved) / "service_params.json"
    params = json.loads(path.read_text())
    change(params["trees_data"])
    path.write_text(json.dumps(params))


def test_an_unmarked_save_without_the_form_of_its_fit_draws_as_the_earlier_releases(tmp_path):
    # A save of the releases that seeded without the weights, its fit's record
    # of the form of its rows taken out: nothing tells it from an earlier
    # release's save, and it draws with the weights, until its trees are
    # given the rule by hand.
    case = "lg_original_rows"
    copy = tmp_path / case
    shutil.copytree(EARLIER / "draws_seeded_without_weights" / case, copy)
    expected = dict(np.load(copy / EXPECTED))
    _edit_trees(copy / "save", lambda data: data["model_preprocessing_info"].pop("sparse"))
    loaded = CoresetTreeServiceLG.load(copy / "save", working_directory=str(tmp_path / "work"))
    got = record(loaded, case)
    assert not np.array_equal(got["level0_user_ind"], expected["level0_user_ind"])
    np.testing.assert_array_equal(got["level1_user_ind"], expected["level1_user_ind"])
    _edit_trees(copy / "save", lambda data: [tree.__setitem__("draw_seed", "positions")
                                             for tree in data["trees"]])
    loaded = CoresetTreeServiceLG.load(copy / "save", working_directory=str(tmp_path / "work2"))
    _assert_returns(loaded, case, expected)
