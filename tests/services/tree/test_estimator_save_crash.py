"""Saving an estimator over an earlier one when the writer dies halfway
through a file or the disk fills up: the earlier pair stays whole and
loadable, and what the failed save started leaves nothing behind."""

import errno
import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest

from ._tree_services import frame, lg

HERE = pathlib.Path(__file__).resolve().parent

EARLIER = {"percent": 1, "random_state": 1}
LATER = {"percent": 5, "random_state": 2}

# Builds a service, saves the earlier pair to <target>/est.json and copies it
# to <before>, then saves again over it with a file size limit of half the
# new estimator file: the kernel kills the process (SIGXFSZ, which like
# SIGKILL runs no cleanup) at the write that would pass that point, that is
# with the file half written. Prints that limit.
KILLED_HALFWAY = r"""
import os, resource, shutil, signal, sys
sys.path.insert(0, sys.argv[1])
from _tree_services import frame, lg
target, before, scratch = sys.argv[2:5]
earlier, later = eval(sys.argv[5]), eval(sys.argv[6])
service = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True)
service.build_from_df(frame(3_300, seed=2), verbose=0)
service.save_estimator(os.path.join(target, "est.json"), **earlier)
for name in ("est.json", "est_preprocessing.json"):
    shutil.copy(os.path.join(target, name), before)
# The sizes the later files will have, from the same save made elsewhere.
service.save_estimator(os.path.join(scratch, "est.json"), **later)
half = os.path.getsize(os.path.join(scratch, "est.json")) // 2
assert os.path.getsize(os.path.join(scratch, "est_preprocessing.json")) < half
print("half-written at", half, flush=True)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
resource.setrlimit(resource.RLIMIT_FSIZE, (half, half))
service.save_estimator(os.path.join(target, "est.json"), **later)
"""


def _service():
    service = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True)
    service.build_from_df(frame(3_300, seed=2), verbose=0)
    return service


def _pair(where):
    where = pathlib.Path(where)
    return {name: (where / name).read_bytes() for name in ("est.json", "est_preprocessing.json")}


def _hidden(where):
    return sorted(p.name for p in pathlib.Path(where).iterdir() if p.name.startswith("."))


def _load(where):
    where = pathlib.Path(where)
    return lg().load_estimator(where / "est.json", where / "est_preprocessing.json")


def test_a_save_killed_halfway_leaves_the_earlier_pair(isolated, tmp_path):
    target, before, scratch = (tmp_path / name for name in ("target", "before", "scratch"))
    for path in (target, before, scratch):
        path.mkdir()
    proc = subprocess.run(
        [sys.executable, "-c", KILLED_HALFWAY, str(HERE), str(target), str(before), str(scratch),
         repr(EARLIER), repr(LATER)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == -signal.SIGXFSZ, proc.stderr
    half = int(re.search(r"half-written at (\d+)", proc.stdout).group(1))
    # The half-written estimator and the whole preprocessing file waiting to
    # take its place are there, under names no load takes.
    strays = _hidden(target)
    assert sorted((target / name).stat().st_size for name in strays) == sorted(
        [half, (scratch / "est_preprocessing.json").stat().st_size])
    assert _pair(target) == _pair(before)
    estimator, prep = _load(target)
    assert estimator.to_dict() == _load(before)[0].to_dict()

    # The next save takes the place of what the killed one left.
    service = _service()
    service.save_estimator(target / "est.json", **LATER)
    assert _hidden(target) == []
    assert _pair(target) == _pair(scratch)


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 1 MiB of its own (a tmpfs), filled by `fill`."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system takes root")
    mount = tmp_path / "disk"
    mount.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if made.returncode:
        pytest.skip(f"cannot mount a tmpfs here: {made.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def _fill(where, leave):
    """Fill the file system of `where` up, then free `leave` bytes."""
    filler = pathlib.Path(where, "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while f.write(bytes(4096)):
                pass
        except OSError as e:
            assert e.errno == errno.ENOSPC
    size = filler.stat().st_size
    os.truncate(filler, max(0, size - leave))
    return filler


@pytest.mark.parametrize("leave", [0, 4096], ids=["nothing-fits", "preprocessing-fits"])
def test_a_save_on_a_full_disk_fails_and_leaves_the_earlier_pair(isolated, small_disk, capsys,
                                                                  leave):
    service = _service()
    estimator, _ = service.save_estimator(small_disk / "est.json", **EARLIER)
    earlier = _pair(small_disk)
    elsewhere = isolated["tmp"] / "later"
    elsewhere.mkdir()
    service.save_estimator(elsewhere / "est.json", **LATER)
    later = _pair(elsewhere)
    # The second case leaves a page for the preprocessing file, not the two
    # pages the estimator needs.
    assert len(later["est_preprocessing.json"]) <= 4096 < len(later["est.json"])
    filler = _fill(small_disk, leave)
    capsys.readouterr()

    with pytest.raises(OSError) as failed:
        service.save_estimator(small_disk / "est.json", **LATER)
    assert failed.value.errno == errno.ENOSPC
    assert "Saved" not in capsys.readouterr().out.splitlines()
    assert _pair(small_disk) == earlier
    assert _hidden(small_disk) == []
    assert _load(small_disk)[0].to_dict() == estimator.to_dict()

    filler.unlink()
    service.save_estimator(small_disk / "est.json", **LATER)
    assert _pair(small_disk) == later
