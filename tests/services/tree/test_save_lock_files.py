"""The lock files through which writers of one file take turns (estimator
saves, configuration updates): a file system without locks still takes the
write, a lock another writer keeps ends the wait in an error naming the lock
file, and a lock file is never opened through a link nor given away unless
the writer made it."""

import errno
import fcntl
import os
import subprocess
import sys
import textwrap

import pytest

from nimbrel.configuration import NimbrelConfiguration, _parse_file
from nimbrel.data.storage import atomic

from ._tree_services import frame, lg

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving files to other users takes root")

# An identity without an account: the kernel needs none to own files.
USER = 12345


@pytest.fixture(scope="module")
def service():
    built = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True)
    built.build_from_df(frame(2_000, seed=2), verbose=0)
    return built


class Estimator:
    """save_estimator: the lock guards the preprocessing file."""

    guarded = "est_preprocessing.json"

    def __init__(self, service):
        self.service = service

    def write(self, folder):
        self.saved = self.service.save_estimator(folder / "est.json")

    def check(self, folder):
        estimator, prep = lg().load_estimator(folder / "est.json", folder / self.guarded)
        assert (estimator.to_dict(), prep) == (self.saved[0].to_dict(), self.saved[1])

    def files(self):
        return ["est.json", self.guarded]


class Configuration:
    """A configuration update: the lock guards the configuration file."""

    guarded = "c.ini"

    def __init__(self, service):
        pass

    def write(self, folder):
        NimbrelConfiguration._update_create_config_file_by_name(
            str(folder / self.guarded), "aws", "region", "eu")

    def check(self, folder):
        records = _parse_file(str(folder / self.guarded))
        assert [(r["section"], r["name"], r["value"]) for r in records] == [("aws", "region", "eu")]

    def files(self):
        return [self.guarded]


WRITERS = [Estimator, Configuration]


@pytest.fixture
def folder(tmp_path):
    """A folder of its own (the test's folder holds its home and working directory)."""
    made = tmp_path / "w"
    made.mkdir()
    return made


def names(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("code", [errno.ENOLCK, errno.EOPNOTSUPP])
@pytest.mark.parametrize("writer", WRITERS)
def test_without_locks_the_file_system_still_takes_the_write(service, folder, monkeypatch,
                                                              writer, code):
    # Some network and FUSE mounts have no flock.
    def no_locks(fd, op):
        raise OSError(code, os.strerror(code))

    monkeypatch.setattr(fcntl, "flock", no_locks)
    writer = writer(service)
    writer.write(folder)
    writer.check(folder)
    # No lock file is left where no lock could be taken.
    assert names(folder) == sorted(writer.files())


# Takes the lock on argv[1] (creating the file) and keeps it until stdin
# closes, or for a minute at most.
HOLDER = textwrap.dedent(
    """
    import fcntl, os, select, sys
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("held", flush=True)
    select.select([sys.stdin], [], [], 60)
    """
)


@pytest.mark.parametrize("writer", WRITERS)
def test_a_lock_kept_elsewhere_ends_the_wait_in_an_error_naming_it(service, folder, monkeypatch,
                                                                   writer):
    writer = writer(service)
    lock = folder / (writer.guarded + ".lock")
    monkeypatch.setattr(atomic, "LOCK_WAIT_SECONDS", 0.5)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(TimeoutError, match="Waited more than 0.5 seconds for the lock file") as e:
            writer.write(folder)
        assert e.value.filename == str(lock)
        # Nothing of the write is left, beside the lock file.
        assert names(folder) == [lock.name]
    finally:
        holder.stdin.close()
        holder.wait(60)
        holder.stdout.close()
    # Once the holder is gone the write goes through.
    writer.write(folder)
    writer.check(folder)


@pytest.mark.parametrize("pointing_to", ["file", "nothing"])
@pytest.mark.parametrize("writer", WRITERS)
def test_a_link_at_the_lock_path_is_not_followed(service, tmp_path, writer, pointing_to):
    # Whoever may write the folder could plant the link; a privileged writer
    # following it would create, or hand to the guarded file's owner, the
    # file it points to.
    writer = writer(service)
    folder, elsewhere = tmp_path / "folder", tmp_path / "elsewhere"
    folder.mkdir()
    elsewhere.mkdir()
    writer.write(folder)
    if os.geteuid() == 0:
        os.chown(folder / writer.guarded, USER, USER)
    before = {name: (folder / name).read_bytes() for name in writer.files()}
    victim = elsewhere / "victim"
    if pointing_to == "file":
        victim.write_text("keep")
    lock = folder / (writer.guarded + ".lock")
    lock.unlink()
    lock.symlink_to(victim)

    with pytest.raises(OSError, match="The lock file is a symbolic link") as e:
        writer.write(folder)
    assert e.value.filename == str(lock)
    assert {name: (folder / name).read_bytes() for name in writer.files()} == before
    if pointing_to == "file":
        assert victim.read_text() == "keep"
        assert (os.stat(victim).st_uid, os.stat(victim).st_gid) == (os.geteuid(), os.getegid())
    else:
        assert not victim.exists()


@as_root
@pytest.mark.parametrize("writer", WRITERS)
def test_a_lock_file_keeps_its_owner_unless_the_writer_made_it(service, tmp_path, writer):
    writer = writer(service)
    made, found = tmp_path / "made", tmp_path / "found"
    for folder in (made, found):
        folder.mkdir()
        writer.write(folder)
        os.chown(folder / writer.guarded, USER, USER)
    os.unlink(made / (writer.guarded + ".lock"))
    os.chown(found / (writer.guarded + ".lock"), 0, 0)
    for folder in (made, found):
        writer.write(folder)
        writer.check(folder)
    # One this writer made goes to the guarded file's owner, who may then
    # take turns through it too; one it found stays whose it was.
    assert os.stat(made / (writer.guarded + ".lock")).st_uid == USER
    assert os.stat(found / (writer.guarded + ".lock")).st_uid == 0
