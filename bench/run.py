"""Run every benchmark of the project, one after another.

With --quick, only the side-by-side coreset comparison runs, on its small
sizes (1 to 2 minutes on two cores).
"""

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
quick = sys.argv[1:] == ["--quick"]
if sys.argv[1:] and not quick:
    sys.exit("usage: run.py [--quick]")
if quick:
    scripts = [here / "bench_coresets.py"]
else:
    # The build-cost benchmark does two clean native builds: run it on demand only.
    scripts = sorted(p for p in here.glob("bench_*.py") if p.name != "bench_build.py")
for script in scripts:
    print(f"== {script.name}", flush=True)
    sys.argv = [str(script)] + (["--quick"] if quick else [])
    runpy.run_path(str(script), run_name="__main__")
