"""Output shared by the benchmarks: markdown tables, CSV files, the machine."""

import csv
import os
import time

from threadpoolctl import threadpool_info


def markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(map(str, r)) + " |" for r in rows]
    return "\n".join(lines)


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


def machine():
    """(CPUs this process may use, GiB of memory, numpy's BLAS and its kernel)."""
    cpus = len(os.sched_getaffinity(0))
    with open("/proc/meminfo") as f:
        mem_gb = int(f.readline().split()[1]) / 2 ** 20
    blas = [f"{i['internal_api']} {i.get('version') or ''} ({i.get('architecture') or '?'})"
            for i in threadpool_info() if i["user_api"] == "blas"]
    return cpus, mem_gb, ", ".join(blas) or "none found"


def loadavg():
    """The machine's 1-minute load average: how busy the other work kept it."""
    return os.getloadavg()[0]


def ratio_fields(family, X, y, full, **models):
    """{"<name>_ratio": loss of each model on all rows over `full`, ..., "loss":
    the loss's name}, for the quality rows of the tree benchmarks."""
    fields = {f"{name}_ratio": family.loss(model, X, y) / full for name, model in models.items()}
    fields["loss"] = family.loss_name
    return fields


def speed_rows(names, runs, fit_key, **fields):
    """One row per (case, CPU setting) of the timing children's answers
    `runs` ({cpus: [answer per case]}): the case's name pairs (key, value) in
    `names`, `fields` added, and the saving: the fit on all rows over the build
    plus the fit on the coreset (`fit_key`)."""
    rows = []
    for i, (key, name) in enumerate(names):
        for c, out in runs.items():
            r = out[i]
            rows.append({key: name, **fields, "cpus": c, "build_s": r["build_s"],
                         fit_key: r[fit_key], "fit_all_s": r["fit_all_s"],
                         "saving": r["fit_all_s"] / (r["build_s"] + r[fit_key])})
    return rows


def speed_table(rows, key, fit_key, headers):
    """The markdown table of `speed_rows`: `headers` name the case, build and
    coreset-fit columns."""
    label, build, fit = headers
    return markdown(
        [label, "CPUs", build, fit, "fit on all rows", "saving"],
        [[r[key], r["cpus"], f"{r['build_s']:.2f}", f"{r[fit_key]:.3f}",
          f"{r['fit_all_s']:.2f}", f"{r['saving']:.2f}x"] for r in rows])


def write_results(results, tables, started):
    """Write each {file name: rows} as CSV into `results` and say so."""
    for name, rows in tables.items():
        write_csv(results / name, rows)
    print(f"\nWritten to {results}: {', '.join(tables)} "
          f"({time.perf_counter() - started:.0f} s in all)")
