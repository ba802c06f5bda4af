"""Run the benchmarks of the project, one after another.

With no names, every benchmark (bench_*.py) runs; names pick some (with or
without the "bench_" and ".py"). With --quick, each runs on its small sizes;
with --quick and no names, only the side-by-side coreset comparison runs (3.5 to
6.5 minutes on two cores of a busy machine).
"""

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
args = sys.argv[1:]
quick = "--quick" in args
names = [a for a in args if a != "--quick"]
if any(a.startswith("-") for a in names):
    sys.exit("usage: run.py [--quick] [NAME ...]")
if names:
    scripts = []
    for name in names:
        stem = name.removesuffix(".py")
        script = here / (stem if stem.startswith("bench_") else f"bench_{stem}")
        script = script.with_suffix(".py")
        if not script.exists():
            sys.exit(f"no benchmark {name!r} in {here}")
        scripts.append(script)
elif quick:
    scripts = [here / "bench_coresets.py"]
else:
    # The build-cost benchmark does two clean native builds: run it on demand only.
    scripts = sorted(p for p in here.glob("bench_*.py") if p.name != "bench_build.py")
for script in scripts:
    print(f"== {script.name}", flush=True)
    sys.argv = [str(script)] + (["--quick"] if quick else [])
    runpy.run_path(str(script), run_name="__main__")
