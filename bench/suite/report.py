"""Output shared by the benchmarks: markdown tables, CSV files, the machine."""

import csv
import os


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
    from threadpoolctl import threadpool_info

    cpus = len(os.sched_getaffinity(0))
    with open("/proc/meminfo") as f:
        mem_gb = int(f.readline().split()[1]) / 2 ** 20
    blas = [f"{i['internal_api']} {i.get('version') or ''} ({i.get('architecture') or '?'})"
            for i in threadpool_info() if i["user_api"] == "blas"]
    return cpus, mem_gb, ", ".join(blas) or "none found"


def loadavg():
    """The machine's 1-minute load average: how busy the other work kept it."""
    return os.getloadavg()[0]
