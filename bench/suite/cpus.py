"""Running a measurement on one CPU and on all of them.

Each setting runs in a child process of its own, because the kernels' thread
pool and BLAS size themselves once per process: the thread variables say how
many threads, and for one CPU the child is also pinned to a single core (as
`taskset -c` would), so nothing it starts can spread further.
"""

import json
import os
import subprocess
import sys

THREAD_VARIABLES = ("NIMBREL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                    "MKL_NUM_THREADS")

# The child writes its result as the last line of its output: libraries may
# print before it.
_MARK = "@@result "


def all_cpus():
    return len(os.sched_getaffinity(0))


def settings():
    """The CPU counts measured: 1 and every CPU this process may use."""
    return sorted({1, all_cpus()})


def child_env(cpus):
    return dict(os.environ, **{v: str(cpus) for v in THREAD_VARIABLES})


def pin(cpus):
    """A preexec function that pins the child to its first `cpus` cores."""
    allowed = sorted(os.sched_getaffinity(0))[:cpus]
    return lambda: os.sched_setaffinity(0, allowed)


def run(cmd, cpus):
    """Run `cmd` (a python command line) limited to `cpus` CPUs; its result."""
    cmd = [str(part) for part in cmd]
    out = subprocess.run(cmd, env=child_env(cpus), preexec_fn=pin(cpus),
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{' '.join(cmd)} on {cpus} CPU(s) failed:\n{out.stderr}")
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith(_MARK)]
    if not lines:
        sys.exit(f"{' '.join(cmd)} gave no result:\n{out.stdout}\n{out.stderr}")
    return json.loads(lines[-1][len(_MARK):])


def answer(result):
    """In the child: hand `result` (JSON-able) back to `run`."""
    print(_MARK + json.dumps(result), flush=True)
