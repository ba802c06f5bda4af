"""predict of many ordinary rows after an LG tree build: two numbers and a
category column of a few codes (the rows of bench_wide_paths.py, 20 codes by
default), whose encoding is dense. CPU seconds (`time.process_time`) of each
predict of all the rows, repeated in one process (the first one in a process
stated apart); with --against DIR, the same in processes of DIR's own .venv
(another worktree, another commit's build), the processes of the two taken in
turn, round by round.

Run: taskset -c 6 .venv/bin/python bench/bench_predict_rows.py [--rows N] [--codes K]
         [--build-rows N] [--repeat R] [--rounds N] [--against DIR] [--quick]
     (--quick: a tenth of the rows, built on a tenth)
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

from bench_wide_paths import frame  # noqa: E402

from nimbrel.services.coreset_tree import CoresetTreeServiceLG  # noqa: E402


def _user_seconds():
    return resource.getrusage(resource.RUSAGE_SELF).ru_utime


def predict_times(n, k, build_rows, repeat):
    """(CPU seconds, user seconds) of each of `repeat` predicts of `n` rows,
    after a build on the first `build_rows` of them."""
    df = frame(n, k)
    rows = df.drop(columns="y")
    with tempfile.TemporaryDirectory() as work:
        service = CoresetTreeServiceLG(
            data_params={"target": {"name": "y"},
                         "features": [{"name": "x0"}, {"name": "x1"},
                                      {"name": "code", "dtype": "object"}]},
            working_directory=work, chunk_size=20_000, coreset_params={"random_state": 0})
        service.build_from_df(df.iloc[:build_rows], verbose=0)
        service.fit()
        service.predict(rows.iloc[:1_000])
        times = []
        for _ in range(repeat):
            start, user = time.process_time(), _user_seconds()
            service.predict(rows)
            times.append((time.process_time() - start, _user_seconds() - user))
    return times


def in_own_process(python, script, options):
    """The JSON the last line of `script --child options` holds, run by the
    interpreter `python` in a process of its own."""
    command = [python, os.path.abspath(script), "--child", *options]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def side_by_side(parser, what):
    """`parser` given the options of a side-by-side run (--rounds, --against,
    --child) of `what` (the calls measured), parsed; and {side: its python}."""
    parser.add_argument("--rounds", type=int, default=3, help="processes per side")
    parser.add_argument("--against", metavar="DIR",
                        help=f"a worktree whose .venv runs the same {what}, in turn with this one")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sides = {"this": sys.executable}
    if args.against:
        sides[args.against] = os.path.join(args.against, ".venv", "bin", "python")
    return args, sides


def take_turns(sides, rounds, run):
    """(round, side, `run(python)`) of each side's interpreter in turn, for
    `rounds` rounds: the sides share the machine's load alike."""
    for round_ in range(rounds):
        for side, python in sides.items():
            yield round_ + 1, side, run(python)


def in_process(python, args):
    """`predict_times` run by the interpreter `python`, in a process of its own."""
    return in_own_process(python, __file__, [
        "--rows", str(args.rows), "--codes", str(args.codes), "--build-rows",
        str(args.build_rows), "--repeat", str(args.repeat)])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--codes", type=int, default=20)
    p.add_argument("--build-rows", type=int, default=200_000)
    p.add_argument("--repeat", type=int, default=5, help="predicts per process")
    p.add_argument("--quick", action="store_true")
    args, sides = side_by_side(p, "predicts")
    if args.quick:
        args.rows, args.build_rows = args.rows // 10, args.build_rows // 10
    if args.child:
        print(json.dumps(predict_times(args.rows, args.codes, args.build_rows, args.repeat)))
        return
    print(f"CPUs allowed: {len(os.sched_getaffinity(0))}; {args.rows:,} rows, "
          f"{args.codes} codes, built on {args.build_rows:,}; load average "
          f"{os.getloadavg()[0]:.1f}")
    times = {side: [] for side in sides}
    for round_, side, got in take_turns(sides, args.rounds, lambda py: in_process(py, args)):
        times[side].extend(got)
        print(f"round {round_} {side}: " + " ".join(f"{t:.3f} (user {u:.3f})" for t, u in got),
              flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")
    # A process's first predict of all the rows also takes the pages of its
    # matrices from the system (system time that varies from process to
    # process); the later ones find them in the allocator.
    print("| side | predicts | CPU s: min | median | max | user s: median |")
    print("|---|---|---|---|---|---|")
    for side, got in times.items():
        for which, part in (("first in a process", got[::args.repeat]),
                            ("later", [t for i, t in enumerate(got) if i % args.repeat])):
            if part:
                cpu = [t for t, _ in part]
                print(f"| {side} | {which} ({len(part)}) | {min(cpu):.3f} "
                      f"| {statistics.median(cpu):.3f} | {max(cpu):.3f} "
                      f"| {statistics.median(u for _, u in part):.3f} |")


if __name__ == "__main__":
    main()
