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


# Saves the earlier pair to <target>/est.json from one service and copies it to
# <before>, saves the later pair of another service (other rows, so another
# preprocessing file) to <after>, then saves that later pair over the earlier
# one and kills itself (kill -9) before or after the rename that puts the file
# named `name` in its place.
KILLED_AT_A_RENAME = r"""
import os, shutil, signal, sys
sys.path.insert(0, sys.argv[1])
from _tree_services import frame, lg
target, before, after, when, name = sys.argv[2:7]
earlier = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True)
earlier.build_from_df(frame(3_300, seed=2), verbose=0)
earlier.save_estimator(os.path.join(target, "est.json"), percent=1, random_state=1)
later = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True)
later.build_from_df(frame(3_300, seed=3), verbose=0)
later.save_estimator(os.path.join(after, "est.json"), percent=5, random_state=2)
for name_ in ("est.json", "est_preprocessing.json"):
    shutil.copy(os.path.join(target, name_), before)
replace = os.replace
def killing_replace(source, dest):
    hit = os.path.basename(dest) == name
    if hit and when == "before":
        os.kill(os.getpid(), signal.SIGKILL)
    replace(source, dest)
    if hit and when == "after":
        os.kill(os.getpid(), signal.SIGKILL)
os.replace = killing_replace
later.save_estimator(os.path.join(target, "est.json"), percent=5, random_state=2)
"""


@pytest.mark.parametrize("when, name, loads", [
    ("before", "est.json", "before"),
    ("after", "est.json", None),
    ("before", "est_preprocessing.json", None),
    ("after", "est_preprocessing.json", "after"),
], ids=["before-the-estimator", "between-the-renames", "before-the-preprocessing",
        "after-both"])
def test_a_save_killed_at_a_rename_never_loads_a_mixed_pair(isolated, tmp_path, when, name,
                                                             loads):
    target, before, after = (tmp_path / where for where in ("target", "before", "after"))
    for path in (target, before, after):
        path.mkdir()
    proc = subprocess.run(
        [sys.executable, "-c", KILLED_AT_A_RENAME, str(HERE), str(target), str(before),
         str(after), when, name], capture_output=True, text=True, timeout=300)
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    assert _pair(before)["est_preprocessing.json"] != _pair(after)["est_preprocessing.json"]
    if loads is None:
        # The new estimator beside the earlier preprocessing file.
        assert _pair(target)["est.json"] == _pair(after)["est.json"]
        assert _pair(target)["est_preprocessing.json"] == _pair(before)["est_preprocessing.json"]
        with pytest.raises(ValueError, match="do not belong together"):
            _load(target)
    else:
        whole = tmp_path / loads
        assert _pair(target) == _pair(whole)
        estimator, prep = _load(target)
        assert (estimator.to_dict(), prep) == (_load(whole)[0].to_dict(), _load(whole)[1])

    # The next save puts a whole pair in place again.
    service = _service()
    service.save_estimator(target / "est.json", **LATER)
    assert _hidden(target) == []
    _load(target)


# One of two writers saving to <target>/est.json at once. Each first saves its
# pair to <own>, then waits for its turn on the marker files in <signals>:
# writer "a" stops right after the rename that puts its estimator in place
# (announcing "a-between") until writer "b" has either finished its whole save
# ("b-done") or is waiting to take its turn ("b-waiting", when it asks for the
# lock); "b" starts its save once "a" stopped there.
TWO_WRITERS = r"""
import fcntl, os, sys, time
sys.path.insert(0, sys.argv[1])
from _tree_services import frame, lg
role, target, own, signals = sys.argv[2:6]
seed = {"a": 2, "b": 3}[role]
service = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True)
service.build_from_df(frame(3_300, seed=seed), verbose=0)
params = {"a": dict(percent=1, random_state=1), "b": dict(percent=5, random_state=2)}[role]
service.save_estimator(os.path.join(own, "est.json"), **params)

def mark(name):
    open(os.path.join(signals, name), "w").close()

def wait_for(*names):
    deadline = time.monotonic() + 120
    while not any(os.path.exists(os.path.join(signals, n)) for n in names):
        assert time.monotonic() < deadline, f"{role} waited in vain for {names}"
        time.sleep(0.01)

if role == "a":
    replace = os.replace
    def pausing_replace(source, dest):
        replace(source, dest)
        if os.path.basename(dest) == "est.json":
            mark("a-between")
            wait_for("b-done", "b-waiting")
    os.replace = pausing_replace
else:
    flock = fcntl.flock
    def announcing_flock(fd, op):
        mark("b-waiting")
        return flock(fd, op)
    fcntl.flock = announcing_flock
    wait_for("a-between")
service.save_estimator(os.path.join(target, "est.json"), **params)
mark(f"{role}-done")
"""


def test_two_writers_of_one_pair_at_once_leave_one_whole_pair(isolated, tmp_path):
    # Without turns, "b" saves its whole pair while "a" is between its two
    # renames, and "a" then puts its preprocessing file beside b's estimator:
    # both saves succeed and the pair left loads for neither.
    target, signals = tmp_path / "target", tmp_path / "signals"
    own = {role: tmp_path / role for role in "ab"}
    for path in (target, signals, *own.values()):
        path.mkdir()
    writers = {role: subprocess.Popen(
        [sys.executable, "-c", TWO_WRITERS, str(HERE), role, str(target), str(own[role]),
         str(signals)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for role in "ab"}
    for role, proc in writers.items():
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, f"{role}: {err}"
    assert _pair(own["a"])["est_preprocessing.json"] != _pair(own["b"])["est_preprocessing.json"]
    # "b" took its turn after "a": its pair is the one left, whole.
    estimator, prep = _load(target)
    assert _pair(target) == _pair(own["b"])
    assert (estimator.to_dict(), prep) == (_load(own["b"])[0].to_dict(), _load(own["b"])[1])
    assert _hidden(target) == []

    # The lock file stays; later saves and loads go on beside it.
    assert (target / "est_preprocessing.json.lock").exists()
    service = _service()
    service.save_estimator(target / "est.json", **LATER)
    _load(target)


def test_pairs_are_refused_only_when_the_estimator_names_another_preprocessing_file(
        isolated, tmp_path):
    service = _service()
    mine, other, old = (tmp_path / where for where in ("mine", "other", "old"))
    for path in (mine, other, old):
        path.mkdir()
    estimator, prep = service.save_estimator(mine / "est.json", **EARLIER)
    other_service = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True)
    other_service.build_from_df(frame(3_300, seed=3), verbose=0)
    other_service.save_estimator(other / "est.json", **LATER)
    with pytest.raises(ValueError, match=re.escape(
            f"The estimator file {mine / 'est.json'} and the preprocessing file "
            f"{other / 'est_preprocessing.json'} do not belong together")):
        lg().load_estimator(mine / "est.json", other / "est_preprocessing.json")
    # Refused too: the right preprocessing file changed by even a byte.
    text = (mine / "est_preprocessing.json").read_text()
    (old / "est_preprocessing.json").write_text(text.replace(", ", ",", 1))
    with pytest.raises(ValueError, match="do not belong together"):
        lg().load_estimator(mine / "est.json", old / "est_preprocessing.json")

    # An estimator file saved without the record (by an earlier version, or by
    # the estimator's own save) loads with any preprocessing file, as before.
    estimator.save(old / "est.json")
    (old / "est_preprocessing.json").write_text(text)
    assert "sha256" not in (old / "est.json").read_text()
    loaded, loaded_prep = lg().load_estimator(old / "est.json", old / "est_preprocessing.json")
    assert loaded.to_dict() == estimator.to_dict()
    assert loaded_prep == _load(mine)[1]
    assert loaded_prep["ohe_used_categories"]["order"] == prep["ohe_used_categories"]["order"]
    lg().load_estimator(old / "est.json", other / "est_preprocessing.json")
    # The record stays out of the estimator's own dictionary form.
    assert _load(mine)[0].to_dict() == estimator.to_dict()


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
        service.save_estimator(small_disk / "est.json", verbose=1, **LATER)
    assert failed.value.errno == errno.ENOSPC
    assert "Saved" not in capsys.readouterr().out.splitlines()
    assert _pair(small_disk) == earlier
    assert _hidden(small_disk) == []
    assert _load(small_disk)[0].to_dict() == estimator.to_dict()

    filler.unlink()
    service.save_estimator(small_disk / "est.json", **LATER)
    assert _pair(small_disk) == later
