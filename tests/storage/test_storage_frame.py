"""What the storage back-ends share: the base class, the error decorator, the local
copy paths of stored names, and the byte streams."""

import pathlib

import pytest

from nimbrel.data import helpers
from nimbrel.data.storage.storage import Storage, add_docs_to_errors, local_copy_path

OPERATIONS = ("read_bytes", "dump_bytes", "storage_to_local", "local_to_storage", "iterdir",
              "exists", "is_dir", "is_file", "is_absolute", "mkdir", "remove_dir", "joinpath",
              "parents", "parent", "stem", "name")


def _backend(names):
    return type("Backend", (Storage,), {name: lambda self, *a: None for name in names})


def test_a_backend_needs_exactly_the_sixteen_operations():
    _backend(OPERATIONS)()
    for missing in OPERATIONS:
        with pytest.raises(TypeError, match=missing):
            _backend(set(OPERATIONS) - {missing})()


class Store:
    calls = 0

    @add_docs_to_errors
    def read(self, path, *, fail=None):
        """Read the thing."""
        Store.calls += 1
        if fail is not None:
            raise fail
        return f"read {path}"

    @add_docs_to_errors
    def read_twice(self, path, fail):
        return self.read(path, fail=fail)


def test_decorated_operation_behaves_as_the_function():
    store = Store()
    assert store.read("p") == "read p"
    assert store.read(path="q") == "read q"
    assert Store.read.__name__ == "read" and Store.read.__doc__ == "Read the thing."


@pytest.mark.parametrize("error", [FileNotFoundError(2, "No such file", "x"), KeyError("k"),
                                   ValueError("bad")], ids=lambda e: type(e).__name__)
def test_decorated_errors_keep_their_class_and_gain_one_hint(error):
    store = Store()
    with pytest.raises(type(error)) as err:
        store.read_twice("p", error)
    assert err.value is error
    assert len(err.value.__notes__) == 1
    note = err.value.__notes__[0]
    assert "Store.read" in note and "nimbrel-init" in note
    # The command is not installed: the note says where the keys go instead.
    assert "nimbrel installs no nimbrel-init command" in note and "NIMBREL_<SECTION>__<KEY>" in note


def test_decorator_passes_interrupts_unchanged():
    with pytest.raises(KeyboardInterrupt) as err:
        Store().read("p", fail=KeyboardInterrupt())
    assert not hasattr(err.value, "__notes__")


@pytest.mark.parametrize("place, key, parts", [
    ("s3/b", "a/b/c.csv", ("s3", "b", "a%2Fb%2Fc.csv")),
    ("gs/b", "x.csv", ("gs", "b", "x.csv")),
    ("s3/b", "a//b/", ("s3", "b", "a%2F%2Fb%2F")),
    ("s3/b", "/lead/x", ("s3", "b", "%2Flead%2Fx")),
    ("s3/b", "a/../../x", ("s3", "b", "a%2F..%2F..%2Fx")),
    ("blob.acct/c", "100%/a b", ("blob.acct", "c", "100%25%2Fa%20b")),
])
def test_local_copy_path(tmp_path, place, key, parts):
    assert local_copy_path(str(tmp_path), place, key) == tmp_path.joinpath(*parts)
    assert local_copy_path(tmp_path, place, key) == tmp_path.joinpath(*parts)


def test_local_copies_of_keys_that_continue_each_other_are_apart(tmp_path):
    keys = ["a", "a/b", "a/b/c", "a%2Fb", "a/", "a//b"]
    copies = [local_copy_path(tmp_path, "s3/b", key) for key in keys]
    assert len(set(copies)) == len(keys)
    # No copy lies below another: each can be a file at once.
    assert {c.parent for c in copies} == {tmp_path / "s3" / "b"}


def test_local_copies_of_long_keys(tmp_path):
    deep = "/".join(["level"] * 60) + "/data.csv"
    copy = local_copy_path(tmp_path, "s3/b", deep)
    assert copy.parent == tmp_path / "s3" / "b" and len(copy.name) < 100
    assert copy.name.startswith("#") and copy.suffix == ".csv"
    assert local_copy_path(tmp_path, "s3/b", deep + "x") != copy
    copy.parent.mkdir(parents=True)
    copy.write_bytes(b"fits")


@pytest.mark.parametrize("place, key", [
    ("s3/..", "x"), ("../b", "x"), ("s3/.", "x"), ("s3//b", "x"), ("", "x"),
    ("s3/b", ""), ("s3/b", "."), ("s3/b", ".."),
])
def test_local_copy_path_stays_inside_the_directory(tmp_path, place, key):
    with pytest.raises(ValueError) as err:
        local_copy_path(tmp_path, place, key)
    assert repr(f"{place}/{key}") in str(err.value) and str(tmp_path) in str(err.value)


def test_byte_streams(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(b"\x00data")
    for given in (path, str(path)):
        stream = helpers.localpath_to_bytestream(given)
        assert stream.read() == b"\x00data"
    # The stream holds the content: the file may go.
    stream = helpers.localpath_to_bytestream(path)
    path.unlink()
    assert stream.read() == b"\x00data"
    with pytest.raises(FileNotFoundError):
        helpers.localpath_to_bytestream(pathlib.Path(path))
    assert helpers.bytes_to_bytestream(b"abc").read() == b"abc"
