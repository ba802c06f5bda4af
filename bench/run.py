"""Run every benchmark of the project, one after another."""

import pathlib
import runpy

here = pathlib.Path(__file__).parent
# The build-cost benchmark does two clean native builds: run it on demand only.
for script in sorted(p for p in here.glob("bench_*.py") if p.name != "bench_build.py"):
    print(f"== {script.name}")
    runpy.run_path(str(script), run_name="__main__")
