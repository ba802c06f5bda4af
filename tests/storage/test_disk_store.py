"""StorageLocal: every storage operation on local paths, with its exact messages."""

import os
import pathlib
import stat
import subprocess
import sys

import pytest

from nimbrel.data.storage.disk_store import StorageLocal
from nimbrel.data.storage.storage import Storage


class Text(str):
    pass


@pytest.fixture
def store():
    return StorageLocal()


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """cwd/ holding f.txt ("hello") and the directory d/ with g.txt inside."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "f.txt").write_bytes(b"hello")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "g.txt").write_bytes(b"inner")
    return tmp_path


def _message(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


# ---------------------------------------------------------------------------
# Argument tests
# ---------------------------------------------------------------------------

P = pathlib.Path("x")


@pytest.mark.parametrize("method, args, name, expected, got", [
    ("read_bytes", (P,), "storage_path", "str", "PosixPath"),
    ("read_bytes", (None,), "storage_path", "str", "NoneType"),
    ("read_bytes", ("x", P), "local_copy_dir", "str", "PosixPath"),
    ("dump_bytes", (bytearray(b"x"), "x"), "data", "bytes", "bytearray"),
    ("dump_bytes", ("text", "x"), "data", "bytes", "str"),
    ("dump_bytes", (b"x", P), "path", "str", "PosixPath"),
    # The first refused argument from the left is named.
    ("dump_bytes", (None, None), "data", "bytes", "NoneType"),
    ("storage_to_local", (P, "y"), "storage_path", "str", "PosixPath"),
    ("local_to_storage", ("x", P), "storage_path", "str", "PosixPath"),
    ("iterdir", (P,), "dir_path", "str", "PosixPath"),
    ("exists", (Text("x"),), "path", "str", "Text"),
    ("is_dir", (1,), "path", "str", "int"),
    ("is_file", (b"x",), "path", "str", "bytes"),
    ("is_absolute", (P,), "path", "str", "PosixPath"),
    ("mkdir", (P, True, True), "dir_path", "str", "PosixPath"),
    ("remove_dir", (None,), "path", "str", "NoneType"),
    ("parents", (P,), "path", "str", "PosixPath"),
    ("parent", (P,), "path", "str", "PosixPath"),
    ("stem", (P,), "path", "str", "PosixPath"),
    ("name", (P,), "path", "str", "PosixPath"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_argument_types(store, tmp_path, monkeypatch, method, args, name, expected, got):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as err:
        getattr(store, method)(*args)
    assert str(err.value) == _message(name, expected, got)
    assert list(tmp_path.iterdir()) == []


def test_arguments_by_name(store, tree):
    assert store.dump_bytes(path="new.bin", data=b"1") == "new.bin"
    assert store.read_bytes(local_copy_dir=None, storage_path="new.bin").read() == b"1"
    assert store.iterdir(include_dirs=True, dir_path="d") == ["d/g.txt"]


def test_path_objects_where_paths_are_not_tested(store, tree):
    assert store.joinpath(pathlib.Path("a"), pathlib.Path("b")) == "a/b"
    assert store.storage_to_local("f.txt", pathlib.Path("out/f.txt")) == "out/f.txt"
    assert store.local_to_storage(pathlib.Path("f.txt"), "copy.txt") == "copy.txt"
    assert (tree / "copy.txt").read_bytes() == b"hello"


# ---------------------------------------------------------------------------
# read_bytes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("copy_dir", [None, ""])
def test_read_bytes_directly(store, tree, copy_dir):
    before = sorted(os.listdir(tree))
    assert store.read_bytes("f.txt", copy_dir).read() == b"hello"
    assert sorted(os.listdir(tree)) == before


def test_read_bytes_through_a_copy(store, tree):
    source = tree / "d" / "g.txt"
    copy = tree / "cache" / str(source).lstrip("/")
    assert store.read_bytes(str(source), "cache").read() == b"inner"
    assert copy.read_bytes() == b"inner"
    # The copy is served afterwards while it matches the source, and made
    # again once the source changed.
    copy_mtime = copy.stat().st_mtime_ns
    assert store.read_bytes(str(source), "cache").read() == b"inner"
    assert copy.stat().st_mtime_ns == copy_mtime == source.stat().st_mtime_ns
    source.write_bytes(b"changed")
    assert store.read_bytes(str(source), "cache").read() == b"changed"
    # Once the source is gone, the copy is what is left of it.
    source.unlink()
    assert store.read_bytes(str(source), str(tree / "cache")).read() == b"changed"


@pytest.mark.parametrize("left", ["truncated", "same-size-other-time", "temporary-only"])
def test_read_bytes_never_serves_what_a_killed_reader_left(store, tree, left):
    source = tree / "d" / "g.txt"
    source.write_bytes(b"0123456789" * 100)
    copy = tree / "cache" / str(source).lstrip("/")
    copy.parent.mkdir(parents=True)
    if left == "truncated":
        copy.write_bytes(b"0123456789" * 10)
    elif left == "same-size-other-time":
        copy.write_bytes(b"x" * 1000)
        os.utime(copy, ns=(0, 0))
    # A reader killed while copying leaves its temporary file, never the copy.
    (copy.parent / ".g.txt.nimbrel-999999999-0011aabb.tmp").write_bytes(b"0123")
    assert store.read_bytes(str(source), "cache").read() == source.read_bytes()
    assert copy.read_bytes() == source.read_bytes()


def test_read_bytes_copy_of_a_relative_path_mirrors_its_absolute_path(store, tree):
    store.read_bytes("d/g.txt", "cache")
    assert (tree / "cache" / str(tree / "d" / "g.txt").lstrip("/")).read_bytes() == b"inner"


def test_read_bytes_missing_source(store, tree):
    with pytest.raises(FileNotFoundError):
        store.read_bytes("missing.txt")
    source = str(tree / "gone" / "x.csv")
    with pytest.raises(FileNotFoundError) as err:
        store.read_bytes(source, "cache")
    assert str(err.value) == f"Path {source} doesn't exist or is a directory."
    # The directories made for the copy stay.
    assert (tree / "cache" / str(tree / "gone").lstrip("/")).is_dir()


# ---------------------------------------------------------------------------
# dump_bytes
# ---------------------------------------------------------------------------

def _names(directory):
    return sorted(os.listdir(directory))


def test_dump_bytes_writes_and_replaces(store, tree):
    assert store.dump_bytes(b"one", "out.bin") == "out.bin"
    assert store.dump_bytes(b"", "out.bin") == "out.bin"
    assert (tree / "out.bin").read_bytes() == b""
    assert store.dump_bytes(b"two", "f.txt") == "f.txt"
    assert (tree / "f.txt").read_bytes() == b"two"
    assert _names(tree) == ["d", "f.txt", "out.bin"]


def test_dump_bytes_new_file_mode_follows_the_umask(store, tree):
    old = os.umask(0o027)
    try:
        store.dump_bytes(b"x", "new.bin")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tree / "new.bin").st_mode) == 0o640


def test_dump_bytes_keeps_the_mode_of_a_replaced_file(store, tree):
    os.chmod(tree / "f.txt", 0o604)
    store.dump_bytes(b"x", "f.txt")
    assert stat.S_IMODE(os.stat(tree / "f.txt").st_mode) == 0o604


def test_dump_bytes_through_a_link_replaces_the_file_it_points_to(store, tree):
    os.symlink("d/g.txt", "link")
    store.dump_bytes(b"via link", "link")
    assert os.path.islink("link")
    assert (tree / "d" / "g.txt").read_bytes() == b"via link"


def test_failed_dump_bytes_leaves_the_previous_file_whole(store, tree, monkeypatch):
    def full_disk(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", full_disk)
    with pytest.raises(OSError, match="No space left"):
        store.dump_bytes(b"new content", "f.txt")
    assert (tree / "f.txt").read_bytes() == b"hello"
    assert _names(tree) == ["d", "f.txt"]


def test_dump_bytes_writes_into_a_pipe_in_place(store, tree):
    # A device or pipe named as the output is written, never replaced by a
    # regular file (as "/dev/null" was).
    os.mkfifo("pipe")
    reader = os.open("pipe", os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert store.dump_bytes(b"through the pipe", "pipe") == "pipe"
        assert os.read(reader, 100) == b"through the pipe"
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.stat(tree / "pipe").st_mode)
    assert _names(tree) == ["d", "f.txt", "pipe"]


def _dead_pid():
    """The id of a process that has ended."""
    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    return int(done.stdout)


def test_dump_bytes_removes_what_killed_writers_left(store, tree):
    dead = f".nimbrel-{_dead_pid()}-00aa11bb22cc33dd.tmp"
    live = f".nimbrel-{os.getppid()}-00aa11bb22cc33dd.tmp"     # a writer that runs
    huge = ".nimbrel-99999999999999999999-0a.tmp"                # names no process
    other = f".f.txt.nimbrel-{_dead_pid()}-0a.tmp"               # another writer's kind
    for name in (dead, live, huge, other):
        (tree / name).write_bytes(b"half a payload")
    store.dump_bytes(b"x", "out.bin")
    assert _names(tree) == sorted(["d", "f.txt", "out.bin", live, other])
    # Only the place written to is cleaned.
    (tree / "d" / dead).write_bytes(b"half")
    store.dump_bytes(b"x", "out.bin")
    assert (tree / "d" / dead).exists()


@pytest.mark.parametrize("path, error", [
    ("missing/out.bin", FileNotFoundError),
    ("d", IsADirectoryError),
    ("f.txt/out.bin", NotADirectoryError),
])
def test_dump_bytes_errors_name_the_path(store, tree, path, error):
    with pytest.raises(error) as err:
        store.dump_bytes(b"x", path)
    assert err.value.filename == path
    assert _names(tree) == ["d", "f.txt"]
    assert _names(tree / "d") == ["g.txt"]


# ---------------------------------------------------------------------------
# storage_to_local and local_to_storage
# ---------------------------------------------------------------------------

def test_storage_to_local_copies_into_new_directories(store, tree):
    os.chmod(tree / "f.txt", 0o640)
    assert store.storage_to_local("f.txt", "a/b/f.txt") == "a/b/f.txt"
    assert (tree / "a" / "b" / "f.txt").read_bytes() == b"hello"
    assert stat.S_IMODE(os.stat(tree / "a" / "b" / "f.txt").st_mode) == 0o640


@pytest.mark.parametrize("existing", ["file", "directory"])
def test_storage_to_local_leaves_an_existing_target(store, tree, existing):
    target = tree / "d" / "g.txt" if existing == "file" else tree / "d"
    assert store.storage_to_local("f.txt", str(target)) == str(target)
    assert (tree / "d" / "g.txt").read_bytes() == b"inner"
    assert _names(tree / "d") == ["g.txt"]


@pytest.mark.parametrize("source", ["missing.txt", "d"])
def test_storage_to_local_needs_a_file(store, tree, source):
    with pytest.raises(FileNotFoundError) as err:
        store.storage_to_local(source, "out/x")
    assert str(err.value) == f"Path {source} doesn't exist or is a directory."
    assert not (tree / "out").exists()


@pytest.mark.parametrize("local_path", [None, 1.5, b"f.txt"])
def test_storage_to_local_refuses_what_is_no_path(store, tree, local_path):
    with pytest.raises(TypeError):
        store.storage_to_local("f.txt", local_path)
    assert _names(tree) == ["d", "f.txt"]


def test_local_to_storage(store, tree):
    os.chmod(tree / "f.txt", 0o640)
    assert store.local_to_storage("f.txt", "d/h.txt") == "d/h.txt"
    assert (tree / "d" / "h.txt").read_bytes() == b"hello"
    assert stat.S_IMODE(os.stat(tree / "d" / "h.txt").st_mode) == 0o640
    # Into an existing directory: the file keeps its name there.
    assert store.local_to_storage("f.txt", "d") == os.path.join("d", "f.txt")
    # An existing target is overwritten.
    assert store.local_to_storage("d/g.txt", "d/h.txt") == "d/h.txt"
    assert (tree / "d" / "h.txt").read_bytes() == b"inner"


@pytest.mark.parametrize("local_path, target, error, message", [
    ("missing.txt", "x.txt", FileNotFoundError, "Path missing.txt could not be found"),
    (pathlib.Path("gone"), "x.txt", FileNotFoundError, "Path gone could not be found"),
    # The target's directory is not made.
    ("f.txt", "new/x.txt", FileNotFoundError, None),
    # A directory passes the existence test and fails in the copy.
    ("d", "x.txt", IsADirectoryError, None),
])
def test_local_to_storage_errors(store, tree, local_path, target, error, message):
    with pytest.raises(error) as err:
        store.local_to_storage(local_path, target)
    if message is not None:
        assert str(err.value) == message
    assert _names(tree) == ["d", "f.txt"]


# ---------------------------------------------------------------------------
# Listing and tests of paths
# ---------------------------------------------------------------------------

def test_iterdir(store, tree):
    (tree / "d" / "sub").mkdir()
    assert store.iterdir("d") == ["d/g.txt"]
    assert sorted(store.iterdir("d", True)) == ["d/g.txt", "d/sub"]
    assert sorted(store.iterdir("d/", include_dirs=True)) == ["d/g.txt", "d/sub"]
    assert store.iterdir("d/sub", True) == []
    # A file lists itself, as given.
    assert store.iterdir("./d//g.txt") == ["./d//g.txt"]


@pytest.mark.parametrize("path", ["nothing/here", "caf\udce9.csv"],
                         ids=["plain", "undecodable_name"])
@pytest.mark.parametrize("call, message", [
    (lambda store, p: store.iterdir(p), "Path {} could not be found"),
    (lambda store, p: store.local_to_storage(p, "x"), "Path {} could not be found"),
    (lambda store, p: store.storage_to_local(p, "x"), "Path {} doesn't exist or is a directory."),
    (lambda store, p: store.read_bytes(p, "cache"), "Path {} doesn't exist or is a directory."),
], ids=["iterdir", "local_to_storage", "storage_to_local", "read_bytes"])
def test_missing_path_messages(store, tree, call, message, path):
    with pytest.raises(FileNotFoundError) as err:
        call(store, path)
    assert str(err.value) == message.format(path)


@pytest.mark.parametrize("path, exists, is_dir, is_file", [
    ("f.txt", True, False, True),
    ("d", True, True, False),
    ("d/", True, True, False),
    ("missing", False, False, False),
    ("f.txt/below", False, False, False),
    ("", False, True, False),      # the empty path is the current directory to pathlib
])
def test_exists_is_dir_is_file(store, tree, path, exists, is_dir, is_file):
    assert (store.exists(path), store.is_dir(path), store.is_file(path)) == (exists, is_dir, is_file)


@pytest.mark.parametrize("path, expected", [
    ("/", True), ("/a/b", True), ("//net/share", True), ("a/b", False), ("./a", False),
    ("", False), ("~/a", False),
])
def test_is_absolute(store, path, expected):
    assert store.is_absolute(path) is expected


# ---------------------------------------------------------------------------
# mkdir and remove_dir
# ---------------------------------------------------------------------------

def test_mkdir(store, tree):
    assert store.mkdir("new") is None
    assert (tree / "new").is_dir()
    store.mkdir("a/b/c", parents=True)
    assert (tree / "a" / "b" / "c").is_dir()
    store.mkdir("a/b/c", True, True)
    store.mkdir("d", exist_ok=True)
    assert _names(tree / "d") == ["g.txt"]


@pytest.mark.parametrize("path, parents, exist_ok, error", [
    ("d", False, False, FileExistsError),
    ("x/y", False, False, FileNotFoundError),
    ("x/y", False, True, FileNotFoundError),
    ("f.txt", True, True, FileExistsError),     # exists, and is no directory
])
def test_mkdir_errors(store, tree, path, parents, exist_ok, error):
    with pytest.raises(error):
        store.mkdir(path, parents, exist_ok)
    assert _names(tree) == ["d", "f.txt"]


def test_remove_dir(store, tree):
    (tree / "d" / "sub").mkdir()
    (tree / "d" / "sub" / "h").write_bytes(b"")
    assert store.remove_dir("d") is None
    assert _names(tree) == ["f.txt"]
    assert store.remove_dir("d") is None
    with pytest.raises(NotADirectoryError):
        store.remove_dir("f.txt")
    assert (tree / "f.txt").read_bytes() == b"hello"


# ---------------------------------------------------------------------------
# Operations on the path's text
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("method, args, expected", [
    ("joinpath", ("out/run", "f"), "out/run/f"),
    ("joinpath", ("a//b/./", "c/"), "a/b/c"),
    ("joinpath", ("a", "/abs/c"), "/abs/c"),
    ("joinpath", ("a", ".."), "a/.."),
    ("joinpath", ("", ""), "."),
    ("parents", ("a/b/c.txt",), ["a/b", "a", "."]),
    ("parents", ("/a/b",), ["/a", "/"]),
    ("parents", ("/",), ["/"]),
    ("parents", (".",), ["."]),
    ("parents", ("",), [""]),
    ("parent", ("a/b/c.txt",), "a/b"),
    ("parent", ("f",), "."),
    ("parent", ("/",), "/"),
    ("parent", ("",), ""),
    ("stem", ("m/model.tar.gz",), "model.tar"),
    ("stem", ("m/.env",), ".env"),
    ("stem", ("m/dir/",), "dir"),
    ("name", ("a/b.txt",), "b.txt"),
    ("name", ("a/b/",), "b"),
    ("name", ("/",), ""),
])
def test_path_text(store, method, args, expected):
    assert getattr(store, method)(*args) == expected


@pytest.mark.parametrize("path, expected", [
    ("/", "."),
    ("/data/in/x.csv", "data/in/x.csv"),
    ("/data/../in/./x.csv", "in/x.csv"),
])
def test_abs_path_no_root(store, path, expected):
    assert store._get_abs_path_no_root(path) == expected


def test_abs_path_no_root_of_a_relative_path(store, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert store._get_abs_path_no_root("../x") == str(tmp_path.parent / "x").lstrip("/")


# ---------------------------------------------------------------------------
# The class
# ---------------------------------------------------------------------------

def test_is_a_storage_without_state():
    store = StorageLocal()
    assert isinstance(store, Storage)
    assert StorageLocal.__bases__ == (Storage,)
    assert vars(store) == {}


def test_operations_built_on_others_call_them_through_the_instance(tree):
    class Remapped(StorageLocal):
        """Every file is served as f.txt; listed paths are marked."""

        def is_file(self, path):
            return True

        def joinpath(self, dir_path, path):
            return f"{dir_path}|{path}"

        def _get_abs_path_no_root(self, path):
            return "flat"

    store = Remapped()
    # is_file lets a directory through, so the copy itself fails.
    with pytest.raises(IsADirectoryError):
        store.storage_to_local("d", "copy")
    assert store.iterdir("d") == ["d"]          # "a file lists itself"
    assert store.read_bytes("f.txt", "cache").read() == b"hello"
    assert (tree / "cache" / "flat").read_bytes() == b"hello"
