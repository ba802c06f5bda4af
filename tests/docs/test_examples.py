"""The demo runs end to end, on small data, as `make demo` runs it."""

import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_demo_runs_every_section(tmp_path):
    out = subprocess.run([sys.executable, str(EXAMPLES / "demo.py"), "--quick"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    sections = [line for line in out.stdout.splitlines() if line.startswith("== ")]
    assert [s.split(":")[0] for s in sections] == [
        "== CoresetServiceLG", "== CoresetServiceKMeans", "== CoresetTreeServicePCA",
        "== CoresetTreeServiceKMeans", "== CoresetTreeServiceLG"]
    assert "the loaded service predicts as the saved one: True" in out.stdout
