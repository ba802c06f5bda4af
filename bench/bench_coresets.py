"""Coresets side by side: model quality, speed, memory and what a size buys.

For every entry of suite.families.FAMILIES (a model family on a generated
dataset, its coreset classes, the scikit-learn estimator fitted on all rows):

Quality. Coresets of 0.1%, 0.5%, 1% and 5% of the rows (sizes count draws),
    the weighted model fitted on each, and its loss on all rows divided by
    the loss of the model fitted on all rows (1 is as good; below 1, the
    coreset's model found a better optimum). Beside it, the same ratio for a
    uniform sample of as many draws, weights n / draws. Median and worst over
    10 seeds (3 with --quick); each seed builds the sensitivities once and
    samples every size from them. Also the distinct rows a coreset holds and
    its total weight over n (medians over the seeds). The fits run on one
    OpenMP thread: scikit-learn's KMeans adds its threads' partial sums in
    the order they finish, so on several threads two runs of one seed differ
    in the last bits and, now and then, in the optimum found.

Cleaning. Where a dataset plants rows (far, stray or high-leverage rows, a
    shifted group), the share of them among as many rows of highest
    sensitivity, against the share a uniform pick would find.

Speed and memory, each thread setting in its own process (NIMBREL_NUM_THREADS
    and the BLAS/OpenMP thread variables set alike, 1 and every CPU this
    process may use): the time to build a 1% coreset, to fit on it, and to fit
    on all rows; the peak resident memory a build adds above the data
    (high-water mark reset before the build); the rows per second of each
    sensitivity function and of the numpy expression of the same formula
    (suite.references), with their largest relative difference (large for
    the flavours that bound or approximate the exact score: group, woodruff).

Output: markdown tables on stdout; CSV files and one PNG per model family in
bench/results/ (or --results DIR). The header names numpy's BLAS and the kernel
it runs: where OPENBLAS_CORETYPE pins an older kernel, the numpy figures are
slower than a current numpy would be.

Run: make bench (every benchmark), make bench BENCH_ARGS=--quick (this one,
small sizes, 3.5 to 6.5 minutes on two cores of a busy machine), or
.venv/bin/python bench/bench_coresets.py [--quick] [--scale F] [--results DIR]
[--no-plots] [--speed-only] [--cpu-seconds].
The one-thread figures of bench/RESULTS.md come from
`taskset -c 5 .venv/bin/python bench/bench_coresets.py --speed-only --cpu-seconds`.
"""

import argparse
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
from suite.cpus import THREAD_VARIABLES
from suite.families import FAMILIES
from suite.report import machine, markdown, write_csv
from suite.timing import best_of as timed_best_of
from threadpoolctl import threadpool_limits

FRACTIONS = (0.001, 0.005, 0.01, 0.05)
SPEED_FRACTION = 0.01
MIN_DRAWS = 100


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="small sizes and 3 seeds")
    p.add_argument("--scale", type=float, default=1.0, help="multiply every row count")
    p.add_argument("--results", default=str(pathlib.Path(__file__).parent / "results"))
    p.add_argument("--no-plots", action="store_true")
    p.add_argument("--speed-only", action="store_true",
                   help="the speed and memory tables alone, no quality or cleaning runs")
    p.add_argument("--cpu-seconds", action="store_true",
                   help="time the one-thread setting in CPU seconds of its process (steadier "
                        "on a busy machine); other settings stay in wall-clock seconds")
    p.add_argument("--speed-child", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def draws(n, fraction):
    return max(int(n * fraction), MIN_DRAWS)


def uniform_sample(n, size, rng):
    idx, counts = np.unique(rng.integers(0, n, size), return_counts=True)
    return idx, counts * (n / size)


def subset(y, idx):
    return None if y is None else y[idx]


# -- quality ------------------------------------------------------------------

def quality(family, n, seeds):
    """Loss ratios by coreset and size; and for data with planted rows, the
    share of them among as many rows of highest sensitivity (a cleaning pass
    that reviews that many rows)."""
    X, y, planted = family.data(n)
    options = family.quality_options
    full_loss = family.loss(family.fit_full(X, y, **options), X, y)
    sizes = [draws(n, f) for f in FRACTIONS]

    def ratio(idx, w, seed):
        model = family.fit_coreset(X[idx], subset(y, idx), w, seed, **options)
        return family.loss(model, X, y) / full_loss

    # Keyed by position: on tiny data several fractions share the least size.
    uniform = [[] for _ in sizes]
    for seed in seeds:
        rng = np.random.default_rng(seed)
        for i, m in enumerate(sizes):
            uniform[i].append(ratio(*uniform_sample(n, m, rng), seed))

    rows, cleaning = [], []
    for variant in family.coresets:
        found = [{"ratio": [], "distinct": [], "weight": []} for _ in sizes]
        recall = []
        for seed in seeds:
            coreset = variant.make(seed)
            idx, w = coreset.build(X, y, coreset_size=sizes[0])
            if planted is not None:
                top = np.argsort(-coreset.sensitivities, kind="stable")[:planted.sum()]
                recall.append(planted[top].mean())
            for i, m in enumerate(sizes):
                if i:
                    idx, w = coreset.sample(coreset_size=m)
                found[i]["ratio"].append(ratio(idx, w, seed))
                found[i]["distinct"].append(len(np.unique(idx)))
                found[i]["weight"].append(float(np.sum(w)) / n)
        for i, (fraction, m) in enumerate(zip(FRACTIONS, sizes)):
            r, u = found[i]["ratio"], uniform[i]
            rows.append({
                "family": family.name, "dataset": family.dataset, "n": n, "d": X.shape[1],
                "coreset": variant.label, "fraction": fraction, "draws": m,
                "median_ratio": float(np.median(r)), "worst_ratio": float(np.max(r)),
                "uniform_median_ratio": float(np.median(u)),
                "uniform_worst_ratio": float(np.max(u)),
                "distinct_rows": int(np.median(found[i]["distinct"])),
                "weight_over_n": float(np.median(found[i]["weight"])),
                "seeds": len(seeds), "loss": family.loss_name,
            })
        if planted is not None:
            cleaning.append({
                "family": family.name, "dataset": family.dataset, "n": n,
                "coreset": variant.label, "planted_rows": int(planted.sum()),
                "found_median": float(np.median(recall)), "found_worst": float(np.min(recall)),
                "by_chance": float(planted.mean()),
            })
    return rows, cleaning


# -- speed and memory (run in a child process per thread setting) -------------

def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def peak_added_mb(fn):
    """Run fn; the most resident memory it held above what was resident before, in MB."""
    # Freed memory the allocator kept would be reused without showing in
    # the resident size: hand it back first.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current resident size
    before = status_kb("VmRSS")
    fn()
    return (status_kb("VmHWM") - before) / 1024


def speed_child(args):
    repeat = 1 if args.quick else 3
    clock = time.process_time if args.cpu_seconds else time.perf_counter

    def best_of(fn, repeat):
        return timed_best_of(fn, repeat, clock)

    out = {"builds": [], "sensitivities": []}
    for family in FAMILIES:
        n = family.rows(args.quick, args.scale)
        X, y, _ = family.data(n)
        size = draws(n, SPEED_FRACTION)
        t_full = best_of(lambda: family.fit_full(X, y), 1)
        for variant in family.coresets:
            def build():
                return variant.make(0).build(X, y, coreset_size=size)
            peak = peak_added_mb(build)
            idx, w = build()
            out["builds"].append({
                "family": family.name, "dataset": family.dataset, "n": n, "d": X.shape[1],
                "input_mb": (X.nbytes + (0 if y is None else y.nbytes)) / 2 ** 20,
                "coreset": variant.label, "draws": size,
                "build_s": best_of(build, repeat),
                "fit_coreset_s": best_of(
                    lambda: family.fit_coreset(X[idx], subset(y, idx), w, 0), repeat),
                "fit_all_s": t_full, "build_peak_mb": peak,
            })
        numpy_runs = {}  # functions sharing one numpy expression share one run of it
        for s in family.sensitivities:
            if s.seeded:
                np.random.seed(0)
            ours = s.ours(X, y)
            t_ours = best_of(lambda: s.ours(X, y), repeat)
            if s.numpy not in numpy_runs:
                if s.seeded:
                    np.random.seed(0)
                ref = s.numpy(X, y)
                numpy_runs[s.numpy] = ref, best_of(lambda: s.numpy(X, y), repeat)
            ref, t_ref = numpy_runs[s.numpy]
            out["sensitivities"].append({
                "family": family.name, "function": s.label, "n": n, "d": X.shape[1],
                "ours_rows_per_s": n / t_ours, "numpy_rows_per_s": n / t_ref,
                "max_rel_diff": float(np.max(np.abs(ours - ref) / np.abs(ref))),
            })
    print(json.dumps(out))


def run_child(args, threads):
    env = dict(os.environ, **{v: str(threads) for v in THREAD_VARIABLES})
    cmd = [sys.executable, __file__, "--speed-child", "--scale", str(args.scale)]
    if args.quick:
        cmd.append("--quick")
    if args.cpu_seconds and threads == 1:
        cmd.append("--cpu-seconds")
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"speed run with {threads} thread(s) failed:\n{out.stderr}")
    return json.loads(out.stdout)


def side_by_side(one, many, keys, fields):
    """Join the 1-thread and all-CPU records on `keys`, suffixing `fields`."""
    rows = []
    for a, b in zip(one, many):
        assert all(a[k] == b[k] for k in keys)
        row = {k: v for k, v in b.items() if k not in fields}
        for f in fields:
            row[f + "_1"], row[f + "_all"] = a[f], b[f]
        rows.append(row)
    return rows


# -- output -------------------------------------------------------------------



def plot(family_name, rows, path):
    import matplotlib  # noqa: PLC0415 - only the plots need matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: PLC0415 - after the backend is chosen
    from matplotlib.ticker import FuncFormatter  # noqa: PLC0415 - only the plots need matplotlib

    plain = FuncFormatter(lambda v, _: f"{v:g}")

    datasets = list(dict.fromkeys(r["dataset"] for r in rows))
    fig, axes = plt.subplots(1, len(datasets), figsize=(6 * len(datasets), 4.5), squeeze=False)
    for ax, dataset in zip(axes[0], datasets):
        mine = [r for r in rows if r["dataset"] == dataset]
        for label in dict.fromkeys(r["coreset"] for r in mine):
            cs = [r for r in mine if r["coreset"] == label]
            x = [100 * r["fraction"] for r in cs]
            line, = ax.plot(x, [r["median_ratio"] for r in cs], marker="o", label=label)
            ax.plot(x, [r["worst_ratio"] for r in cs], ls=":", color=line.get_color())
        cs = [r for r in mine if r["coreset"] == mine[0]["coreset"]]
        x = [100 * r["fraction"] for r in cs]
        ax.plot(x, [r["uniform_median_ratio"] for r in cs], marker="s", color="black",
                ls="--", label="uniform sample")
        ax.plot(x, [r["uniform_worst_ratio"] for r in cs], color="black", ls=":")
        ax.set_xscale("log")
        ax.set_xticks(x, [f"{v:g}%" for v in x])
        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(plain)
        ax.yaxis.set_minor_formatter(plain)
        ax.set_xlabel("coreset size (% of rows, draws)")
        ax.set_ylabel(f"{mine[0]['loss']}: coreset model / all-rows model")
        ax.set_title(f"{dataset}\n{mine[0]['n']:,} x {mine[0]['d']}, "
                     f"median (solid) and worst (dotted) of {mine[0]['seeds']} seeds",
                     fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle(f"{family_name}: loss ratio against coreset size")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)



def quality_tables(args, seeds, t0):
    """The quality and cleaning runs of every family, printed; their rows."""
    quality_rows, cleaning_rows = [], []
    for family in FAMILIES:
        with threadpool_limits(limits=1, user_api="openmp"):
            rows, cleaning = quality(family, family.rows(args.quick, args.scale), seeds)
        quality_rows += rows
        cleaning_rows += cleaning
        r0 = rows[0]
        print(f"### {family.name}: {family.dataset} ({r0['n']:,} x {r0['d']})\n")
        print(f"{family.loss_name} on all rows of the model fitted on a sample, over that of "
              f"the model fitted on all rows; median and worst of {len(seeds)} seeds"
              + "".join(f", {k}={v}" for k, v in family.quality_options.items()) + ".\n")
        print(markdown(
            ["coreset", "size", "draws", "median", "worst", "uniform median", "uniform worst",
             "distinct rows", "total weight / n"],
            [[r["coreset"], f"{100 * r['fraction']:g}%", f"{r['draws']:,}",
              f"{r['median_ratio']:.4f}", f"{r['worst_ratio']:.4f}",
              f"{r['uniform_median_ratio']:.4f}", f"{r['uniform_worst_ratio']:.4f}",
              f"{r['distinct_rows']:,}", f"{r['weight_over_n']:.4f}"] for r in rows]))
        print()
    print("### Cleaning: planted rows among the rows of highest sensitivity\n")
    print("Of the rows a dataset plants (far rows, stray rows, high-leverage rows, a shifted "
          "group), the share found among as many rows of highest sensitivity; median and worst of "
          f"{len(seeds)} seeds. By chance: the share a uniform pick would find.\n")
    print(markdown(
        ["family", "dataset", "coreset", "planted rows", "found, median", "found, worst",
         "by chance"],
        [[r["family"], r["dataset"], r["coreset"], f"{r['planted_rows']:,}",
          f"{r['found_median']:.1%}", f"{r['found_worst']:.1%}",
          f"{100 * r['by_chance']:.2g}%"]
         for r in cleaning_rows]))
    print(f"\n(quality and cleaning: {time.perf_counter() - t0:.0f} s)\n")
    return quality_rows, cleaning_rows


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.speed_child:
        return speed_child(args)
    results = pathlib.Path(args.results)
    results.mkdir(parents=True, exist_ok=True)
    cpus, mem_gb, blas = machine()
    seeds = range(3 if args.quick else 10)
    print(f"Machine: {cpus} CPUs, {mem_gb:.0f} GiB; numpy BLAS: {blas}\n")

    t0 = time.perf_counter()
    quality_rows, cleaning_rows = (([], []) if args.speed_only
                                   else quality_tables(args, seeds, t0))

    # On one CPU there is one setting: its figures fill both columns of the
    # CSV files and one of the tables.
    one = run_child(args, 1)
    many = run_child(args, cpus) if cpus > 1 else one
    builds = side_by_side(one["builds"], many["builds"], ("family", "dataset", "coreset"),
                          ("build_s", "fit_coreset_s", "fit_all_s", "build_peak_mb"))
    sens = side_by_side(one["sensitivities"], many["sensitivities"], ("function", "n"),
                        ("ours_rows_per_s", "numpy_rows_per_s", "max_rel_diff"))
    shown = [("1 thread", "_1")] + ([(f"{cpus} threads", "_all")] if cpus > 1 else [])
    named = " and ".join(label for label, _ in shown)

    def per_setting(title, cell):
        """One column per thread setting: headers, and the cells of a row."""
        return ([f"{title}, {label}" for label, _ in shown],
                lambda r: [cell(r, suffix) for _, suffix in shown])

    def saving(r, s):
        return f"{r['fit_all_s' + s] / (r['build_s' + s] + r['fit_coreset_s' + s]):.1f}x"

    columns = [per_setting("build s", lambda r, s: f"{r['build_s' + s]:.3f}"),
               per_setting("fit on coreset s", lambda r, s: f"{r['fit_coreset_s' + s]:.3f}"),
               per_setting("fit on all rows s", lambda r, s: f"{r['fit_all_s' + s]:.2f}"),
               per_setting("saving", saving)]
    print(f"### Speed and memory: a {SPEED_FRACTION:.0%} coreset, {named}\n")
    print("Fit: the scikit-learn estimator with its defaults on all rows, weighted on the "
          "coreset. Saving: fit on all rows over build + fit on the coreset. Peak: the "
          "resident memory a build adds above the data.\n")
    print(markdown(
        ["family", "n x d", "input MB", "coreset", *[h for heads, _ in columns for h in heads],
         "build peak MB"],
        [[r["family"], f"{r['n']:,} x {r['d']}", f"{r['input_mb']:.0f}", r["coreset"],
          *[c for _, cells in columns for c in cells(r)],
          f"{max(r['build_peak_mb_1'], r['build_peak_mb_all']):.0f}"] for r in builds]))
    columns = [per_setting("compiled", lambda r, s: f"{r['ours_rows_per_s' + s] / 1e6:.2f}"),
               per_setting("numpy", lambda r, s: f"{r['numpy_rows_per_s' + s] / 1e6:.2f}"),
               per_setting("compiled / numpy", lambda r, s: (
                   f"{r['ours_rows_per_s' + s] / r['numpy_rows_per_s' + s]:.1f}x"))]
    print(f"\n### Sensitivity functions: million rows per second, {named}\n")
    print(markdown(
        ["function", "n x d", *[h for heads, _ in columns for h in heads], "max rel diff"],
        [[r["function"], f"{r['n']:,} x {r['d']}", *[c for _, cells in columns for c in cells(r)],
          f"{r['max_rel_diff_all']:.1e}"] for r in sens]))

    written = []
    if not args.speed_only:
        write_csv(results / "quality.csv", quality_rows)
        write_csv(results / "cleaning.csv", cleaning_rows)
        written += ["quality.csv", "cleaning.csv"]
    write_csv(results / "speed.csv", builds)
    write_csv(results / "sensitivities.csv", sens)
    written += ["speed.csv", "sensitivities.csv"]
    if not args.no_plots and not args.speed_only:
        for name in dict.fromkeys(f.name for f in FAMILIES):
            file = name.replace(" ", "_").replace("-", "") + ".png"
            plot(name, [r for r in quality_rows if r["family"] == name], results / file)
            written.append(file)
    print(f"\nWritten to {results}: {', '.join(written)} "
          f"({time.perf_counter() - t0:.0f} s in all)")


if __name__ == "__main__":
    main()
