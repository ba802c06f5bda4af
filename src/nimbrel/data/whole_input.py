"""What the text columns of every file of one read hold.

A build learns its columns from the first frame a read of files gives, and
judges their encoding by what each text column holds over the whole input
(see `TextValues`): an id or a stray word may stand in any file. A file's
reader counts its own file where it reads all of it before its first frame
(see `read_csv_frames`); the other files of a directory or a list are read
later, one after the other. So every frame of a read carries, under
`WHOLE_INPUT_ATTR`, the `WholeInput` of the read, which counts the columns
asked for over every file when the build asks, before it builds anything:
the first file by the count its reader made, where it made one, the others
by a read of those columns alone (see `count_text_columns`), or, where the
reader or its options do not allow that, by reading them as the build will.
"""

import threading

from nimbrel._data_checks import SOURCE_ATTR
from nimbrel.data.csv_plan import count_text_columns, is_regular_file
from nimbrel.data.text_values import TextValues

__all__ = ["WHOLE_INPUT_ATTR", "WholeInput"]

# The frame attribute that carries the `WholeInput` of the read that gave it.
WHOLE_INPUT_ATTR = "nimbrel_whole_input"


class WholeInput:
    """The files of one read and how to count their text columns.

    `files()`: the paths of the files the read reads, in its order;
    `local_file(path)`: a context manager giving a local file of the same
    bytes (one that is no regular file, a pipe, is not read twice);
    `read_frames(path)`: the frames of the file, read as the read reads them;
    `key`: what tells the read, so that two reads of the same input (their
    frames' attributes) compare equal.
    """

    def __init__(self, files, local_file, read_frames, reader_f, reader_kwargs, key=None):
        self._key = key
        self._files = files
        self._local_file = local_file
        self._read_frames = read_frames
        self._reader_f = reader_f
        self._reader_kwargs = reader_kwargs
        # {path: TextValues} of the first file read, its reader's count.
        self._counted = {}
        self._released = False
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

    def counted(self, path, counted):
        """Keep `counted`, the `TextValues` of the whole file `path` that its
        reader counted, until the build asks (`text_values`) or needs no
        count (`release`)."""
        with self._lock:
            if not self._released:
                self._counted[path] = counted

    def release(self):
        """Hold no count any more: the build has asked, or does not ask."""
        with self._lock:
            self._released = True
            self._counted = {}

    def text_values(self, first, labels):
        """{label: ColumnValues} of the columns labelled in `labels` that are
        text in some file, over every file of the read. `first` is the first
        frame of the read: where its file cannot be read again (a pipe), the
        frame stands for it."""
        wanted = set(labels)
        total = TextValues()
        source = first.attrs.get(SOURCE_ATTR)
        first_counted = False
        for path in self._files():
            with self._lock:
                known = self._counted.get(path)
            if known is not None:
                total.update(known, wanted)
            elif not self._count(path, wanted, total):
                continue
            first_counted = first_counted or path == source
        if not first_counted:
            total.add(first, [label for label in labels if label in first.columns])
        return total.result()

    def _count(self, path, wanted, total):
        """Count the columns `wanted` of the file `path` into `total`; False
        where the file cannot be read again."""
        counted = TextValues()
        with self._local_file(path) as local:
            if local is None or not is_regular_file(local):
                return False  # a pipe gives its rows once: to the read
            try:
                done = count_text_columns(self._reader_f, local, self._reader_kwargs, wanted,
                                          counted)
            except Exception:  # noqa: BLE001 - the read as the build reads meets it and names it
                done, counted = False, TextValues()
        if not done:
            for frame in self._read_frames(path):
                if frame.columns.is_unique:
                    counted.add(frame, [label for label in frame.columns if label in wanted])
        total.update(counted)
        return True


def _released():
    whole = WholeInput(list, None, None, None, None)
    whole.release()
    return whole
