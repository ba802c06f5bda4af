"""The side-by-side coreset benchmark runs end to end and writes complete tables."""

import csv
import math
import os
import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_coresets.py"
FRACTIONS = {0.001, 0.005, 0.01, 0.05}


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def test_quick_run_on_tiny_sizes(tmp_path, one_cpu):
    # Pinned to one CPU, so that it runs single-threaded: seconds even on a
    # busy machine.
    run = subprocess.run(
        [sys.executable, str(SCRIPT), "--quick", "--scale", "0.01", "--no-plots",
         "--results", str(tmp_path)],
        capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, {one_cpu}))
    assert run.returncode == 0, run.stderr

    quality = read(tmp_path / "quality.csv")
    pairs = {(r["family"], r["dataset"], r["coreset"]) for r in quality}
    for family, dataset, coreset in pairs:
        rows = [r for r in quality if (r["family"], r["dataset"], r["coreset"])
                == (family, dataset, coreset)]
        assert {float(r["fraction"]) for r in rows} == FRACTIONS, (dataset, coreset)
    for r in quality:
        for key in ("median_ratio", "worst_ratio", "uniform_median_ratio",
                    "uniform_worst_ratio", "weight_over_n"):
            assert math.isfinite(float(r[key])) and float(r[key]) > 0, (r, key)
        assert float(r["median_ratio"]) <= float(r["worst_ratio"])
        assert float(r["uniform_median_ratio"]) <= float(r["uniform_worst_ratio"])
        assert 0 < int(r["distinct_rows"]) <= int(r["draws"])
    assert {r["family"] for r in quality} >= {"k-means", "linear regression", "PCA"}

    # Every coreset class is timed; the CSV files keep a column per thread
    # setting, both filled by the one setting there is on one CPU.
    speed = read(tmp_path / "speed.csv")
    assert {(r["family"], r["dataset"], r["coreset"]) for r in speed} == pairs
    for r in speed:
        for key in ("build_s_1", "build_s_all", "fit_coreset_s_1", "fit_coreset_s_all",
                    "fit_all_s_1", "fit_all_s_all"):
            assert float(r[key]) > 0, (r, key)

    sensitivities = read(tmp_path / "sensitivities.csv")
    assert sensitivities
    for r in sensitivities:
        assert float(r["ours_rows_per_s_1"]) > 0 and float(r["numpy_rows_per_s_all"]) > 0

    for family in {r["family"] for r in quality}:
        assert f"### {family}:" in run.stdout
    # On one CPU the tables have one thread setting, named once, in the singular.
    assert "1 threads" not in run.stdout
    assert "### Speed and memory: a 1% coreset, 1 thread\n" in run.stdout
    assert "| build s, 1 thread |" in run.stdout and "build s, 1 thread | build s" not in run.stdout


def test_speed_only_in_cpu_seconds(tmp_path, one_cpu):
    # The speed tables alone: no quality runs, no quality files, every coreset
    # class still timed.
    run = subprocess.run(
        [sys.executable, str(SCRIPT), "--quick", "--scale", "0.01", "--speed-only",
         "--cpu-seconds", "--results", str(tmp_path)],
        capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, {one_cpu}))
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sensitivities.csv", "speed.csv"]
    assert "### Cleaning" not in run.stdout and "### Speed and memory" in run.stdout
    speed = read(tmp_path / "speed.csv")
    assert {r["family"] for r in speed} >= {"k-means", "linear regression", "PCA"}
    for r in speed:
        assert math.isfinite(float(r["build_s_1"])) and float(r["build_s_1"]) >= 0, r
