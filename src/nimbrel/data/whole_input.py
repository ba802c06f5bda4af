"""What the text columns of every file of one read hold.

A build learns its columns from the first frame a read of files gives, and
judges their encoding by what each text column holds over the whole input
(see `TextValues`): an id or a stray word may stand in any file. A file's
reader counts its own file where it reads all of it before its first frame
(see `read_csv_frames`); the other files of a directory or a list are read
later, one after the other. So every frame of a read carries, under
`WHOLE_INPUT_ATTR`, the `WholeInput` of the read, which counts the columns
asked for over every file when the build asks, before it builds anything:
the first file by the count its reader made, where it made one; a file
read in blocks by its type pass, which its read then does not make again;
the others by a read of those columns alone (see `count_text_columns`), or,
where the reader or its options do not allow that, by reading them as the
build will.

Before any file is read, the local files of a read by pandas' `read_csv`
are typed together (`type_together`), as one file of all their rows is: a
column of numbers in one file and of words in another is read as text in
every file. Their type passes are then the ones their reads go by, and the
counts the passes made are added in the files' order, as the build adds
them (`_Kept`): the build counts only the files after them, a file typed
together by a read of its text columns alone.
"""

import collections
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pandas as pd

from nimbrel._data_checks import SOURCE_ATTR
from nimbrel.data.csv_plan import (
    WHOLE_FILE_BYTES,
    column_types,
    count_text_columns,
    counted_over_all_rows,
    csv_read_plan,
    file_identity,
    files_about,
    is_regular_file,
    pass_bytes,
    planned_read,
    read_as_text,
    settled_file_types,
    typed_together,
)
from nimbrel.data.text_values import TextValues

__all__ = ["WHOLE_INPUT_ATTR", "WholeInput"]

# The frame attribute that carries the `WholeInput` of the read that gave it.
WHOLE_INPUT_ATTR = "nimbrel_whole_input"
# What a thread counting one text column of a file holds at once: a piece
# of `_COUNT_ROWS` (65,536) rows of it as Python strings and pandas'
# buffers, about 100 bytes a value.
_COUNT_THREAD_BYTES = 100 * 2**16


class WholeInput:
    """The files of one read and how to count their text columns.

    `files()`: the paths of the files the read reads, in its order;
    `local_file(path)`: a context manager giving a local file of the same
    bytes (one that is no regular file, a pipe, is not read twice);
    `read_frames(path)`: the frames of the file, read as the read reads them;
    `key`: what tells the read, so that two reads of the same input (their
    frames' attributes) compare equal; `copies`: {path of a pipe: the file
    of its bytes}, read in its place (the path names it still).
    """

    def __init__(self, files, local_file, read_frames, reader_f, reader_kwargs, key=None,
                 whole_bytes=None, copies=None):
        self._key = key
        self._copies = copies or {}
        # The largest file parsed at once (`csv_read_plan`).
        self._whole_bytes = whole_bytes
        self._files = files
        self._local_file = local_file
        self._read_frames = read_frames
        self._reader_f = reader_f
        self._reader_kwargs = reader_kwargs
        # {path: TextValues} of the first file read, its reader's count.
        self._counted = {}
        self._released = False
        # {path: what the type pass of a file found}, for the file's read.
        self._settled = {}
        # The files whose type pass `type_together` made: their read goes by
        # it, and a count of their text reads those columns alone.
        self._typed = set()
        # {path: (identity, read plan)} of the files typed together.
        self._plans = {}
        # The counts of the type passes of the first files typed together,
        # added up (see `_Kept`).
        self._kept = None
        self._closed = False
        # The reader's thread gives its count while the build's thread may ask.
        self._lock = threading.Lock()

    def __deepcopy__(self, memo):
        # A frame's copies carry the read's count, not one of their own.
        return self

    def __eq__(self, other):
        return isinstance(other, WholeInput) and (self is other or (
            self._key is not None and self._key == other._key))

    __hash__ = None

    def __reduce__(self):
        # Unpickled apart from the read, it counts nothing more.
        return _released, ()

    @property
    def reader_kwargs(self):
        """The options every file of the read is read with."""
        return self._reader_kwargs

    def type_together(self, paths):
        """Type the local files `paths` of the read together, before any is
        read for the build, as one file of all their rows is typed (see
        `typed_together`): the options to read every file with, which this
        read's counts take too. Each file's type pass is the one its read
        goes by (`settled_types`), the columns made text read as such, and
        its plan the one the read goes by (`read_plan`); the counts the
        passes made are kept for the build, added up (`_Kept`)."""
        if self._reader_f is not pd.read_csv or len(paths) < 2:
            return self._reader_kwargs
        files_types, settled, plans = [], {}, {}
        kept = _Kept()
        for path in paths:
            # A pipe's copy is read in its place.
            local = self._copies.get(path, path)
            # A parquet file is read as parquet, a pipe once: by the read.
            if Path(local).suffix == ".parquet" or not is_regular_file(local):
                kept.stop()
                continue
            counted = []
            try:
                plans[path] = planned = planned_read(self._reader_f, self._reader_kwargs, local,
                                                      self._whole_bytes)
                plan = planned[1]
                found = None if plan is None else \
                    settled_file_types(self._reader_f, local, self._reader_kwargs, plan,
                                       pass_bytes(self._whole_bytes))
            except Exception:  # noqa: BLE001 - the read meets it and names the file
                kept.stop()
                continue
            if found is not None:
                # Its count is added to those of the files before it, as the
                # build adds them; the read does not count it again.
                counted.append((found[1].counted, counted_over_all_rows(found[1])))
                found[1].counted = None
                settled[path] = found
            if plan is not None:
                files_types.append(column_types(self._reader_f, local, self._reader_kwargs, plan,
                                                found, lambda *c, into=counted: into.append(c),
                                                pass_bytes(self._whole_bytes)) or [])
            if counted:
                kept.add(path, planned[0], *counted[0])
            else:
                kept.stop()
        kwargs = typed_together(self._reader_kwargs, files_types)
        if kwargs is not self._reader_kwargs:
            text = set(kwargs["dtype"]) - set(self._reader_kwargs.get("dtype") or {})
            settled = {path: read_as_text(found, text) for path, found in settled.items()}
        with self._lock:
            self._settled.update(settled)
            self._typed.update(settled)
            self._plans.update(plans)
            self._reader_kwargs = kwargs
            if not self._released:
                self._kept = kept
        return kwargs

    def files_about(self):
        """What `files_about` tells of the files of the read, and the largest
        file the read parses at once (None where it cannot tell, or another
        reader than pandas' `read_csv` reads them)."""
        about = files_about([self._copies.get(f, f) for f in self._files()],
                            self._reader_kwargs) \
            if self._reader_f is pd.read_csv else None
        if about is None:
            return None
        return about._replace(whole=WHOLE_FILE_BYTES if self._whole_bytes is None
                              else min(self._whole_bytes, WHOLE_FILE_BYTES))

    def read_plan(self, path):
        """What `planned_read` found of the file `path` when the files were
        typed together (once), for its read; None where it did not."""
        with self._lock:
            return self._plans.pop(path, None)

    def _type_pass(self, path, local):
        """(TextValues, labels counted over all rows) of the type pass of the
        local CSV file `local` (a copy of `path`), where its read makes one
        (a file read in blocks: see `settled_file_types`); the read of `path`
        takes the types found (`settled_types`) instead of making it again."""
        plan = csv_read_plan(self._reader_f, self._reader_kwargs, local, self._whole_bytes)
        settled = None if plan is None else \
            settled_file_types(self._reader_f, local, self._reader_kwargs, plan,
                               pass_bytes(self._whole_bytes))
        if settled is None:
            return None
        types = settled[1]
        found, types.counted = types.counted, None
        with self._lock:
            if not self._closed:
                self._settled[path] = settled
        return found, counted_over_all_rows(types)

    def settled_types(self, path):
        """What the type pass of the file `path` found while it was counted
        (once), for its read; None where it was not."""
        with self._lock:
            return self._settled.pop(path, None)

    def counted(self, path, counted, whole):
        """Keep `counted`, the `TextValues` of the file `path` that its
        reader counted, over all rows for the columns labelled in `whole`
        (None for all), until the build asks (`text_values`) or needs no
        count (`release`)."""
        with self._lock:
            if not self._released:
                self._counted[path] = (counted, whole)

    def release(self):
        """Hold no count any more: the build has asked, or does not ask."""
        with self._lock:
            self._released = True
            self._counted = {}
            self._kept = None

    def close(self):
        """Hold nothing more for the read: it has ended. The counts the
        build has not asked for yet are kept until it asks, or needs none
        (`release`): a file read ahead as one frame (a parquet file) ends its
        read before the build has taken that frame, and would otherwise be
        read again to count what its read counted."""
        with self._lock:
            self._closed = True
            self._settled = {}
            self._plans = {}

    def text_values(self, first, labels):
        """{label: ColumnValues} of the columns labelled in `labels` that are
        text in some file, over every file of the read. `first` is the first
        frame of the read: where its file cannot be read again (a pipe), the
        frame stands for it.

        The files are counted on several threads (pandas' parser splits
        lines without the GIL), each into a count of its own, added to the
        whole in the files' order, so that words are named in the order they
        stand: at most as many counts in hand as threads. A column the type
        passes of the first files counted starts from their sum, and only
        the files after them are counted for it."""
        wanted = set(labels)
        total = TextValues()
        source = first.attrs.get(SOURCE_ATTR)
        files = list(self._files())
        with self._lock:
            kept = self._kept
        # The leading files whose type passes counted each column, their
        # counts added in the files' order: the files after them are counted
        # here, into that sum, as they would be into an empty one.
        covered = {} if kept is None else kept.covered(files, wanted)
        if covered:
            total.update(kept.total, set(covered))
        first_counted = bool(covered) and files[0] == source
        # A caller's own reader is not called from several threads at once:
        # it may keep state of its own. pandas' reader is, on as many threads
        # as the text a read may parse at once holds the counts of
        # (`_COUNT_THREAD_BYTES` a column each): under a build's memory
        # limit, few.
        threads = max(1, len(os.sched_getaffinity(0))) if self._reader_f is pd.read_csv else 1
        if self._whole_bytes is not None:
            held = _COUNT_THREAD_BYTES * max(1, len(wanted))
            threads = max(1, min(threads, int(self._whole_bytes // held)))
        pending = collections.deque()

        def add(path, need, future):
            nonlocal first_counted
            counted = future.result()
            if counted is not None:
                total.update(counted, need)
                first_counted = first_counted or path == source

        with ThreadPoolExecutor(max_workers=threads,
                                thread_name_prefix="nimbrel-text-values") as pool:
            try:
                for at, path in enumerate(files):
                    need = {label for label in wanted if covered.get(label, 0) <= at}
                    if not need:
                        continue
                    with self._lock:
                        known = self._counted.get(path)
                    while len(pending) >= threads:
                        add(*pending.popleft())
                    if known is not None and (known[1] is None or need <= known[1]):
                        pending.append((path, need, _Done(known[0])))
                    elif threads == 1:
                        # On the caller's thread: what one file's count
                        # frees is free for the next one's and the build's
                        # (memory a thread frees stays with its allocator).
                        pending.append((path, need, _Done(self._count(path, need, known))))
                    else:
                        pending.append((path, need, pool.submit(self._count, path, need, known)))
                while pending:
                    add(*pending.popleft())
            finally:
                for _, _, future in pending:
                    future.cancel()
        if not first_counted:
            total.add(first, [label for label in labels if label in first.columns])
        return total.result()

    def _count(self, path, wanted, known=None):
        """The `TextValues` of the columns `wanted` of the file `path`, or
        None where the file cannot be read again. `known`: (the count its
        reader made, the labels it counted over all rows, None for all)."""
        if known is not None and (known[1] is None or wanted <= known[1]):
            return known[0]  # no need to read the file again
        with self._local_file(path) as local:
            if local is None or not is_regular_file(local):
                return None  # a pipe gives its rows once: to the read
            counted, rest, done = TextValues(), wanted, False
            # A parquet file is read as parquet whatever the reader: its
            # bytes are no CSV text, though a few small ones parse as some.
            if Path(local).suffix != ".parquet":
                try:
                    with self._lock:
                        typed = path in self._typed
                    # Typed with the other files, its count not kept: its
                    # text columns alone are read, where the options let.
                    done = known is None and typed and count_text_columns(
                        self._reader_f, local, self._reader_kwargs, wanted, counted,
                        self._whole_bytes)
                    if not done:
                        if known is None:
                            known = self._type_pass(path, local)
                        if known is not None:
                            # A type pass counts a column over its blocks of
                            # text: a column of numbers in some blocks is
                            # counted over all its rows below, as the text
                            # written.
                            counted.update(known[0], wanted & known[1])
                            rest = wanted - known[1]
                        done = not rest or count_text_columns(self._reader_f, local,
                                                              self._reader_kwargs, rest, counted,
                                                              self._whole_bytes)
                except Exception:  # noqa: BLE001 - the read as the build reads meets it and names it
                    done, counted, rest = False, TextValues(), wanted
        if not done:
            for frame in self._read_frames(path):
                if frame.columns.is_unique:
                    counted.add(frame, [label for label in frame.columns if label in rest])
        return counted


class _Kept:
    """The counts of the type passes of the first files of a read typed
    together, added in the files' order as the build adds the counts of
    the files (`TextValues.update`): `total`, and for each column the number
    of leading files it holds. A column's sum stops at the first file whose
    pass did not count it over all its rows, or stopped counting it at the
    cap (a count made in other frames could stop elsewhere); all stop at a
    file without a pass. Counts are added as they are made, so that no more
    is held than the build's own sum holds."""

    def __init__(self):
        self.total = TextValues()
        self.files = []     # (path, identity) of the files added
        self.stops = {}     # {label: the leading files whose counts it holds}
        self._open = True

    def stop(self):
        """No later file is added: the one at hand has no count."""
        self._open = False

    def add(self, path, identity, counted, whole):
        """Add `counted`, the pass's count of the next file `path`, for the
        columns labelled in `whole` (those it counted over all rows)."""
        if not self._open:
            return
        at = len(self.files)
        self.files.append((path, identity))
        labels = {label for label in whole if counted.whole(label) and
                  self.stops.get(label, 0) == at}
        self.total.update(counted, labels)
        for label in labels:
            self.stops[label] = at + 1

    def covered(self, files, wanted):
        """{label: leading files of `files` counted in `total`} of the
        columns of `wanted` whose sum holds them: files still the ones
        counted (the same, unchanged, in the same order)."""
        same = 0
        for (path, identity), now in zip(self.files, files):
            try:
                if path != now or file_identity(path) != identity:
                    break
            except OSError:
                break
            same += 1
        return {label: self.stops[label] for label in wanted
                if 0 < self.stops.get(label, 0) <= same}


class _Done:
    """A count at hand, taken as a finished count on a thread is."""

    def __init__(self, counted):
        self._counted = counted

    def result(self):
        return self._counted

    def cancel(self):
        return False


def _released():
    whole = WholeInput(list, None, None, None, None)
    whole.release()
    whole.close()
    return whole
