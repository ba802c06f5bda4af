"""Configuration files shared between processes and users: concurrent updates of
one file, and the owner and group a rewritten file keeps."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from nimbrel.configuration import NimbrelConfiguration

from .test_writing import read_back, update

# --- concurrent updates --------------------------------------------------------------

UPDATER = textwrap.dedent(
    """
    import sys
    from nimbrel.configuration import NimbrelConfiguration

    path, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    print("ready", flush=True)
    sys.stdin.readline()  # every writer starts when all are ready
    for i in range(count):
        NimbrelConfiguration._update_create_config_file_by_name(path, "shared", prefix + str(i), i)
    """
)


@pytest.mark.parametrize("second_path", ["same", "symbolic-link"])
def test_concurrent_updates_of_different_parameters_are_all_kept(tmp_path, second_path):
    path = tmp_path / "c"
    paths = [path, path]
    if second_path == "symbolic-link":
        (tmp_path / "link").symlink_to(path)
        paths[1] = tmp_path / "link"
    count = 60
    writers = [
        subprocess.Popen([sys.executable, "-c", UPDATER, str(p), prefix, str(count)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for p, prefix in zip(paths, ["a", "b"])
    ]
    for w in writers:
        assert w.stdout.readline() == "ready\n"
    for w in writers:
        w.stdin.write("go\n")
        w.stdin.close()
    # the timeout only keeps a deadlock from hanging the run
    assert [w.wait(timeout=300) for w in writers] == [0, 0]
    for w in writers:
        w.stdout.close()
    expected = [("shared", prefix + str(i), str(i)) for prefix in "ab" for i in range(count)]
    assert sorted(read_back(path)) == sorted(expected)


# --- owners ---------------------------------------------------------------------------

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving files to other users takes root")

# Identities without an account: the kernel needs none to own files or run a process.
USER, USER_GROUP = 4321, 4321
OTHER, OTHER_GROUP = 4322, 4322


def owner(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid


def write(writer, path):
    """Set region=eu in section aws of the file at `path` with one of the writers."""
    if writer == "save":
        NimbrelConfiguration(aws__region="eu").save_to_file(str(path))
    else:
        update(str(path), "aws", "region", "eu")


@as_root
@pytest.mark.parametrize("writer", ["save", "update"])
@pytest.mark.parametrize(
    "uid, gid",
    [(OTHER, OTHER_GROUP), (OTHER, 0), (0, OTHER_GROUP)],
    ids=["owner-and-group", "owner", "group"],
)
def test_a_privileged_writer_keeps_owner_and_group(tmp_path, writer, uid, gid):
    path = tmp_path / "c"
    path.write_text("[aws]\nregion=us\n")
    os.chown(path, uid, gid)
    os.chmod(path, 0o640)
    write(writer, path)
    assert read_back(path) == [("aws", "region", "eu")]
    assert owner(path) == (uid, gid)
    assert os.stat(path).st_mode & 0o777 == 0o640


@pytest.fixture
def user_folder():
    """A folder owned by USER outside the test's own (root-only) temporary tree."""
    folder = Path(tempfile.mkdtemp())
    os.chown(folder, USER, USER_GROUP)
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


def as_user(groups, func, *args):
    """func(*args) in a forked child running as USER with the given extra groups.
    The child needs no interpreter of its own, so the test does not depend on the
    interpreter being reachable by other users."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - runs in the child
        status = 1
        try:
            os.close(read)
            os.setgroups(groups)
            os.setgid(USER_GROUP)
            os.setuid(USER)
            func(*args)
            status = 0
        except BaseException as error:
            os.write(write, repr(error).encode())
        finally:
            os._exit(status)
    os.close(write)
    with os.fdopen(read) as pipe:
        message = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, message


@as_root
@pytest.mark.parametrize("writer", ["save", "update"])
@pytest.mark.parametrize(
    "file_owner, groups, expected",
    [
        # the process may give the file one of its own groups ...
        pytest.param((USER, OTHER_GROUP), [OTHER_GROUP], (USER, OTHER_GROUP), id="own-file-own-group"),
        pytest.param((OTHER, OTHER_GROUP), [OTHER_GROUP], (USER, OTHER_GROUP),
                     id="others-file-own-group"),
        # ... but no other: the file is written all the same
        pytest.param((USER, OTHER_GROUP), [], (USER, USER_GROUP), id="own-file-foreign-group"),
        pytest.param((OTHER, OTHER_GROUP), [], (USER, USER_GROUP), id="others-file-foreign-group"),
    ],
)
def test_an_unprivileged_writer_keeps_what_it_may(user_folder, writer, file_owner, groups, expected):
    path = user_folder / "c"
    path.write_text("[aws]\nregion=us\n")
    os.chown(path, *file_owner)
    os.chmod(path, 0o666)
    as_user(groups, write, writer, path)
    assert read_back(path) == [("aws", "region", "eu")]
    assert owner(path) == expected


@as_root
def test_after_a_privileged_update_the_owner_can_still_update(user_folder):
    path = user_folder / "c"
    path.write_text("[aws]\nregion=us\n")
    os.chown(path, USER, USER_GROUP)
    os.chmod(path, 0o600)
    update(str(path), "aws", "region", "eu")
    as_user([], update, str(path), "aws", "zone", "a")
    assert sorted(read_back(path)) == [("aws", "region", "eu"), ("aws", "zone", "a")]
    assert owner(path) == (USER, USER_GROUP)
