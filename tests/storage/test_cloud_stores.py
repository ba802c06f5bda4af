"""The storage protocol on each cloud store, against the store's local emulator."""

import io
import os
import pathlib

import pytest

from nimbrel.data.storage.storage import local_copy_path


def url(store, key=""):
    return f"{store.root}/{key}"


def test_path_rules(store):
    b = store.backend
    r = store.root
    assert b.joinpath(f"{r}/a/", "/c.txt") == f"{r}/a/c.txt"
    assert b.joinpath(r, "c") == f"{r}/c"
    assert b.joinpath(f"{r}/a//", "//c/") == f"{r}/a/c/"
    assert b.parents(f"{r}/a/b/c.txt") == [f"{r}/a/b/", f"{r}/a/", f"{r}/"]
    assert b.parents(f"{r}/a/b/") == [f"{r}/a/", f"{r}/"]
    for path in (r, f"{r}/", f"{r}/x"):
        assert b.parents(path) == [f"{r}/"]
    assert b.parent(r) == f"{r}/"
    assert b.name(f"{r}/dir/") == "dir"
    assert b.stem(f"{r}/m/model.tar.gz") == "model.tar"
    assert b.stem(f"{r}/.env") == ""
    assert b.is_absolute(f"{r}/k") is True
    assert b.is_absolute("/local/k") is False
    with pytest.raises(TypeError,
                       match=r"Argument 'path' has incorrect type \(expected str, got PosixPath\)"):
        b.exists(pathlib.Path("x"))
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        b.dump_bytes(bytearray(b"x"), url(store, "x"))


def test_files_directories_and_prefixes(store):
    b = store.backend
    store.prepare("d/f.txt")
    written = b.dump_bytes(b"hello", url(store, "d/f.txt"))
    assert written == (url(store, "d/f.txt") if store.dump_returns_path else None)
    store.put("p/bc", b"1")
    cases = {
        # path: (exists, is_dir, is_file)
        "d/f.txt": (True, False, True),
        "d": (True, True, False),
        "d/": (True, True, False),
        "missing": (False, False, False),
        # Only p/bc is stored: p/b only begins a key, it is nothing.
        "p/b": (False, False, False),
    }
    if not store.real_directories:
        # An object that is also a directory prefix is both.
        store.put("both", b"object")
        store.put("both/inner", b"x")
        cases["both"] = (True, True, True)
    for key, expected in cases.items():
        path = url(store, key)
        assert (b.exists(path), b.is_dir(path), b.is_file(path)) == expected, key
    assert b.is_dir(store.root) is True
    assert b.read_bytes(url(store, "d/f.txt")).read() == b"hello"
    with pytest.raises(FileNotFoundError) as err:
        b.read_bytes(url(store, "p/b"))
    assert str(err.value) == store.not_a_file.format(url(store, "p/b"))


def test_iterdir(store):
    b = store.backend
    both = [] if store.real_directories else ["both", "both/x"]
    store.put_many(["a/", "a/x", "a/y/", "a/y/z", "ab"] + both)
    for path in (url(store, "a"), url(store, "a/")):
        assert b.iterdir(path) == [url(store, "a/x")]
        assert sorted(b.iterdir(path, include_dirs=True)) == [url(store, "a/x"), url(store, "a/y")]
    assert b.iterdir(url(store, "a/x")) == [url(store, "a/x")]
    top_files = [url(store, "ab")]
    if both:
        # The object "both" is skipped: the listing is of the directory both/.
        assert b.iterdir(url(store, "both")) == [url(store, "both/x")]
        top_files.append(url(store, "both"))
    # The container root lists its top level.
    assert sorted(b.iterdir(store.root)) == top_files
    assert sorted(b.iterdir(store.root + "/", True)) == sorted([url(store, "a")] + top_files)
    with pytest.raises(FileNotFoundError) as err:
        b.iterdir(url(store, "nothing"))
    assert str(err.value) == f"Path {url(store, 'nothing')} could not be found"


def test_mkdir(store):
    b = store.backend
    if store.real_directories:
        # A share's root directory always exists.
        b.mkdir(url(store, "first"))
        assert store.keys() == ["first/"]
        b.remove_dir(url(store, "first"))
    else:
        # A container's root exists only while it holds an object.
        with pytest.raises(FileNotFoundError) as err:
            b.mkdir(url(store, "a"))
        assert str(err.value) == f"Path {store.root}/ doesn't exist"
    assert store.keys() == []
    assert b.mkdir(url(store, "a/b"), parents=True) is None
    assert store.keys() == ["a/b/"]
    assert (b.is_dir(url(store, "a")), b.is_dir(url(store, "a/b")), b.is_file(url(store, "a/b"))) == (
        True, True, False)
    # An existing directory or file is named as given.
    for given in ("a/b", "a/b/"):
        with pytest.raises(FileExistsError) as err:
            b.mkdir(url(store, given))
        assert str(err.value) == f"Path {url(store, given)} already exists"
    b.mkdir(url(store, "a/b"), exist_ok=True)
    b.mkdir(url(store, "a/c"))
    assert store.keys() == ["a/b/", "a/c/"]
    store.put("a/f", b"file")
    for given in ("a/f", "a/f/"):
        with pytest.raises(FileExistsError) as err:
            b.mkdir(url(store, given))
        assert str(err.value) == f"Path {url(store, given)} already exists"
    if store.real_directories:
        # A share cannot hold a directory beside a file of its name.
        with pytest.raises(FileExistsError):
            b.mkdir(url(store, "a/f"), exist_ok=True)
    assert store.keys() == ["a/b/", "a/c/", "a/f"]


def test_mkdir_of_a_container_root(store):
    b = store.backend
    # The root is the container: there, also while the container is empty.
    for root in (store.root, store.root + "/"):
        assert b.mkdir(root, exist_ok=True) is None
        assert b.mkdir(root, parents=True, exist_ok=True) is None
        with pytest.raises(FileExistsError) as err:
            b.mkdir(root)
        assert str(err.value) == f"Path {root} already exists"
    assert store.keys() == []
    b.mkdir(url(store, "first"), parents=True)
    assert store.keys() == ["first/"]


def test_remove_dir(store):
    b = store.backend
    store.put_many(["d/", "d/a.txt", "d/s/x", "dx/y", "keep"])
    b.remove_dir(url(store, "d/"))
    assert store.keys() == ["dx/y", "keep"]
    with pytest.raises(ValueError) as err:
        b.remove_dir(url(store, "keep"))
    assert str(err.value) == f"Path is not a dir: {url(store, 'keep')}"
    for root in (store.root, store.root + "/"):
        with pytest.raises(ValueError) as err:
            b.remove_dir(root)
        assert str(err.value) == f"Path is the root of its container and is not removed as a dir: {root}"
    assert store.keys() == ["dx/y", "keep"]


def test_copies_between_local_and_store(store, tmp_path):
    b = store.backend
    source = tmp_path / "source.bin"
    source.write_bytes(b"\x00local\xff")
    store.prepare("up/file.bin")
    assert b.local_to_storage(source, url(store, "up/file.bin")) == url(store, "up/file.bin")
    assert b.local_to_storage(str(source), url(store, "up/file.bin")) == url(store, "up/file.bin")
    target = tmp_path / "new" / "dir" / "got.bin"
    assert b.storage_to_local(url(store, "up/file.bin"), target) == str(target)
    assert target.read_bytes() == b"\x00local\xff"
    # Whatever is at the local path stays.
    target.write_bytes(b"mine")
    assert b.storage_to_local(url(store, "up/file.bin"), str(target)) == str(target)
    assert target.read_bytes() == b"mine"
    for missing in ("up/none", "up"):
        with pytest.raises(FileNotFoundError) as err:
            b.storage_to_local(url(store, missing), tmp_path / "never")
        assert str(err.value) == store.not_a_file.format(url(store, missing))
    assert not (tmp_path / "never").exists()
    assert sorted(os.listdir(target.parent)) == ["got.bin"]


def test_read_through_a_local_copy(store, tmp_path):
    b = store.backend
    copies = tmp_path / "copies"
    path = url(store, "m/model.bin")
    store.prepare("m/model.bin")
    b.dump_bytes(b"version one", path)
    for copy_dir in (None, ""):
        assert b.read_bytes(path, copy_dir).read() == b"version one"
    assert not copies.exists()
    stream = b.read_bytes(path, str(copies))
    assert isinstance(stream, io.BytesIO) and stream.read() == b"version one"
    copy = local_copy_path(copies, store.copy_place, "m/model.bin")
    assert copy.read_bytes() == b"version one"
    assert b.local_copy(path, copies) == b.local_copy(path, str(copies)) == str(copy)
    # While the object is unchanged the copy is served as it is.
    copy.write_bytes(b"VERSION ONE")
    assert b.read_bytes(path, str(copies)).read() == b"VERSION ONE"
    # A changed object is fetched again, also when its size is the same.
    b.dump_bytes(b"version two", path)
    assert b.read_bytes(path, str(copies)).read() == b"version two"
    assert copy.read_bytes() == b"version two"
    # A copy of another size is fetched again.
    copy.write_bytes(b"short")
    assert pathlib.Path(b.local_copy(path, str(copies))).read_bytes() == b"version two"
    # The same key in another container has a copy of its own.
    assert local_copy_path(copies, store.copy_place + "x", "m/model.bin") != copy
    # A deleted object is not served from a stale copy.
    b.remove_dir(url(store, "m"))
    for read in (b.read_bytes, b.local_copy):
        with pytest.raises(FileNotFoundError):
            read(path, str(copies))
    with pytest.raises(ValueError, match="local_copy_dir must name a directory"):
        b.local_copy(path, "")


def test_local_copies_of_a_file_and_a_file_below_its_name(store, tmp_path):
    if store.real_directories:
        pytest.skip("a share holds no file and directory of one name")
    b = store.backend
    copies = str(tmp_path / "copies")
    store.put_many(["a", "a/b", "a/b/c"])
    for key in ("a", "a/b", "a/b/c", "a", "a/b/c", "a/b"):
        store.put(key, key.encode())
        assert b.read_bytes(url(store, key), copies).read() == key.encode()
        assert pathlib.Path(b.local_copy(url(store, key), copies)).read_bytes() == key.encode()


def test_interrupted_downloads_leave_no_copy(store, tmp_path, monkeypatch):
    b = store.backend
    copies = tmp_path / "copies"
    path = url(store, "m/model.bin")
    store.prepare("m/model.bin")
    b.dump_bytes(b"the whole content", path)
    copy = local_copy_path(copies, store.copy_place, "m/model.bin")
    target = tmp_path / "local" / "model.bin"
    with monkeypatch.context() as m:
        store.failing_download(m, b"the wh")
        with pytest.raises(ConnectionError):
            b.read_bytes(path, str(copies))
        with pytest.raises(ConnectionError):
            b.storage_to_local(path, target)
    assert not copy.exists() and os.listdir(copy.parent) == []
    assert not target.exists() and os.listdir(target.parent) == []
    # A copy left by an earlier, interrupted run (no record of what it holds) is
    # not trusted either.
    copy.write_bytes(b"the wh")
    assert b.read_bytes(path, str(copies)).read() == b"the whole content"
    assert b.storage_to_local(path, target) == str(target)
    assert target.read_bytes() == b"the whole content"


def test_reading_what_names_no_file_is_file_not_found_on_every_store(store, tmp_path):
    """read_bytes, direct and through a local copy, of a path that names no stored
    file: the store's own FileNotFoundError, never an error of its client library
    nor of the copy's placing, so every store fails alike."""
    b = store.backend
    b.mkdir(url(store, "d"), parents=True)
    store.put("d/f", b"x")
    missing = store.root.replace(store.container, f"{store.container}-missing", 1)
    paths = {
        "object in a missing container": f"{missing}/x/f.csv",
        "root of a missing container": f"{missing}/",
        "container root": f"{store.root}/",
        "container": store.root,
        "directory": url(store, "d/"),
    }
    expected, got = {}, {}
    for case, path in paths.items():
        for copy_dir in (None, str(tmp_path / "copies")):
            key = (case, "direct" if copy_dir is None else "copy")
            expected[key] = ("FileNotFoundError", store.not_a_file.format(path))
            try:
                b.read_bytes(path, copy_dir)
                got[key] = "read"
            except Exception as e:  # noqa: BLE001 - every outcome is compared below
                got[key] = (type(e).__name__, str(e))
    assert got == expected


def outcome(call, *args):
    """What a call gave: its value, or its exception's class name and text."""
    try:
        return call(*args)
    except Exception as e:  # noqa: BLE001 - every outcome is compared
        return (type(e).__name__, str(e))


def test_a_missing_container_and_a_name_no_store_holds(store, tmp_path):
    """A bucket, container or share that does not exist (a typo in the URL), and a
    name with a lone surrogate (a file name of undecodable bytes, as Python hands it
    over; every store names things in UTF-8): nothing is there, on every store and
    through every operation, never an error of the client library. The tests say
    False; listings, reads and builds are the store's FileNotFoundError naming the
    path; a write into a missing container is FileNotFoundError naming it, a write
    of a name no store holds is refused before any request."""
    from ..services._flat_service import service  # noqa: PLC0415 - only this test builds

    b = store.backend
    store.prepare("d/a.csv")
    store.put("d/a.csv", b"x,y\n1,0\n")
    before = store.keys()
    source = tmp_path / "source.bin"
    source.write_bytes(b"data")
    copies = tmp_path / "copies"
    operations = {
        "tests": lambda p: (b.exists(p), b.is_dir(p), b.is_file(p)),
        "iterdir": lambda p: b.iterdir(p, include_dirs=True),
        "read_bytes": lambda p: b.read_bytes(p),
        "read_bytes through a copy": lambda p: b.read_bytes(p, str(copies)),
        "local_copy": lambda p: b.local_copy(p, copies),
        "storage_to_local": lambda p: b.storage_to_local(p, tmp_path / "got"),
        "build_from_file": lambda p: service(data_params={"target": {"name": "y"}}).build_from_file(p),
        "remove_dir": lambda p: b.remove_dir(p),
        "dump_bytes": lambda p: b.dump_bytes(b"data", p),
        "local_to_storage": lambda p: b.local_to_storage(source, p),
        "mkdir": lambda p: b.mkdir(p, parents=True),
    }
    typo = f"{store.container}-typo"
    missing = store.root.replace(store.container, typo, 1)
    no_container = ("FileNotFoundError",
                    f"Path {{}} cannot be written: the {store.container_word} {typo} doesn't exist")
    unencodable = ("ValueError", "The path {} cannot be written: it holds text that cannot be "
                                 "encoded as UTF-8, the encoding of the store's names")
    paths = {
        # case: (path, the error of a write to it)
        "object in a missing container": (f"{missing}/d/a.csv", no_container),
        "directory in a missing container": (f"{missing}/d/", no_container),
        "missing container": (missing, None),
        "surrogate key": (url(store, "d/\udcff.csv"), unencodable),
        "surrogate directory": (url(store, "d\udcff/"), unencodable),
        "surrogate container": (f"{store.root}\udcff/d/a.csv", unencodable),
    }
    expected, got = {}, {}
    for case, (path, write_error) in paths.items():
        missing_file = ("FileNotFoundError", store.not_a_file.format(path))
        results = {
            "tests": (False, False, False),
            "iterdir": ("FileNotFoundError", f"Path {path} could not be found"),
            "read_bytes": missing_file,
            "read_bytes through a copy": missing_file,
            "local_copy": missing_file,
            "storage_to_local": missing_file,
            "build_from_file": missing_file,
            "remove_dir": ("ValueError", f"Path is not a dir: {path}"),
        }
        if write_error is not None:
            error, message = write_error
            results["dump_bytes"] = results["local_to_storage"] = (error, message.format(path))
            # A directory is made under its path ending in "/" (an object store's marker).
            results["mkdir"] = (error, message.format(path.rstrip("/") + "/"))
        for name, result in results.items():
            expected[case, name] = result
            got[case, name] = outcome(operations[name], path)
    assert got == expected
    assert store.keys() == before
    assert not copies.exists() and not (tmp_path / "got").exists()


DOTTED = ["d/../../escape.txt", "x/../y/f", "x/./f", "x/..", ".", "..", "../other/f"]


@pytest.mark.parametrize("key", DOTTED)
def test_dot_segments_are_refused_by_every_operation(store, tmp_path, key):
    """HTTP clients resolve "." and ".." segments: x/../y/f would reach y/f (on the
    Azure stores, "../other/f" another container)."""
    b = store.backend
    source = tmp_path / "source.bin"
    source.write_bytes(b"data")
    path = url(store, key)
    store.put_many(["x/f", "y/f"])
    before = store.keys()
    calls = [
        lambda: b.dump_bytes(b"written", path),
        lambda: b.local_to_storage(source, path),
        lambda: b.read_bytes(path),
        lambda: b.read_bytes(path, str(tmp_path / "copies")),
        lambda: b.local_copy(path, str(tmp_path / "copies")),
        lambda: b.storage_to_local(path, tmp_path / "got"),
        lambda: b.exists(path),
        lambda: b.is_file(path),
        lambda: b.is_dir(path),
        lambda: b.iterdir(path),
        lambda: b.mkdir(path, parents=True, exist_ok=True),
        lambda: b.remove_dir(path),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=r'has a "\." or "\.\." component'):
            call()
    assert store.keys() == before
    assert not (tmp_path / "copies").exists() and not (tmp_path / "got").exists()


def test_directories_of_2500_objects(store, repeats):
    b = store.backend
    # Reduced, still more than one page of an S3 listing or deletion (1,000 keys).
    keys = [f"big/{i:05d}.bin" for i in range(repeats(2500, 1100))]
    store.put_many(keys + ["big/sub/deep", "bigger"])
    listed = b.iterdir(url(store, "big"))
    assert sorted(listed) == [url(store, k) for k in keys]
    assert len(b.iterdir(url(store, "big"), include_dirs=True)) == len(keys) + 1
    b.remove_dir(url(store, "big"))
    assert store.keys() == ["bigger"]


@pytest.mark.parametrize("store", ["gcs"], indirect=True)
def test_gcs_listings_of_several_pages(store, monkeypatch):
    """The service answers a listing 1,000 names a page; the emulator answers in one
    page unless asked for smaller ones, so here every listing asks for pages of 100."""
    from google.cloud import storage  # noqa: PLC0415 - optional SDK

    listing = storage.Client.list_blobs
    listings = []

    def paged(client, *args, **kwargs):
        # Buckets pass page_size=None on.
        if kwargs.get("max_results") is None and kwargs.get("page_size") is None:
            kwargs["page_size"] = 100
        listings.append(listing(client, *args, **kwargs))
        return listings[-1]

    monkeypatch.setattr(storage.Client, "list_blobs", paged)
    b = store.backend
    keys = [f"big/{i:04d}.bin" for i in range(250)]
    store.put_many(keys + ["big/sub/deep", "bigger"])
    assert sorted(b.iterdir(url(store, "big"))) == [url(store, k) for k in keys]
    assert len(b.iterdir(url(store, "big"), include_dirs=True)) == 251
    b.remove_dir(url(store, "big"))
    assert store.keys() == ["bigger"]
    # The back-end's listings of "big/" (two by iterdir, one by remove_dir) took
    # three pages each.
    assert sorted(it.page_number for it in listings if it.page_number > 1) == [3, 3, 3]
