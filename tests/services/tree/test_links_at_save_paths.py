"""Saves into a directory others may write (a shared models directory): a
symbolic link planted at the path of a file a save writes is replaced by the
file, as a rename over it does, never written through; nothing outside the
named directory is written or created, whoever the link points to."""

import os
import pathlib

import pandas as pd
import pytest

from ._tree_services import frame, lg


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    built = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True,
               working_directory=tmp_path_factory.mktemp("work"))
    built.build_from_df(frame(2_000, seed=2), verbose=0)
    return built


def _estimator(service, models):
    service.save_estimator(models / "est.json")
    estimator, prep = lg().load_estimator(models / "est.json", models / "est_preprocessing.json")
    assert estimator.to_dict() and prep


def _estimator_itself(service, models):
    built, _ = service.save_estimator(models / "other" / "est.json")
    built.save(models / "est.json")
    assert type(built).load(models / "est.json").to_dict() == built.to_dict()


def _coreset(service, models):
    service.get_coreset(save_path=models / "c.csv")
    assert len(pd.read_csv(models / "c.csv")) == len(service.get_coreset()["ind"])


def _service_save(service, models):
    saved = service.save(models, name="svc", override=True)
    assert os.path.basename(saved) == "svc"
    type(service).load(saved)


# (the save, the path in the models directory a link is planted at)
SAVES = {
    "estimator file": (_estimator, "est.json"),
    "preprocessing file": (_estimator, "est_preprocessing.json"),
    "estimator's own save": (_estimator_itself, "est.json"),
    "coreset file": (_coreset, "c.csv"),
    "service save": (_service_save, "svc"),
}


def _listing(directory):
    """Every entry below `directory`, with the content of each file."""
    return sorted((str(path.relative_to(directory)), path.read_bytes() if path.is_file() else None)
                  for path in pathlib.Path(directory).rglob("*"))


@pytest.mark.parametrize("target", ["a file", "no file"])
@pytest.mark.parametrize("save", SAVES)
def test_a_link_at_a_save_path_is_replaced_not_followed(service, tmp_path, save, target):
    write, planted = SAVES[save]
    models, elsewhere = tmp_path / "models", tmp_path / "elsewhere"
    (models / "other").mkdir(parents=True)
    elsewhere.mkdir()
    victim = elsewhere / "victim"
    if target == "a file":
        victim.write_text("not yours")
        victim.chmod(0o644)
    link = models / planted
    link.parent.mkdir(exist_ok=True)
    os.symlink(victim, link)
    before = _listing(elsewhere)
    write(service, models)
    # The file the link pointed to (or its absent place) is as it was, and no
    # lock file or temporary file was made beside it.
    assert _listing(elsewhere) == before
    assert not link.is_symlink() and link.exists()
