"""Data a build cannot use is refused at intake with an error naming the
problem (and the file it came from), not by a failure far from its cause."""

import numpy as np
import pytest

from ._flat_service import make_frame, service

pytestmark = pytest.mark.usefixtures("isolated")

DP = {"target": {"name": "y"}}


def _build_df(frames):
    def build(tmp_path):
        service(data_params=DP).build_from_df(frames())
    return build


def _build_dir(files):
    def build(tmp_path):
        for name, content in files().items():
            path = tmp_path / "data" / name
            path.parent.mkdir(exist_ok=True)
            if isinstance(content, bytes):
                path.write_bytes(content)
            elif isinstance(content, str):
                path.write_text(content)
            else:
                content.to_csv(path, index=False)
        service(data_params=DP).build_from_file(str(tmp_path / "data"))
    return build


def _mixed_chunks():
    text = make_frame(200, seed=1)
    text["y"] = np.where(text["y"] == 1, "one", "zero").astype(object)
    return [make_frame(200), text]


@pytest.mark.parametrize("build, message", [
    (_build_df(lambda: make_frame().iloc[:0]), r"^No data to build from: the input holds no rows\.$"),
    (_build_df(lambda: make_frame()[["y"]]),
     r"^The data has no feature columns: its columns \['y'\] are all index, target"),
    (_build_df(_mixed_chunks),
     r"^The target \(y\) holds values of different types \(number, text\), here or across chunks"),
    (_build_dir(lambda: {"a.csv": make_frame(), "README.txt": "This directory holds data.\n"}),
     # The target is looked for first, in every frame read.
     r"^The target column 'y' is not in the data read from .*/data/README\.txt; its columns are "
     r"\['This directory holds data\.'\]$"),
    (_build_dir(lambda: {"a.csv": make_frame(), "b.csv": ""}),
     r"^The file .*/data/b\.csv holds no data \(No columns to parse from file\); a file read as "
     r"data needs at least a header line$"),
    (_build_dir(lambda: {"a.csv": make_frame(), "b.csv": bytes(range(256)) * 10}),
     r"^The file .*/data/b\.csv is not text in the utf-8 encoding \(byte 128: invalid start byte\)"),
], ids=["empty-frame", "no-feature-columns", "target-int-then-text", "readme-in-directory",
        "empty-file-in-csv-directory", "binary-file-in-csv-directory"])
def test_intake_errors_name_the_problem(tmp_path, build, message):
    with pytest.raises(ValueError, match=message):
        build(tmp_path)
