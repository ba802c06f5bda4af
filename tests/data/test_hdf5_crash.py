"""The HDF5 working store under the worst a process meets: killed (kill -9) at
any moment of an append, a full disk, a failed append, readers in other
threads and processes. Every row stored before an append reads back exactly;
at worst the interrupted append is lost, and the next open says so."""

import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

from nimbrel.data import Dataset

from ._store_appender import ROWS, append, node_rows, open_manager

HELPER = Path(__file__).with_name("_store_appender.py")


class Appenders:
    """The fork server of _store_appender, for the store `db_file`."""

    def __init__(self, db_file):
        self.db_file = Path(db_file)
        # The test session's own path goes on after the checkout: a sanitizer run
        # puts its build there, and the appenders must load that build too.
        path = [str(HELPER.parent.parent.parent), os.environ.get("PYTHONPATH", "")]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p))
        self.server = subprocess.Popen(
            [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
             "import _store_appender; _store_appender.serve(sys.argv[2])",
             str(HELPER.parent), str(db_file)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.trial = 0

    def start(self, first, limit="-", count="-"):
        self.trial += 1
        acks = self.db_file.parent / f"acks_{self.trial}"
        acks.touch()
        self.server.stdin.write(f"{first} {acks} {limit} {count}\n")
        self.server.stdin.flush()
        return int(self.server.stdout.readline()), acks

    def close(self):
        self.server.stdin.close()
        try:
            # A sanitized interpreter on a busy machine can take a while to exit.
            self.server.wait(timeout=120)
        finally:
            if self.server.poll() is None:
                self.server.kill()
                self.server.wait()
            self.server.stdout.close()


@pytest.fixture
def appenders(tmp_path):
    servers = []

    def make(db_file):
        servers.append(Appenders(db_file))
        return servers[-1]

    def close_all():
        while servers:
            servers.pop().close()

    make.close_all = close_all
    yield make
    close_all()


def wait_gone(pid, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.002)
    raise AssertionError(f"appender {pid} still runs")


def read_acks(acks):
    done, failed = [], None
    for line in acks.read_text().splitlines():
        if line.startswith("failed"):
            failed = line.split()[1:]
        else:
            done.append(int(line))
    return done, failed


def strays(db_file):
    return sorted(db_file.parent.glob(f".{db_file.name}.nimbrel-*.tmp"))


def check_rows(db_file, nodes, maybe=()):
    """Every row of `nodes` reads back exactly from a new manager on the store;
    each node of `maybe` (an append cut short) is there whole or not at all.
    Returns the warnings the open gave."""
    m = open_manager(db_file)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        asked = np.concatenate([node_rows(n)[0] for n in [*nodes, *maybe]] or [np.array([], int)])
        got = m.get_by_index(asked)
    order = np.argsort(got.ind)
    ind, X, y = got.ind[order], got.X[order], got.y[order]
    present = [n for n in maybe if np.isin(node_rows(n)[0], ind).any()]
    expected = [node_rows(n) for n in sorted([*nodes, *present])]
    if expected:
        np.testing.assert_array_equal(ind, np.concatenate([e[0] for e in expected]))
        np.testing.assert_array_equal(X, np.concatenate([e[1] for e in expected]))
        np.testing.assert_array_equal(y, np.concatenate([e[2] for e in expected]))
    else:
        assert len(ind) == 0
    return caught, present


def test_kill_at_random_points_of_appends(tmp_path, appenders, repeats):
    db_file = tmp_path / "store.h5"
    append(open_manager(db_file), 0)
    # Kills fall within the time of a few appends on this machine (a build with
    # sanitizers or a busy machine appends many times slower), so that every
    # moment of an append is met and appends also complete between kills.
    scratch = open_manager(tmp_path / "scratch" / "scratch.h5")
    began = time.monotonic()
    for node in range(3):
        append(scratch, node)
    window = first_window = max(0.2, 2 * (time.monotonic() - began))
    server = appenders(db_file)
    rng = random.Random(20240601)
    stored, lost_notices = [0], 0
    trials = repeats(100, 30)
    for trial in range(trials):
        first = trial * 100 + 1
        pid, acks = server.start(first)
        time.sleep(rng.uniform(0.0, window))
        os.kill(pid, signal.SIGKILL)
        wait_gone(pid)
        done, failed = read_acks(acks)
        assert failed is None
        left = strays(db_file)
        cut = first + len(done)
        # Each kill's own appends are read back at once; every row stored
        # before them every few trials and at the end (a damaged row stays
        # damaged, so it is still found, and the reads no longer grow with the
        # square of the trials).
        full_check = trial % 5 == 4 or trial == trials - 1
        caught, present = check_rows(db_file, (stored if full_check else stored[-1:]) + done,
                                     maybe=[cut])
        stored += done + present
        if left:
            # The append the kill cut short is lost, and the open says so.
            lost_notices += 1
            assert any("was interrupted" in str(w.message) and "is lost" in str(w.message)
                       for w in caught)
            assert strays(db_file) == []
        else:
            assert not [w for w in caught if "interrupted" in str(w.message)]
        if not done:
            # The appender was slower than the scratch appends (a loaded
            # machine): later kills wait longer, so appends complete between
            # them (up to ten times the first window).
            window = min(window * 1.5, 10 * first_window)
    assert len(stored) > trials // 2
    assert lost_notices > 0


def _mount_tmpfs(where, size):
    if not sys.platform.startswith("linux") or os.geteuid() != 0 or shutil.which("mount") is None:
        return "mounting a tmpfs needs root on Linux"
    where.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return f"cannot mount a tmpfs here: {done.stderr.strip()}"
    return None


@pytest.mark.parametrize("disk", ["file-size-limit", "tmpfs"])
def test_full_disk(tmp_path, appenders, disk, repeats):
    if disk == "tmpfs":
        where = tmp_path / "small"
        reason = _mount_tmpfs(where, "1m")
        if reason:
            pytest.skip(reason)
    else:
        where = tmp_path
    try:
        db_file = where / "store.h5"
        append(open_manager(db_file), 0)
        server = appenders(db_file)
        stored, failures = [0], 0
        first = 1
        for trial in range(repeats(6, 3)):
            # Room for a few more appends, then none.
            limit = str(10**9 if disk == "tmpfs" else db_file.stat().st_size + 10_000 * (trial + 1))
            pid, acks = server.start(first, limit=limit)
            wait_gone(pid)
            done, failed = read_acks(acks)
            assert failed is not None, "an append past the end of the disk reported success"
            node, error, before, after = failed
            assert int(node) == first + len(done)
            assert before == after, "a failed append changed the store"
            failures += 1
            stored += done
            check_rows(db_file, stored, maybe=[])
            assert strays(db_file) == []
            first = int(node) + 1
            if disk == "tmpfs":
                break
        assert failures and len(stored) > 1
    finally:
        if disk == "tmpfs":
            # The server holds the store open: it goes first, or the mount is busy.
            appenders.close_all()
            subprocess.run(["umount", str(where)], check=False)


def test_failed_append_leaves_the_store_exactly_as_before(tmp_path, monkeypatch):
    m = open_manager(tmp_path / "store.h5")
    append(m, 1)
    before = Path(m.db_file).read_bytes()
    # Fails after the index rows of the node are written, before its arrays.
    calls = []
    original = type(m)._add_orig

    def failing(self, *args, **kwargs):
        calls.append(1)
        raise RuntimeError("the disk went away")

    m.schema.save_orig = True
    monkeypatch.setattr(type(m), "_add_orig", failing)
    ind, X, y = node_rows(2)
    with pytest.raises(RuntimeError, match="disk went away"):
        m.save_selected_samples(Dataset(ind=ind, X=X, y=y, orig=X, orig_target=y), None, node_id=2)
    assert calls
    monkeypatch.setattr(type(m), "_add_orig", original)
    assert Path(m.db_file).read_bytes() == before
    assert strays(Path(m.db_file)) == []
    assert len(m.get_by_index(ind).ind) == 0
    check_rows(Path(m.db_file), [1])


def test_readers_in_threads_and_processes_during_appends(tmp_path, appenders, repeats):
    db_file = tmp_path / "store.h5"
    m = open_manager(db_file)
    append(m, 1)
    server = appenders(db_file)
    count = repeats(30, 10)
    pid, acks = server.start(2, count=str(count))
    errors = []

    def read_loop(stop):
        reader = open_manager(db_file)
        while not stop.is_set():
            try:
                got = reader.get_by_index(node_rows(1)[0])
                assert len(got.ind) == ROWS
                reader._clear_cache()
            except Exception as e:  # noqa: BLE001 - any failure of a read is the finding
                errors.append(e)
                return

    stop = threading.Event()
    readers = [threading.Thread(target=read_loop, args=(stop,)) for _ in range(2)]
    for t in readers:
        t.start()
    # And a reader in another process, holding the file open while it reads.
    other = subprocess.Popen([sys.executable, "-c", (
        "import sys, time, h5py\n"
        "end = time.monotonic() + 1.5\n"
        "while time.monotonic() < end:\n"
        "    with h5py.File(sys.argv[1], 'r') as f:\n"
        "        f['/dataset/indices']\n"
        "        time.sleep(0.01)\n"), str(db_file)])
    wait_gone(pid, timeout=120)
    stop.set()
    for t in readers:
        t.join()
    other.wait(timeout=30)
    assert errors == []
    done, failed = read_acks(acks)
    assert failed is None and done == list(range(2, 2 + count))
    check_rows(db_file, [1, *done])
    # Threads of one process writing and reading one manager.
    threads = [threading.Thread(target=append, args=(m, node)) for node in range(40, 48)]
    threads += [threading.Thread(target=m.get_by_index, args=(node_rows(1)[0],)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check_rows(db_file, [1, *done, *range(40, 48)])


@pytest.mark.parametrize("name", [".", "..", "a\x00b", "a/b"])
def test_node_names_that_are_no_member_are_refused(tmp_path, name):
    m = open_manager(tmp_path / "store.h5")
    append(m, 1)
    before = Path(m.db_file).read_bytes()
    ind, X, y = node_rows(2)
    with pytest.raises(ValueError, match="Node table name"):
        m._add(ind, X, y, table_name=name)
    assert Path(m.db_file).read_bytes() == before


@pytest.mark.parametrize("node_id", [".", "..", "a."])
def test_node_ids_whose_name_ends_in_a_dot_are_refused(tmp_path, node_id):
    # PyTables writes such a member and never finds it again: its rows were lost.
    m = open_manager(tmp_path / "store.h5")
    append(m, 1)
    before = Path(m.db_file).read_bytes()
    ind, X, y = node_rows(2)
    with pytest.raises(ValueError, match=f"^Node table name 'table_{node_id}' must not end with '.'$"):
        m.save_selected_samples(Dataset(ind=ind, X=X, y=y), None, node_id=node_id)
    assert Path(m.db_file).read_bytes() == before

