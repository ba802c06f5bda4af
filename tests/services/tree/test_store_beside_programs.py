"""An HDF5 store beside programs the process starts and on file systems
without locks. A program started while a build has its store file open
(os.system, posix_spawn, subprocess without close_fds) holds no descriptor of
it, and one that holds a descriptor all the same (started in the moment the
file opens) does not fail the build; on a file system whose flock fails the
store works as anywhere else, and where a lock is refused all the same the
error names the lock. A working file that another process holds open is left
to it, the read refused naming the lock. No Python fork hook runs for these
starts."""

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tables

from nimbrel.data import hdf5_check

from ._tree_services import frame, lg

# How every HDF5 file the stores write begins.
HDF5 = b"\x89HDF\r\n\x1a\n"


def _spawn(where):
    return os.posix_spawn("/bin/sleep", ["sleep", "60"], dict(os.environ))


def _system(where):
    # The shell ends at once; the program it started in the background lives on.
    pid_file = where / f"pid-{len(os.listdir(where))}"
    assert os.system(f"sleep 60 & echo $! > {pid_file}") == 0
    return int(pid_file.read_text())


def _popen(where):
    return subprocess.Popen(["sleep", "60"], close_fds=False)


STARTS = {"posix_spawn": _spawn, "os.system": _system, "Popen(close_fds=False)": _popen}


def _store_files_held(pid, directory):
    """The HDF5 files below `directory` that the process `pid` has open, a file
    since replaced or removed among them."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith(directory + os.sep):
                with open(f"/proc/{pid}/fd/{fd}", "rb") as f:
                    if f.read(8) == HDF5:
                        held.append(target)
        except OSError:
            continue
    return held


def _stop(started):
    for program in started:
        if isinstance(program, subprocess.Popen):
            program.kill()
            program.wait()
            continue
        try:
            os.kill(program, signal.SIGKILL)
            os.waitpid(program, 0)
        except (ProcessLookupError, ChildProcessError):
            continue  # not our child (the shell's), or gone already


def _pid(program):
    return program.pid if isinstance(program, subprocess.Popen) else program


def _coresets(service):
    return [service.get_coreset(level=level)["ind"] for level in (0, 1)]


def _run_in_a_process(script, *more, tmp_path):
    """The output of `script`, run in a fresh interpreter with the arguments
    `more`, this directory and `tmp_path`; it must end well."""
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", script, *more, here, str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


@pytest.fixture(scope="module")
def data():
    return frame(2_000, seed=6)


@pytest.fixture(scope="module")
def alone(data, tmp_path_factory):
    """The coresets of the same build with no program started."""
    service = lg(chunk_size=200, data_manager="hdf5",
                 working_directory=tmp_path_factory.mktemp("alone"))
    service.build_from_df(data, verbose=0)
    return _coresets(service)


# Where the program starts: while a write has the store file open (its
# descriptor in the process's table), or from inside the open itself, before
# the store can keep the descriptor from started programs: a program started
# then holds it, and with it whatever lock the file has.
WHEN = ["while open", "while opening"]


@pytest.mark.parametrize("when", WHEN)
@pytest.mark.parametrize("start", STARTS)
def test_a_program_started_while_the_store_is_open_does_not_fail_the_build(
        tmp_path, monkeypatch, data, alone, start, when):
    work = os.path.realpath(tmp_path / "work")
    started, programs = STARTS[start], []

    def start_now():
        if len(programs) < 3:
            programs.append(started(tmp_path))

    if when == "while open":
        close = tables.File.close

        def start_and_close(handle, *args, **kwargs):
            if handle.isopen:
                start_now()
            return close(handle, *args, **kwargs)

        monkeypatch.setattr(tables.File, "close", start_and_close)
    else:
        opener = tables.open_file

        def open_and_start(*args, **kwargs):
            handle = opener(*args, **kwargs)
            start_now()
            return handle

        monkeypatch.setattr(tables, "open_file", open_and_start)
    try:
        service = lg(chunk_size=200, data_manager="hdf5", working_directory=work)
        service.build_from_df(data, verbose=0)
        assert len(programs) == 3
        if when == "while open":
            assert [_store_files_held(_pid(p), work) for p in programs] == [[], [], []]
        # The build goes on as it would alone, the programs still running.
        got = _coresets(service)
        for level in (0, 1):
            np.testing.assert_array_equal(got[level], alone[level])
        service.save(tmp_path / "saves", name="svc", override=True)
    finally:
        _stop(programs)


# Makes flock fail with ENOLCK in this process and the programs it starts, as
# on a network mount without a lock service, before running the script given.
NO_FLOCK = textwrap.dedent(
    """
    import ctypes, errno, platform, struct, sys

    # (audit architecture, flock's system call number)
    arch, nr = {"x86_64": (0xC000003E, 73), "aarch64": (0xC00000B7, 32)}[platform.machine()]
    # A seccomp filter: flock of this architecture fails with ENOLCK, the rest runs.
    program = [(0x20, 0, 0, 4), (0x15, 0, 3, arch), (0x20, 0, 0, 0), (0x15, 0, 1, nr),
               (0x06, 0, 0, 0x00050000 | errno.ENOLCK), (0x06, 0, 0, 0x7FFF0000)]
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in program))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) or libc.prctl(
            22, 2, ctypes.byref(Program(len(program), ctypes.addressof(code))), 0, 0):
        raise OSError(ctypes.get_errno(), "no seccomp filter")
    import fcntl, os
    try:
        fcntl.flock(os.open(os.devnull, os.O_RDONLY), fcntl.LOCK_SH)
    except OSError as e:
        assert e.errno == errno.ENOLCK, e
    else:
        raise AssertionError("flock still works")
    exec(sys.argv[1])
    """
)

ON_THE_MOUNT = textwrap.dedent(
    """
    import os, sys
    import numpy as np
    sys.path.insert(0, sys.argv[2])
    from _tree_services import frame, lg

    work = sys.argv[3]
    service = lg(chunk_size=200, chunk_sample_ratio=0.2, build_w_estimation=True,
                 data_manager="hdf5", working_directory=os.path.join(work, "w"))
    service.build_from_df(frame(1_000, seed=6), verbose=0)
    service.partial_build_from_df(frame(300, seed=7), verbose=0)
    coreset = service.get_coreset(level=0)["ind"]
    saved = service.save(os.path.join(work, "saves"), name="svc", override=True)
    loaded = type(service).load(saved, working_directory=os.path.join(work, "l"))
    np.testing.assert_array_equal(loaded.get_coreset(level=0)["ind"], coreset)
    service.save_estimator(os.path.join(work, "est.json"))
    print(len(coreset))
    """
)


@pytest.mark.skipif(os.uname().machine not in ("x86_64", "aarch64"),
                    reason="the flock filter knows these machines")
def test_the_store_works_on_a_file_system_without_flock(tmp_path):
    stdout = _run_in_a_process(NO_FLOCK, ON_THE_MOUNT, tmp_path=tmp_path)
    assert int(stdout.split()[-1]) > 0


LOCKED_LIBRARY = textwrap.dedent(
    """
    import os, sys
    import tables  # before nimbrel: PyTables keeps locking the files it opens
    sys.path.insert(0, sys.argv[2])
    from _tree_services import frame, lg

    service = lg(chunk_size=200, data_manager="hdf5", working_directory=sys.argv[3])
    try:
        service.build_from_df(frame(600, seed=6), verbose=0)
    except OSError as e:
        print(e)
    """
)


@pytest.mark.skipif(os.uname().machine not in ("x86_64", "aarch64"),
                    reason="the flock filter knows these machines")
def test_a_lock_the_file_system_refuses_is_named_as_the_cause(tmp_path):
    # A program that started PyTables itself keeps its file locks: where flock
    # fails, the error says so, naming the file, and blames no full disk.
    stdout = _run_in_a_process(NO_FLOCK, LOCKED_LIBRARY, tmp_path=tmp_path)
    assert "could not be opened: its HDF5 file lock is held elsewhere" in stdout
    assert str(tmp_path) in stdout and "disk may be full" not in stdout


# The checks of a store file that read it with h5py: of a change's copy before
# it replaces the working file (its content), and of a saved file a load copies
# (its attributes). A program started while one reads holds no descriptor of it.
CHECKS = {"content": "_check", "attributes": "_attribute_refusal"}


@pytest.mark.parametrize("check", CHECKS)
@pytest.mark.parametrize("start", STARTS)
def test_a_program_started_while_a_check_reads_the_file_holds_none_of_it(
        tmp_path, monkeypatch, start, check):
    work = os.path.realpath(tmp_path / "work")
    started, programs = STARTS[start], []
    reading = getattr(hdf5_check, CHECKS[check])

    def start_and_read(*args, **kwargs):
        if len(programs) < 2:
            programs.append(started(tmp_path))
        return reading(*args, **kwargs)

    try:
        service = lg(chunk_size=200, data_manager="hdf5", working_directory=work)
        if check == "content":
            monkeypatch.setattr(hdf5_check, CHECKS[check], start_and_read)
        service.build_from_df(frame(400, seed=6), verbose=0)
        if check == "attributes":
            saved = service.save(tmp_path / "saves", name="svc", override=True)
            monkeypatch.setattr(hdf5_check, CHECKS[check], start_and_read)
            type(service).load(saved, working_directory=work)
        assert programs
        assert [_store_files_held(_pid(p), work) for p in programs] == [[]] * len(programs)
    finally:
        _stop(programs)


# Another process opens the working file for writing with PyTables, which locks
# it, and writes to it after this process's read.
HOLDER = textwrap.dedent(
    """
    import sys, tables
    f = tables.open_file(sys.argv[1], "a")
    print("open", flush=True)
    sys.stdin.readline()
    f.root._v_attrs.written_elsewhere = "kept"
    f.close()
    """
)

HELD_ELSEWHERE = textwrap.dedent(
    """
    import os, subprocess, sys
    import numpy as np
    import tables  # before nimbrel: PyTables keeps locking the files it opens
    sys.path.insert(0, sys.argv[2])
    from _tree_services import frame, lg

    service = lg(chunk_size=200, data_manager="hdf5", working_directory=sys.argv[3])
    service.build_from_df(frame(600, seed=6), verbose=0)
    coreset = service.get_coreset(level=0)["ind"]
    store = service.data_manager.db_file
    before = os.stat(store).st_ino
    holder = subprocess.Popen([sys.executable, "-c", sys.argv[1], store],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "open\\n"
    try:
        service.get_coreset(level=0)
    except OSError as e:
        print(e)
    else:
        print("read while held")
    holder.communicate("write\\n", timeout=60)
    assert holder.returncode == 0
    assert os.stat(store).st_ino == before, "the file was replaced"
    with tables.open_file(store) as f:
        assert f.root._v_attrs.written_elsewhere == "kept"
    # The holder gone, the store reads as before.
    np.testing.assert_array_equal(service.get_coreset(level=0)["ind"], coreset)
    """
)


def test_a_file_another_process_holds_is_refused_and_left_to_it(tmp_path):
    stdout = _run_in_a_process(HELD_ELSEWHERE, HOLDER, tmp_path=tmp_path)
    assert "could not be opened: its HDF5 file lock is held elsewhere" in stdout
    assert str(tmp_path) in stdout


# A program started from inside PyTables' open, in a process that started
# PyTables itself, holds that open's descriptor and lock: the lock is this
# process's own, and the build goes on.
STARTED_WHILE_OPENING = textwrap.dedent(
    """
    import os, sys
    import tables  # before nimbrel: PyTables keeps locking the files it opens
    sys.path.insert(0, sys.argv[1])
    from _tree_services import frame, lg

    programs = []
    opener = tables.open_file

    def open_and_start(*args, **kwargs):
        handle = opener(*args, **kwargs)
        if len(programs) < 2:
            programs.append(os.posix_spawn("/bin/sleep", ["sleep", "60"], dict(os.environ)))
        return handle

    tables.open_file = open_and_start
    try:
        service = lg(chunk_size=200, data_manager="hdf5", working_directory=sys.argv[2])
        service.build_from_df(frame(600, seed=6), verbose=0)
        assert len(programs) == 2
        print(len(service.get_coreset(level=0)["ind"]))
    finally:
        for pid in programs:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
    """
)


def test_a_lock_this_process_took_does_not_fail_the_build(tmp_path):
    stdout = _run_in_a_process(STARTED_WHILE_OPENING, tmp_path=tmp_path)
    assert int(stdout.split()[-1]) > 0
