"""Appends to an HDF5 working store from a child process that a test kills or
starves of disk space: a small server, started once (imports take a second),
forks one appender per command so that a test can run a hundred of them.

Command lines on stdin: "<first node> <acknowledgement file> <file size limit
or -> <count or ->". The server answers each with the appender's pid. An
appender writes node after node, from the first, and after each append that
returned writes "<node>" to the acknowledgement file; an append that raises
ends it with "failed <node> <error type> <digest before> <digest after>"."""

import hashlib
import os
import resource
import signal
import sys
from pathlib import Path

import numpy as np

from nimbrel.data import DataParams, Dataset
from nimbrel.data.hdf5 import DataManagerHDF5

ROWS = 40


def node_rows(node):
    """The rows of node `node`: index values of its own, values from them."""
    ind = node * 1000 + np.arange(ROWS)
    X = np.column_stack([ind * 0.5, np.sin(ind), np.full(ROWS, float(node))])
    y = (ind % 3).astype(float)
    return ind, X, y


def open_manager(db_file):
    """A manager over the store `db_file`, with the columns every node has."""
    m = DataManagerHDF5(working_directory=Path(db_file).parent,
                        data_params=DataParams(target={"name": "t"}))
    m.db_file = str(db_file)
    m.init_from_dataset(*node_rows(0))
    return m


def append(m, node):
    ind, X, y = node_rows(node)
    m.save_selected_samples(Dataset(ind=ind, X=X, y=y), None, node_id=node)


def _digest(path):
    try:
        return hashlib.sha256(Path(path).read_bytes()).hexdigest()
    except FileNotFoundError:
        return "none"


def _appender(m, first, acks, limit, count):
    if limit != "-":
        # Writes past the limit fail as on a full disk (EFBIG instead of ENOSPC).
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), resource.RLIM_INFINITY))
    with open(acks, "a") as out:
        node = first
        while count == "-" or node < first + int(count):
            before = _digest(m.db_file) if limit != "-" else "-"
            try:
                append(m, node)
            except Exception as e:
                out.write(f"failed {node} {type(e).__name__} {before} {_digest(m.db_file)}\n")
                out.flush()
                return
            out.write(f"{node}\n")
            out.flush()
            node += 1


def serve(db_file):
    # Appenders are reaped by the system; a test waits for their pid to go.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    m = open_manager(db_file)
    for line in sys.stdin:
        first, acks, limit, count = line.split()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                _appender(m, int(first), acks, limit, count)
            except BaseException:
                code = 1
            finally:
                os._exit(code)
        print(pid, flush=True)


if __name__ == "__main__":
    serve(sys.argv[1])
