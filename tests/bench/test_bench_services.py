"""The benchmarks of the coreset tree and of the single-coreset services run end
to end on tiny sizes and write complete, sensible tables."""

import csv
import math
import os
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def run(script, *args, tmp_path, cpu):
    # Pinned to one CPU, so that every CPU setting runs single-threaded:
    # seconds even on a busy machine.
    done = subprocess.run(
        [sys.executable, str(BENCH / script), "--quick", *args, "--results", str(tmp_path)],
        capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    assert done.returncode == 0, done.stderr
    return done.stdout


def positive(row, *keys):
    for key in keys:
        assert math.isfinite(float(row[key])) and float(row[key]) > 0, (row, key)


def test_tree_quality(tmp_path, one_cpu):
    out = run("bench_tree_quality.py", "--scale", "0.02", tmp_path=tmp_path, cpu=one_cpu)
    rows = read(tmp_path / "tree_quality.csv")
    # Two families, the default node size and a given one, two seeds.
    assert len(rows) == 2 * 2 * 2
    assert {r["family"] for r in rows} == {"logistic regression", "k-means"}
    for r in rows:
        positive(r, "tree_ratio", "single_ratio", "uniform_ratio")
        assert int(r["leaves"]) == int(r["n"]) // int(r["chunk"])
        # The root coreset stands for every row: its weights sum to about n.
        assert 0.5 < float(r["tree_weight_over_n"]) < 2, r
        assert 0 < int(r["tree_rows"]) <= int(r["tree_draws"])
        # The single coreset is drawn until it holds as many distinct rows.
        assert int(r["single_rows"]) >= int(r["tree_rows"])
    assert {r["default_node_size"] for r in rows} == {"True", "False"}
    summary = read(tmp_path / "tree_quality_summary.csv")
    assert len(summary) == 4
    for r in summary:
        assert float(r["tree_median"]) <= float(r["tree_worst"])
    speed = read(tmp_path / "tree_speed.csv")
    assert {r["family"] for r in speed} == {"logistic regression", "k-means"}
    for r in speed:
        positive(r, "build_s", "fit_root_s", "fit_all_s", "saving")
    assert "### Tree quality" in out and "### Tree time" in out


def test_tree_memory(tmp_path, one_cpu):
    out = run("bench_tree_memory.py", "--scale", "0.004", tmp_path=tmp_path, cpu=one_cpu)
    rows = read(tmp_path / "tree_memory.csv")
    # Two file sizes, two chunk sizes each.
    assert sorted({int(r["rows"]) for r in rows}) == [1_000, 4_000]
    assert len({int(r["chunk"]) for r in rows}) == 2 and len(rows) == 4
    for r in rows:
        positive(r, "file_mb", "before_mb", "peak_mb", "build_s")
        # A tiny file read into a process whose peak is already higher (as
        # under the sanitizers) can add nothing to the peak.
        assert math.isfinite(float(r["read_csv_added_mb"])) and float(r["read_csv_added_mb"]) >= 0
        assert float(r["peak_mb"]) >= float(r["before_mb"])
        assert int(r["leaves"]) == int(r["rows"]) // int(r["chunk"])
    assert "the build adds" in out


def test_tree_memory_against_other_installs(tmp_path, one_cpu):
    # Another install's interpreter (this one again here) builds in turn with this one.
    out = run("bench_tree_memory.py", "--compare", sys.executable, "--rows", "2000", "--chunk",
              "100", "--repeat", "1", tmp_path=tmp_path, cpu=one_cpu)
    rows = read(tmp_path / "tree_memory_compare.csv")
    assert [(r["install"], int(r["repeat"])) for r in rows] == [(sys.executable, 0)] * 2
    for r in rows:
        positive(r, "build_s", "cpu_s")
        assert int(r["rows"]) == 2_000 and int(r["chunk"]) == 100
    assert "| install | build added MB | build s | CPU s |" in out


def test_tree_throughput(tmp_path, one_cpu):
    out = run("bench_tree_throughput.py", "--scale", "0.01", tmp_path=tmp_path, cpu=one_cpu)
    rows = read(tmp_path / "tree_throughput.csv")
    assert [int(r["cpus"]) for r in rows] == [1]
    r, = rows
    assert int(r["rows"]) == 3_000 and int(r["files"]) == 3
    assert int(r["leaves"]) == 3_000 // int(r["chunk"])
    positive(r, "read_s", "build_s", "read_rows_per_s", "build_rows_per_s", "build_over_read")
    assert math.isclose(float(r["build_over_read"]), float(r["build_s"]) / float(r["read_s"]))
    assert "build / read" in out


def test_flat_quality(tmp_path, one_cpu):
    out = run("bench_flat_quality.py", "--scale", "0.01", tmp_path=tmp_path, cpu=one_cpu)
    services = ["LG", "DTC", "LR", "KMeans", "PCA", "SVD"]
    rows = read(tmp_path / "flat_quality.csv")
    assert [r["service"] for r in rows] == [s for s in services for _ in range(2)]
    for r in rows:
        positive(r, "coreset_ratio", "uniform_ratio")
        assert 0 < int(r["rows"]) <= int(r["draws"])
        # The coreset's weights stand for every row.
        assert 0.5 < float(r["weight_over_n"]) < 2, r
    speed = read(tmp_path / "flat_speed.csv")
    assert [r["service"] for r in speed] == services
    for r in speed:
        positive(r, "build_s", "fit_coreset_s", "fit_all_s", "saving")
    assert "### Single-coreset services" in out


def test_tree_services(tmp_path, one_cpu):
    out = run("bench_tree_services.py", "--scale", "0.01", tmp_path=tmp_path, cpu=one_cpu)
    services = ["LG", "DTC", "LR", "KMeans", "PCA", "SVD"]
    rows = read(tmp_path / "tree_services_quality.csv")
    assert [r["service"] for r in rows] == [s for s in services for _ in range(2)]
    models = {"LG": "LogisticRegression", "LR": "LinearRegression", "KMeans": "KMeans",
              "PCA": "WPCA", "SVD": "WSVD"}
    for r in rows:
        positive(r, "tree_ratio", "single_ratio", "uniform_ratio")
        assert r["model"] == models.get(r["service"], r["model"])
        assert int(r["leaves"]) == int(r["n"]) // int(r["chunk"])
        # The root coreset stands for every row: its weights sum to about n.
        assert 0.5 < float(r["tree_weight_over_n"]) < 2, r
        assert 0 < int(r["tree_rows"]) <= int(r["tree_draws"])
        # The single coreset is drawn until it holds as many distinct rows.
        assert int(r["single_rows"]) >= int(r["tree_rows"])
    summary = read(tmp_path / "tree_services_quality_summary.csv")
    assert [r["service"] for r in summary] == services
    for r in summary:
        assert float(r["tree_median"]) <= float(r["tree_worst"])
        # Every service but SVD has an aim, and whether it was met follows from it.
        if r["service"] == "SVD":
            assert r["aim"] == r["within_aim"] == ""
        else:
            assert r["within_aim"] == str(float(r["tree_median"]) <= float(r["aim"]))
    speed = read(tmp_path / "tree_services_speed.csv")
    assert [r["service"] for r in speed] == services
    for r in speed:
        positive(r, "build_s", "fit_root_s", "fit_all_s", "saving")
    assert "### Tree services: root coresets" in out and "### Tree services: build" in out


@pytest.mark.parametrize("args, message", [
    (["--slow"], "usage: run.py [--quick] [NAME ...]"),
    (["--quick", "nothing_here"], "no benchmark 'nothing_here'"),
])
def test_runner_refuses_unknown_arguments(args, message):
    done = subprocess.run([sys.executable, str(BENCH / "run.py"), *args],
                          capture_output=True, text=True)
    assert done.returncode == 1 and message in done.stderr
