"""What a user meets on the named tree services: the order in which a
directory's files are read, and the errors of a build without data files, of
missing labels, of a save before any build, of a save loaded through another
class, of predictions with missing columns or from a model that cannot
predict; how a loaded service prints; the build's progress bar."""

import os
import re
import warnings

import numpy as np
import pytest

from ._named_data import CHUNK, built, classes_frame, prepared, service_cls


def write_parts(folder, frame, n_parts):
    folder.mkdir()
    for k, rows in enumerate(np.array_split(np.arange(len(frame)), n_parts)):
        frame.iloc[rows].to_csv(folder / f"part_{k}.csv", index=False)


def lg(**kw):
    kw.setdefault("optimized_for", ["training", "cleaning"])
    kw.setdefault("chunk_size", CHUNK)
    kw.setdefault("data_params", {"target": {"name": "y"}})
    kw.setdefault("coreset_params", {"random_state": 0})
    return service_cls("LG")(**kw)


# -- a directory's files ------------------------------------------------------------


@pytest.mark.parametrize("partial", [False, True], ids=["build", "partial_build"])
def test_directory_files_are_read_in_name_order(tmp_path, monkeypatch, partial):
    frame = classes_frame(n=360)
    write_parts(tmp_path / "data", frame, 4)
    (tmp_path / "data" / "_SUCCESS").write_text("")
    listdir = os.listdir
    # A file system lists entries in an order of its own.
    monkeypatch.setattr(os, "listdir", lambda path: sorted(listdir(path), reverse=True))
    service = lg()
    build = service.partial_build_from_file if partial else service.build_from_file
    build(tmp_path / "data", verbose=0)
    # Positions count rows across part_0, part_1, ... in that order.
    coreset = service.get_coreset()
    samples = service.get_cleaning_samples(size=30)
    for rows, positions in [(coreset["X"], coreset["ind"]), (samples["X"], samples["idx"])]:
        np.testing.assert_allclose(np.asarray(rows)[:, 0].astype(float),
                                   frame["num"].to_numpy()[np.asarray(positions)])


def test_a_directory_without_data_files_is_refused(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "_SUCCESS").write_text("")
    (tmp_path / "data" / "nested").mkdir()
    service = lg()
    with pytest.raises(ValueError) as e:
        service.build_from_file(tmp_path / "data", verbose=0)
    assert str(e.value) == (f"The directory {tmp_path / 'data'} holds no data files: nothing "
                            "to read (hidden files and names starting with '_' are skipped)")


# -- missing labels -----------------------------------------------------------------


@pytest.mark.parametrize("name", ["LG", "DTC", "LR"])
@pytest.mark.parametrize("gap", [np.nan, None], ids=["nan", "none"])
def test_rows_without_a_target_are_left_out_with_a_warning(name, gap):
    frame = classes_frame(n=300)
    if name == "LR":
        frame["y"] = frame["num"] * 2.0
    frame["y"] = frame["y"].astype(object)
    frame.loc[[3, 150, 299], "y"] = gap
    service = service_cls(name)(optimized_for="training", chunk_size=-1,
                                data_params={"target": {"name": "y"}})
    with pytest.warns(UserWarning) as caught:
        service.build_from_df(frame, verbose=0)
    assert [str(w.message) for w in caught] == [
        "The target column 'y' has no value (NaN, None or empty text \"\") on 3 rows of this "
        "build: they are stored but left out of every coreset, so no model, tuning data or "
        "cleaning sample uses them; drop them or fill in their targets (an empty text meant as "
        "a label: give it a name) before building to silence this warning"]
    assert not {3, 150, 299} & set(service.get_coreset()["ind"].tolist())


def test_a_build_with_every_target_counts_nothing():
    service = service_cls("LG")(optimized_for="training", chunk_size=-1,
                                data_params={"target": {"name": "y"}})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        service.build_from_df(classes_frame(n=300), verbose=0)


# -- saving and loading -------------------------------------------------------------


def test_save_before_any_build_says_nothing_is_built(tmp_path):
    service = lg()
    with pytest.raises(ValueError) as e:
        service.save(tmp_path / "saves")
    assert str(e.value) == ("Nothing to save: the coreset tree is not built yet. Call one of "
                            "the build methods first.")
    assert not (tmp_path / "saves").exists() or not any((tmp_path / "saves").iterdir())


@pytest.mark.parametrize("other", ["DTC", "LR", "KMeans"])
def test_a_save_loaded_through_another_class_is_refused(tmp_path, other):
    saved = prepared("LG").save(tmp_path / "saves")
    with pytest.raises(ValueError) as e:
        service_cls(other).load(saved)
    assert str(e.value) == (f"The save in {saved} was made by CoresetTreeServiceLG: load it "
                            f"with CoresetTreeServiceLG.load, not CoresetTreeService{other}.load")


def test_a_subclass_saves_and_loads_as_the_service_it_extends(tmp_path):
    class MyLG(service_cls("LG")):
        pass

    saved = prepared("LG").save(tmp_path / "saves")
    assert type(MyLG.load(saved)) is MyLG
    mine = MyLG(optimized_for="training", chunk_size=CHUNK,
                data_params={"target": {"name": "y"}})
    mine.build_from_df(classes_frame(), verbose=0)
    assert type(service_cls("LG").load(mine.save(tmp_path / "mine"))) is service_cls("LG")


@pytest.mark.parametrize("name", ["LG", "PCA", "KMeans"])
def test_a_loaded_service_prints_as_it_was_made(tmp_path, name):
    service = prepared(name, n_instances=1_000)
    text = repr(service)
    assert "data_manager" not in text and "n_instances=1000" in text
    loaded = service_cls(name).load(service.save(tmp_path / "saves"))
    assert repr(loaded) == text
    assert " at 0x" not in repr(loaded)


# -- predictions --------------------------------------------------------------------


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_predict_names_the_missing_feature_columns(method):
    service = built("LG")
    rows = classes_frame(n=20).drop(columns=["gap", "colour"])
    with pytest.raises(ValueError) as e:
        getattr(service, method)(rows)
    assert str(e.value) == ("X lacks the feature columns ['gap', 'colour'] that the service "
                            "was built with; its columns are ['num', 'y']")


def test_predict_on_a_model_that_transforms_says_to_transform():
    name, model = "PCA", "WPCA"
    service = built(name)
    X = np.ones((2, 8))
    with pytest.raises(AttributeError) as e:
        service.predict(X)
    assert str(e.value) == (f"The model of CoresetTreeService{name} ({model}) has no predict: "
                            "it transforms rows instead; call the model's transform, e.g. "
                            "service.model.transform(X)")
    assert service.model.transform(X).shape[0] == 2


# -- progress -----------------------------------------------------------------------


def final_bar(text):
    """The last state of a tqdm bar written to stderr: (rows done, total)."""
    states = re.findall(r"(\d+)/(\d+) \[", text.replace("\r", "\n"))
    assert states, text
    return tuple(map(int, states[-1]))


@pytest.mark.parametrize("source", ["array", "frames", "files"])
def test_progress_shows_the_rows_to_come(tmp_path, capsys, source):
    frame = classes_frame(n=400)
    service = lg()
    if source == "array":
        service.build(frame[["num"]].to_numpy(), y=frame["y"].to_numpy(), verbose=1)
    elif source == "frames":
        service.build_from_df([frame.iloc[:150], frame.iloc[150:]], verbose=1)
    else:
        write_parts(tmp_path / "data", frame, 4)
        service.build_from_file(tmp_path / "data", verbose=1)
    assert final_bar(capsys.readouterr().err) == (400, 400)


def test_progress_of_files_estimates_the_total_from_their_sizes(tmp_path, capsys):
    frame = classes_frame(n=800)
    write_parts(tmp_path / "data", frame, 8)
    service = lg(chunk_size=50)
    service.build_from_file(tmp_path / "data", verbose=1)
    err = capsys.readouterr().err.replace("\r", "\n")
    totals = [int(t) for _, t in re.findall(r"(\d+)/(\d+) \[", err)]
    # Known once the first file is read, before the last one is: every file
    # holds about as many bytes per row.
    assert totals and all(abs(t - 800) <= 80 for t in totals)
    assert final_bar(err) == (800, 800)
