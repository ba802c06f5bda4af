"""Reading the next piece of a file while the caller works on the current one.

Parsing a file (pandas' CSV tokeniser and converters, parquet's decoder) runs
in large part without the GIL, so with a second CPU a worker thread can parse
piece k + 1 while the caller builds from piece k. The worker runs the whole iterator
it is given and nothing else: whatever the caller does with a piece (the data
manager learning columns, categories and target codes from it) stays on the
caller's thread, in order.
"""

import os
import sys
import threading

__all__ = ["ReadAhead", "read_ahead"]

# What the worker hands over in the slot, beside the value.
_PIECE, _END, _ERROR = "piece", "end", "error"


def _cpus_available():
    return len(os.sched_getaffinity(0))


def read_ahead(pieces, held=False):
    """`pieces` read one piece ahead in a worker thread when the process may run
    on more than one CPU; on one CPU `pieces` itself, as nothing could overlap.

    `pieces` is an iterator (say a generator over the chunks of files) that no
    one else advances from now on. `held`: read ahead only past the first
    piece, once the caller says so (see `ReadAhead`).
    """
    if _cpus_available() < 2:
        return pieces
    return ReadAhead(pieces, held)


class _Shared:
    """What the worker and the consumer share, guarded by `cond`."""

    def __init__(self):
        # Re-entrant: a collection of the consumer's object may run its
        # finaliser on the worker thread while the worker holds the lock.
        self.cond = threading.Condition(threading.RLock())
        self.slot = None          # (kind, value) handed over, or None once taken
        self.stop = False         # the consumer wants no more pieces
        self.close_error = None   # what closing `pieces` raised


def _work(pieces, shared):
    """The worker: reads one piece, hands it over, waits until it is taken,
    reads the next. The end of `pieces` and an error from it are handed over in
    turn, after the pieces before them."""
    try:
        while True:
            try:
                item = (_PIECE, next(pieces))
            except StopIteration:
                item = (_END, None)
            except BaseException as e:  # noqa: B036 - raised again on the consumer's thread
                item = (_ERROR, e)
            with shared.cond:
                if shared.stop:
                    return
                shared.slot = item
                shared.cond.notify_all()
                # The worker keeps no piece of its own while it waits or reads
                # the next: a piece the consumer is done with is freed, and
                # no more than one piece is ever held ahead.
                last = item[0] != _PIECE
                item = None
                if last:
                    return
                while shared.slot is not None and not shared.stop:
                    shared.cond.wait()
                if shared.stop:
                    return
    finally:
        # Closed on this thread, the only one that ever ran it: a reader stopped
        # early closes its file and removes its temporary copy here.
        close = getattr(pieces, "close", None)
        if close is not None:
            try:
                close()
            except BaseException as e:  # noqa: B036 - raised again by the consumer's close()
                shared.close_error = e


class ReadAhead:
    """An iterator over the pieces of `pieces`, in their order, with the next one
    read ahead in a worker thread.

    At most one piece waits ahead of the one the caller holds. An error of
    `pieces` is raised by the `next` that reaches it, after the pieces before
    it. The worker starts with the first `next`; `close()` (also called when
    the iterator is dropped, or the caller is interrupted while it waits) stops
    it, closes `pieces` and waits for the worker to end, which takes at most
    the rest of the piece it is reading.

    `held`: the first piece is read by the first `next`, on the caller's
    thread, and the worker starts reading ahead of it once `go_on()` is called
    (or the second piece is asked for). A caller that may still refuse its
    input by the first piece (a build judging its memory) has nothing read
    beside that judgement, and what reading the first piece left free is
    free for the judgement's own use (memory a thread frees stays with that
    thread's allocator).
    """

    def __init__(self, pieces, held=False):
        self._pieces = pieces
        self._shared = _Shared()
        self._thread = None
        self._done = False
        # The first piece is still to be read on the caller's thread.
        self._held = bool(held)

    def __iter__(self):
        return self

    def __next__(self):
        if self._done:
            raise StopIteration
        shared = self._shared
        if self._held:
            self._held = False
            try:
                return next(self._pieces)
            except BaseException:
                # The end of the pieces, or their error: a generator that
                # raised reads no more.
                self.close()
                raise
        if self._thread is None:
            self._start()
        try:
            with shared.cond:
                while shared.slot is None:
                    shared.cond.wait()
                kind, value = shared.slot
                shared.slot = None
                shared.cond.notify_all()
        except BaseException:
            # Interrupted while waiting (KeyboardInterrupt): nothing more is read.
            self.close()
            raise
        if kind == _PIECE:
            return value
        self._finish()
        if kind == _ERROR:
            try:
                raise value
            finally:
                value = None
        raise StopIteration

    def _start(self):
        thread = threading.Thread(target=_work, args=(self._pieces, self._shared),
                                  name="nimbrel-read-ahead", daemon=True)
        thread.start()
        # From here on only the worker touches the pieces.
        self._thread, self._pieces = thread, None

    def go_on(self):
        """Read ahead from now on: of a stream made `held` whose first piece
        was taken, the worker starts reading the next."""
        if self._held:
            # Nothing taken yet: the first piece is read ahead as any other.
            self._held = False
        elif self._thread is None and not self._done:
            self._start()

    def _finish(self):
        self._done = True
        self._thread.join()
        error, self._shared.close_error = self._shared.close_error, None
        if error is not None:
            try:
                raise error
            finally:
                error = None

    def close(self):
        """Stop reading: the worker ends, `pieces` is closed (its files too), and a
        piece read ahead is dropped. Raises what closing `pieces` raised."""
        if self._done:
            return
        if self._thread is None:
            self._done = True
            close = getattr(self._pieces, "close", None)
            self._pieces = None
            if close is not None:
                close()
            return
        shared = self._shared
        with shared.cond:
            shared.stop = True
            shared.slot = None
            shared.cond.notify_all()
        if threading.current_thread() is self._thread:
            # Dropped by a collection that ran on the worker itself: the worker
            # sees `stop` once the collection returns, and ends on its own.
            self._done = True
            return
        self._finish()

    def __del__(self):
        # At interpreter exit a daemon worker may never run again: joining it
        # would hang, and the process's end closes its files anyway.
        if sys.is_finalizing():
            return
        self.close()
