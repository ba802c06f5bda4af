import os
import pathlib

import numpy as np
import pytest
import scipy.linalg

from nimbrel.configuration import NimbrelConfiguration


@pytest.fixture
def isolated_process(tmp_path, monkeypatch):
    """A process with its own home and working directory, no NIMBREL_* variables
    and no configuration object yet."""
    home = tmp_path / "home"
    cwd = tmp_path / "cwd"
    home.mkdir()
    cwd.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(cwd)
    for name in list(os.environ):
        if name.upper().startswith("NIMBREL_"):
            monkeypatch.delenv(name)
    NimbrelConfiguration.clear_instance()
    yield {"home": home, "cwd": cwd, "tmp": tmp_path}
    NimbrelConfiguration.clear_instance()


@pytest.fixture(scope="session")
def repeats():
    """`repeats(full, reduced)`: how many rounds a test that repeats the same work
    runs. The sanitizer pass (make test-sanitize) sets REDUCED_REPEATS=1: there the
    compiled code runs many times slower, and fewer rounds of crash trials, of
    appends, or of objects listed and deleted against the emulators still take
    every path (each listing or deletion still spans more than one page or
    batch); the release pass runs them all."""
    reduced = os.environ.get("REDUCED_REPEATS") == "1"

    def choose(full, fewer):
        return fewer if reduced else full

    return choose


# Where the sanitizers are loaded (make test-sanitize), most of what a process
# holds is theirs: shadow memory and the quarantine of freed blocks.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Skips the tests marked `measures_memory` where the sanitizers are
    loaded: they would measure the sanitizers; the release pass measures the
    builds. With NIMBREL_SERIAL_FILES set (make test), writes there the test
    files that hold tests marked `serial`, before `-m "not serial"` leaves them
    out: the second run of make collects only those files instead of the
    whole suite. Every xdist worker collects the same tests and writes the
    same list."""
    if SANITIZED:
        skip = pytest.mark.skip(reason="measures resident memory, which the sanitizers hold "
                                       "most of here")
        for item in items:
            if item.get_closest_marker("measures_memory") is not None:
                item.add_marker(skip)
    listing = os.environ.get("NIMBREL_SERIAL_FILES")
    if not listing:
        return
    files = sorted({item.nodeid.split("::", 1)[0] for item in items
                    if item.get_closest_marker("serial") is not None})
    target = pathlib.Path(listing)
    target.parent.mkdir(parents=True, exist_ok=True)
    scratch = target.with_name(f".{target.name}.{os.getpid()}")
    scratch.write_text("".join(f"{f}\n" for f in files))
    os.replace(scratch, target)


@pytest.fixture
def default_svd_driver_gives_up(monkeypatch):
    """LAPACK's divide-and-conquer SVD driver stopping with "SVD did not
    converge", as it does on some matrices of many tiny and equal singular
    values (the factors of wide one-hot blocks among them), here on every
    matrix scipy decomposes."""
    svd = scipy.linalg.svd

    def gives_up(a, *args, lapack_driver="gesdd", **kwargs):
        if lapack_driver == "gesdd":
            raise np.linalg.LinAlgError("SVD did not converge")
        return svd(a, *args, lapack_driver=lapack_driver, **kwargs)

    monkeypatch.setattr(scipy.linalg, "svd", gives_up)
