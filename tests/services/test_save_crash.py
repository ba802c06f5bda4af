"""Saves under the worst a process meets: two processes saving one name at the
same moment, a save killed (kill -9) around the renames of an `override`, the
leftovers of killed writers, a save directory that is a link."""

import json
import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import pytest

from ._saved_service import SavedService, fitted

pytestmark = pytest.mark.usefixtures("isolated")

HERE = pathlib.Path(__file__).parent

# Saves one name `rounds` times, every save stamped with the same second, each
# with a model of its own (its C), and prints what each save returned.
SAVER = r"""
import datetime, json, sys
sys.path.insert(0, sys.argv[1])
from _saved_service import fitted
moment = datetime.datetime(2024, 5, 1, 12, 0, 0, tzinfo=datetime.timezone.utc)
class Frozen(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return moment
datetime.datetime = Frozen
where, tag, rounds = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
service = fitted()
out = []
for r in range(rounds):
    service.model.C = tag * 1000 + r
    out.append([service.save(where, "svc"), service.model.C])
print(json.dumps(out))
"""


@pytest.fixture
def where(tmp_path):
    path = tmp_path / "t"
    path.mkdir()
    return path


def _hidden(where):
    return sorted(p.name for p in pathlib.Path(where).iterdir() if p.name.startswith("."))


def test_two_processes_saving_one_name_in_one_second(where):
    procs = [subprocess.Popen([sys.executable, "-c", SAVER, str(HERE), str(where), str(tag), "20"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for tag in (1, 2)]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results += json.loads(out)
    paths = [path for path, _ in results]
    assert len(set(paths)) == 40
    for path, c in results:
        assert SavedService._load(path).model.C == c
    assert _hidden(where) == []


# Saves over "svc" with `override`, killing itself (kill -9) at a given point of
# the renames: ("before" or "after") the n-th rename, or inside the removal of
# the earlier save.
KILLED_OVERRIDE = r"""
import os, shutil, signal, sys
sys.path.insert(0, sys.argv[1])
from _saved_service import fitted
where, when, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
service = fitted()
service.model.C = 2.0
calls = []
rename = os.rename
def killing_rename(source, dest):
    calls.append(1)
    if when == "before" and len(calls) == n:
        os.kill(os.getpid(), signal.SIGKILL)
    rename(source, dest)
    if when == "after" and len(calls) == n:
        os.kill(os.getpid(), signal.SIGKILL)
os.rename = killing_rename
if when == "removal":
    rmtree = shutil.rmtree
    def killing_rmtree(path, *args, **kwargs):
        if str(path).endswith(".replaced"):
            os.kill(os.getpid(), signal.SIGKILL)
        return rmtree(path, *args, **kwargs)
    shutil.rmtree = killing_rmtree
service.save(where, "svc", override=True)
"""


@pytest.mark.parametrize("when, n", [
    ("before", 1), ("after", 1), ("before", 2), ("after", 2), ("removal", 0),
], ids=["before-moving-aside", "between-renames", "before-moving-in", "after-moving-in",
        "removing-earlier"])
def test_killed_override_leaves_the_name_loadable(where, when, n):
    service = fitted()
    service.model.C = 1.0
    service.save(where, "svc", override=True)
    done = subprocess.run([sys.executable, "-c", KILLED_OVERRIDE, str(HERE), str(where), when, str(n)],
                          capture_output=True, text=True)
    assert done.returncode == -signal.SIGKILL, done.stderr
    # The load finds the earlier save or the new one, whole.
    loaded = SavedService._load(where, "svc")
    expected = 2.0 if (when, n) in {("after", 2), ("removal", 0)} else 1.0
    assert loaded.model.C == expected
    np.testing.assert_array_equal(loaded._get_coreset_internal()["X"],
                                  service._get_coreset_internal()["X"])
    # The next save in the place removes what the killed one left.
    service.model.C = 3.0
    service.save(where, "svc", override=True)
    assert sorted(p.name for p in where.iterdir()) == ["svc"]
    assert SavedService._load(where, "svc").model.C == 3.0


def test_killed_override_is_put_back_by_the_next_save(where):
    service = fitted()
    service.model.C = 1.0
    service.save(where, "svc", override=True)
    done = subprocess.run([sys.executable, "-c", KILLED_OVERRIDE, str(HERE), str(where), "after", "1"],
                          capture_output=True, text=True)
    assert done.returncode == -signal.SIGKILL
    assert not (where / "svc").exists()
    # A save of another name in the place puts the earlier save back too.
    service.save(where, "other", override=True)
    assert SavedService._load(where, "svc").model.C == 1.0
    assert _hidden(where) == []


def test_leftovers_of_live_writers_are_kept(where):
    live = f".svc.nimbrel-{os.getppid()}-0123abcd"
    (where / f"{live}.saving").mkdir()
    (where / f".nimbrel-{os.getppid()}-00ff.tmp").write_text("x")
    fitted().save(where, "svc", override=True)
    assert _hidden(where) == sorted([f"{live}.saving", f".nimbrel-{os.getppid()}-00ff.tmp"])


KILLED_SERVICE = r"""
import os, signal, sys
sys.path.insert(0, sys.argv[1])
from _saved_service import fitted
service = fitted()
print(service._cache_dir, flush=True)
# A whole-file write cut short by the kill.
open(f".nimbrel-{os.getpid()}-00ff.tmp", "w").close()
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_leftovers_of_a_killed_service_go_at_the_next_start(isolated):
    done = subprocess.run([sys.executable, "-c", KILLED_SERVICE, str(HERE)], capture_output=True,
                          text=True, cwd=isolated["cwd"])
    assert done.returncode == -signal.SIGKILL
    orphan = pathlib.Path(done.stdout.strip())
    assert orphan.is_dir() and any(orphan.iterdir())
    assert len(list(isolated["cwd"].glob(".nimbrel-*.tmp"))) == 1
    kept = isolated["cwd"] / ".nimbrel_cache" / "users_own"
    kept.mkdir()
    service = fitted()
    assert not orphan.exists()
    assert list(isolated["cwd"].glob(".nimbrel-*.tmp")) == []
    assert kept.is_dir() and pathlib.Path(service._cache_dir).is_dir()


def test_override_of_a_link_replaces_the_link(where):
    service = fitted()
    service.model.C = 1.0
    target = pathlib.Path(service.save(where / "elsewhere", "real", override=True))
    before = {p.name: p.read_bytes() for p in target.iterdir()}
    (where / "svc").symlink_to(target, target_is_directory=True)
    service.model.C = 2.0
    saved = pathlib.Path(service.save(where, "svc", override=True))
    assert saved == where / "svc" and not saved.is_symlink() and saved.is_dir()
    assert SavedService._load(where, "svc").model.C == 2.0
    assert {p.name: p.read_bytes() for p in target.iterdir()} == before
    assert sorted(p.name for p in where.iterdir()) == ["elsewhere", "svc"]
