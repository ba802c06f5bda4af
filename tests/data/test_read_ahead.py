"""Reading ahead: the next piece is read in a worker thread while the caller
works on the current one. The caller sees the same pieces, errors and end as
without it; stopping early, however it happens, ends the worker and closes the
reader; on one CPU nothing changes."""

import contextlib
import signal
import threading
import time
import types

import numpy as np
import pandas as pd
import pytest

import nimbrel.data.read_ahead as read_ahead_module
from nimbrel.data.manager import DataManagerMemory
from nimbrel.data.read_ahead import ReadAhead

WORKER = "nimbrel-read-ahead"


def workers():
    return [t for t in threading.enumerate() if t.name == WORKER]


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


class Source:
    """Pieces 0 .. n-1 from a generator that records how far it read, on which
    threads, and whether it was closed. Reading piece `fail_at` raises
    `error`; reading piece `hold_at` waits for `release` (and sets `reached`)."""

    def __init__(self, n, fail_at=None, hold_at=None):
        self.n, self.fail_at, self.hold_at = n, fail_at, hold_at
        self.read = 0
        self.closed = False
        self.threads = set()
        self.error = ValueError("piece cannot be read")
        self.reached = threading.Event()
        self.release = threading.Event()

    def pieces(self):
        try:
            for i in range(self.n):
                self.threads.add(threading.current_thread().name)
                if i == self.hold_at:
                    self.reached.set()
                    self.release.wait()
                if i == self.fail_at:
                    raise self.error
                self.read = i + 1
                yield i
        finally:
            self.closed = True


@pytest.mark.parametrize("n, fail_at", [(0, None), (5, None), (5, 0), (5, 3)],
                         ids=["empty", "five", "fails-first", "fails-fourth"])
def test_pieces_and_error_come_in_order_from_the_worker(n, fail_at):
    source = Source(n, fail_at=fail_at)
    stream = ReadAhead(source.pieces())
    got = []
    expect_error = pytest.raises(ValueError) if fail_at is not None else contextlib.nullcontext()
    with expect_error as raised:
        for piece in stream:
            got.append(piece)
    assert got == list(range(n if fail_at is None else fail_at))
    if fail_at is not None:
        assert raised.value is source.error
    assert source.threads <= {WORKER}
    assert source.closed and not workers()
    # An ended stream stays ended.
    assert next(stream, "end") == "end"


def test_holds_at_most_one_piece_ahead():
    source = Source(10)
    stream = ReadAhead(source.pieces())
    time.sleep(0.05)
    assert source.read == 0  # nothing is read before the first piece is asked for
    for taken in range(3):
        assert next(stream) == taken
        # The worker reads the next piece while the caller holds this one, and no further.
        wait_for(lambda: source.read == taken + 2)  # noqa: B023 - called at once
        time.sleep(0.1)
        assert source.read == taken + 2
    stream.close()
    assert source.closed and not workers()


@pytest.mark.parametrize("go_on", ["go_on", "second next"])
def test_a_held_stream_reads_its_first_piece_on_the_caller_and_then_reads_ahead(go_on):
    """Held: the first piece is read by the caller's own `next`, nothing
    ahead of it until the caller says so (or asks for the second); then one
    piece ahead, on the worker, as an unheld stream."""
    source = Source(10)
    stream = ReadAhead(source.pieces(), held=True)
    assert next(stream) == 0
    assert source.threads == {threading.current_thread().name}
    time.sleep(0.1)
    assert source.read == 1 and not workers()
    if go_on == "go_on":
        stream.go_on()
        wait_for(lambda: source.read == 2)
        assert next(stream) == 1
    else:
        assert next(stream) == 1
    wait_for(lambda: source.read == 3)
    time.sleep(0.1)
    assert source.read == 3
    assert list(stream) == list(range(2, 10))
    assert source.threads == {threading.current_thread().name, WORKER}
    assert source.closed and not workers()


@pytest.mark.parametrize("n, fail_at, then", [(0, None, "next"), (5, 0, "next"), (5, None, "close"),
                                              (5, None, "go_on, close")],
                         ids=["empty", "fails-first", "closed", "closed-after-go-on"])
def test_a_held_stream_ends_as_an_unheld_one(n, fail_at, then):
    """The end or the error of the first piece, read on the caller's
    thread, ends the stream and closes the reader; closed after the first
    piece (before or after `go_on`), the reader is closed and no worker is
    left."""
    source = Source(n, fail_at=fail_at)
    stream = ReadAhead(source.pieces(), held=True)
    if n == 0 or fail_at == 0:
        with pytest.raises(StopIteration if n == 0 else ValueError):
            next(stream)
    else:
        assert next(stream) == 0
        if "go_on" in then:
            stream.go_on()
            wait_for(lambda: source.read == 2)
        stream.close()
    assert source.closed and not workers()
    assert next(stream, "end") == "end"


# Ways a caller stops early. Each takes piece 0, lets `settle` put the worker
# where the test wants it, and stops, holding the stream nowhere else.

def _close(source, settle):
    stream = ReadAhead(source.pieces())
    next(stream)
    settle()
    stream.close()


def _drop(source, settle):
    stream = ReadAhead(source.pieces())
    next(stream)
    settle()
    del stream


def _break_out(source, settle):
    for _ in ReadAhead(source.pieces()):
        settle()
        break


def _raise_in_loop(source, settle):
    def consume():
        for _ in ReadAhead(source.pieces()):
            settle()
            raise RuntimeError("the build failed")

    with pytest.raises(RuntimeError):
        consume()


def _close_outer_generator(source, settle):
    def outer():
        yield from ReadAhead(source.pieces())

    gen = outer()
    next(gen)
    settle()
    gen.close()


@pytest.mark.parametrize("stop", [_close, _drop, _break_out, _raise_in_loop,
                                  _close_outer_generator],
                         ids=["close", "drop", "break", "raise", "outer-close"])
@pytest.mark.parametrize("worker_busy", [False, True], ids=["worker-waiting", "worker-reading"])
def test_stopping_early_ends_the_worker_and_closes_the_reader(stop, worker_busy):
    source = Source(10, hold_at=1 if worker_busy else None)

    def settle():
        if worker_busy:
            # The worker is inside the reader: stopping waits for that piece,
            # then drops it.
            assert source.reached.wait(10)
            threading.Timer(0.2, source.release.set).start()
        else:
            wait_for(lambda: source.read == 2)

    stop(source, settle)
    assert source.closed and not workers()
    assert source.read == 2


def test_interrupt_while_waiting_stops_the_worker():
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        pytest.skip("SIGINT does not raise KeyboardInterrupt here")
    source = Source(10, hold_at=1)
    stream = ReadAhead(source.pieces())
    assert next(stream) == 0

    def interrupt():
        source.reached.wait(10)
        time.sleep(0.3)  # the caller is waiting for piece 1 by now
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        time.sleep(0.2)
        source.release.set()

    threading.Thread(target=interrupt).start()
    with pytest.raises(KeyboardInterrupt):
        next(stream)
    assert source.closed and not workers()
    # The piece read while the caller was interrupted is dropped.
    assert next(stream, "end") == "end"


# ---------------------------------------------------------------------------
# Files read by a data manager
# ---------------------------------------------------------------------------

@pytest.fixture
def csv_folder(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    rng = np.random.default_rng(0)
    for i in range(3):
        pd.DataFrame({"a": rng.normal(size=7), "c": rng.choice(list("uvw"), size=7)}).to_csv(
            folder / f"p{i}.csv", index=False)
    return folder


def _cpus(monkeypatch, n):
    monkeypatch.setattr(read_ahead_module, "_cpus_available", lambda: n)


def test_read_file_reads_ahead_only_with_a_second_cpu(tmp_path, csv_folder, monkeypatch):
    threads = []

    def reader(path, chunksize=None):
        threads.append(threading.current_thread().name)
        return pd.read_csv(path, chunksize=chunksize)

    m = DataManagerMemory(working_directory=tmp_path)
    frames = {}
    for cpus in (1, 2):
        _cpus(monkeypatch, cpus)
        threads.clear()
        stream = m.read_file(csv_folder, reader_f=reader, reader_kwargs={"chunksize": 3})
        # One CPU: the reader's own lazy generator, run by the caller as before.
        assert isinstance(stream, types.GeneratorType) == (cpus == 1)
        frames[cpus] = list(stream)
        assert set(threads) == {threading.current_thread().name if cpus == 1 else WORKER}
        assert len(threads) == 3
    assert [len(f) for f in frames[2]] == [3, 3, 1] * 3
    for one, two in zip(frames[1], frames[2], strict=True):
        pd.testing.assert_frame_equal(one, two)
        assert one.attrs == two.attrs


@pytest.mark.parametrize("cpus", [1, 2])
def test_stopping_a_cloud_read_early_removes_its_temporary_copy(tmp_path, cloud, monkeypatch,
                                                                cpus):
    _cpus(monkeypatch, cpus)
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(temporary))
    for i in range(2):
        pd.DataFrame({"a": np.arange(6.0)}).to_csv(cloud / "in" / f"part{i}.csv", index=False)
    m = DataManagerMemory(working_directory=tmp_path)
    stream = m.read_file("gs://bucket/in", reader_kwargs={"chunksize": 2})
    assert len(next(stream)) == 2
    assert len(list(temporary.iterdir())) == 1  # the copy being read
    stream.close()
    assert list(temporary.iterdir()) == [] and not workers()
    # Read to the end, each copy goes once its file is read.
    assert sum(len(f) for f in m.read_file("gs://bucket/in", reader_kwargs={"chunksize": 2})) == 12
    assert list(temporary.iterdir()) == [] and not workers()
