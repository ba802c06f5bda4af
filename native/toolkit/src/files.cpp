// Writing a whole file in one step.  Configuration files and stored data share
// it: a failed write must never leave a truncated file where a good one was.
#include "nimbrel/toolkit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nimbrel {

namespace {

bool same(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// A new, empty file with a name of its own in `dir`: (descriptor, path).  The name
// is random and the file is created exclusively, so no other writer's temporary
// file and no link planted under that name is ever opened.
std::pair<py::object, py::object> create_temp(const py::object& os, py::handle dir, int mode) {
    const py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    const py::object token_hex = import_attr("secrets", "token_hex");
    const py::object join = os.attr("path").attr("join");
    for (int attempt = 0;; ++attempt) {
        // The writer's process id in the name tells a file a killed writer
        // left behind from one a running writer is still filling.
        py::object temp = join(dir, py::str(".nimbrel-") + py::str(os.attr("getpid")()) + py::str("-") +
                                        token_hex(8) + py::str(".tmp"));
        try {
            return {os.attr("open")(temp, flags, mode), temp};
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
}

// The file-system error `e` again, naming `path` instead of the temporary file.
[[noreturn]] void rethrow_naming(py::error_already_set& e, py::handle path) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object value = e.value();
    py::object err = py::type::of(value)(value.attr("errno"), value.attr("strerror"), path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

// Write `data` into the existing file `target`, which is no regular file (a
// device, a pipe, a socket), as opening and writing it would.  Renaming a new
// regular file over it would take the device or pipe away from everyone who
// uses it ("/dev/null" named as an output, say).
// With `nofollow`, a link put there since the device was found is not opened.
void write_in_place(py::handle path, py::handle target, py::handle data, bool nofollow) {
    const char* mode = PyUnicode_Check(data.ptr()) ? "w" : "wb";
    py::object file;
    try {
        if (nofollow) {
            const py::object os = import("os");
            const py::object fd = os.attr("open")(
                target, os.attr("O_WRONLY") | os.attr("O_NOFOLLOW") | os.attr("O_CLOEXEC"));
            try {
                file = os.attr("fdopen")(fd, mode);
            } catch (py::error_already_set&) {
                os.attr("close")(fd);
                throw;
            }
        } else {
            file = import_attr("builtins", "open")(target, mode);
        }
    } catch (py::error_already_set& e) {
        rethrow_naming(e, path);
    }
    try {
        file.attr("write")(data);
        file.attr("flush")();
    } catch (py::error_already_set&) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
            // The write's own error is the one to report.
        }
        throw;
    }
    file.attr("close")();
}

// Remove what writers killed part way left in `dir`: a temporary file holds up
// to the whole payload and nothing else ever removes it.  The files of
// writers that still run are kept, and a directory that cannot be listed does
// not stop the write.
void remove_strays(py::handle dir) {
    try {
        import_attr("nimbrel.data.storage.atomic", "remove_whole_file_strays")(dir);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

void take_owner(py::handle file, py::handle model) {
    const py::object os = import("os");
    const py::object have = os.attr("stat")(file);
    const py::object uid = model.attr("st_uid");
    const py::object gid = model.attr("st_gid");
    const bool new_uid = !same(have.attr("st_uid"), uid);
    const bool new_gid = !same(have.attr("st_gid"), gid);
    if (!new_uid && !new_gid) return;
    const py::object chown = os.attr("chown");
    const py::object keep = py::int_(-1);
    try {
        chown(file, new_uid ? uid : keep, new_gid ? gid : keep);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_PermissionError)) throw;
        if (!new_uid || !new_gid) return;
        // Giving a file away takes privilege; giving it one of the process's own
        // groups does not.
        try {
            chown(file, keep, gid);
        } catch (py::error_already_set& e2) {
            if (!e2.matches(PyExc_PermissionError)) throw;
        }
    }
}

PendingFile write_pending(py::handle path, py::handle data, int new_file_mode, Links links) {
    const py::object os = import("os");
    const py::object os_path = os.attr("path");
    const py::object st = import("stat");
    const bool follow = links == Links::Follow;
    PendingFile pending;
    pending.path = py::reinterpret_borrow<py::object>(path);
    pending.target = os_path.attr(follow ? "realpath" : "abspath")(path);
    py::object existing = py::none();  // os.stat of the file being replaced
    py::object found = py::none();     // what is at the target, not followed further
    try {
        found = os.attr(follow ? "stat" : "lstat")(pending.target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (!found.is_none()) {
        const py::object mode = found.attr("st_mode");
        if (truthy(st.attr("S_ISREG")(mode))) {
            existing = found;
        } else if (!truthy(st.attr("S_ISDIR")(mode)) && !truthy(st.attr("S_ISLNK")(mode))) {
            // A device, pipe or socket is written where it is: nothing to commit.
            write_in_place(path, pending.target, data, !follow);
            return pending;
        }
        // A link not followed is replaced as a new file: neither the owner nor
        // the mode of whatever it points to passes to the file put there.
    }
    const py::object dir = os_path.attr("dirname")(pending.target);
    remove_strays(dir);
    py::object fd;
    try {
        std::tie(fd, pending.temp) = create_temp(os, dir, new_file_mode);
    } catch (py::error_already_set& e) {
        rethrow_naming(e, path);
    }
    try {
        py::object file;
        try {
            file = os.attr("fdopen")(fd, PyUnicode_Check(data.ptr()) ? "w" : "wb");
        } catch (py::error_already_set&) {
            os.attr("close")(fd);
            throw;
        }
        try {
            file.attr("write")(data);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        if (!existing.is_none()) {
            // A privileged writer (an administrator's shell, a service) must not
            // take a user's file over.  The owner first: changing it may clear
            // permission bits.
            take_owner(pending.temp, existing);
            os.attr("chmod")(pending.temp, import_attr("stat", "S_IMODE")(existing.attr("st_mode")));
        }
    } catch (py::error_already_set&) {
        discard_pending(pending);
        throw;
    }
    return pending;
}

void commit_pending(const PendingFile& pending) {
    if (!pending.temp) return;  // written in place
    const py::object os = import("os");
    try {
        os.attr("replace")(pending.temp, pending.target);
    } catch (py::error_already_set& e) {
        discard_pending(pending);
        rethrow_naming(e, pending.path);
    }
}

void discard_pending(const PendingFile& pending) noexcept {
    if (!pending.temp) return;
    // Called on the way out of a failure: that failure is the one to report,
    // so an error of the removal itself is dropped.
    try {
        import("os").attr("unlink")(pending.temp);
    } catch (...) {
    }
}

void replace_file(py::handle path, py::handle data, int new_file_mode, Links links) {
    commit_pending(write_pending(path, data, new_file_mode, links));
}

namespace {

// The errno of the OSError `e` is one of `codes`.
bool has_errno(py::error_already_set& e, std::initializer_list<int> codes) {
    if (!e.matches(PyExc_OSError)) return false;
    const py::object code = e.value().attr("errno");
    for (int c : codes) {
        if (same(code, py::int_(c))) return true;
    }
    return false;
}

// The OSError of `errno_code` with `message`, naming `path`.
[[noreturn]] void raise_os_error(py::handle type, int errno_code, const std::string& message,
                                 py::handle path) {
    py::object err = py::reinterpret_borrow<py::object>(type)(errno_code, message, path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

// The lock file at `path`, opened without following a link: (descriptor,
// whether this call created it).  Whoever may write the directory could
// otherwise plant a link there and have a writer (root, say) open, create or
// hand over the file it points to.
std::pair<py::object, bool> open_lock_file(const py::object& os, const py::object& path, int mode) {
    const auto flag = [&](const char* name) { return py::cast<long>(os.attr(name)); };
    const long nofollow = flag("O_NOFOLLOW");
    const py::object open = os.attr("open");
    for (int attempt = 0;; ++attempt) {
        bool denied = false;
        try {
            return {open(path, flag("O_RDWR") | flag("O_CREAT") | flag("O_EXCL") | nofollow, mode),
                    true};
        } catch (py::error_already_set& e) {
            // A directory this writer may not write still lets it lock a lock
            // file that is there already.
            denied = e.matches(PyExc_PermissionError);
            if (!e.matches(PyExc_FileExistsError) && !denied) throw;
        }
        try {
            try {
                return {open(path, flag("O_RDWR") | nofollow), false};
            } catch (py::error_already_set& e) {
                // Another user's lock file, which this one may not write: flock
                // takes a descriptor open for reading as well, and the files it
                // guards may still be this user's to replace.
                if (!e.matches(PyExc_PermissionError)) throw;
                return {open(path, flag("O_RDONLY") | nofollow), false};
            }
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError)) {
                // Neither there nor to be made here.
                if (denied) raise_os_error(PyExc_PermissionError, EACCES, std::strerror(EACCES), path);
                // Removed between the two opens: made anew on the next round.
                if (attempt < 100) continue;
            }
            if (has_errno(e, {ELOOP})) {
                raise_os_error(PyExc_OSError, ELOOP,
                               "The lock file is a symbolic link, which writers do not follow; "
                               "remove it",
                               path);
            }
            throw;
        }
    }
}

}  // namespace

FileLock::FileLock(py::handle target, int new_file_mode) {
    const py::object os = import("os");
    // The lock file stays once made: a writer waiting for the lock holds it open,
    // and a new file under the same name would let the next writer in beside it.
    const py::object path = py::reinterpret_borrow<py::object>(target) + py::str(".lock");
    const std::pair<py::object, bool> opened = open_lock_file(os, path, new_file_mode);
    const py::object fd = opened.first;
    const bool created = opened.second;
    const auto close_fd = [&] {
        try {
            os.attr("close")(fd);
        } catch (py::error_already_set&) {
            // The first error is the one to report.
        }
    };
    try {
        // Made by a privileged writer, the lock file would otherwise shut the
        // owner of the file it guards out of every later write.  A lock file
        // found there keeps its owner.
        if (created && truthy(os.attr("path").attr("isfile")(target))) {
            take_owner(fd, os.attr("stat")(target));
        }
        const py::object fcntl = import("fcntl");
        const py::object flock = fcntl.attr("flock");
        const py::object op = fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB");
        const py::object time = import("time");
        const double wait = py::cast<double>(import_attr("nimbrel.data.storage.atomic", "LOCK_WAIT_SECONDS"));
        const double deadline = py::cast<double>(time.attr("monotonic")()) + wait;
        double pause = 0.001;
        for (;;) {
            try {
                flock(fd, op);
                break;
            } catch (py::error_already_set& e) {
                if (has_errno(e, {ENOLCK, EOPNOTSUPP, ENOTSUP})) {
                    // A file system without locks (some network and FUSE
                    // mounts): writers go on without turns, as before locks
                    // were taken; each file still takes its place whole.
                    close_fd();
                    if (created) {
                        try {
                            os.attr("unlink")(path);
                        } catch (py::error_already_set&) {
                            // Only an empty file is left behind.
                        }
                    }
                    return;
                }
                if (!e.matches(PyExc_BlockingIOError)) rethrow_naming(e, path);
            }
            const double left = deadline - py::cast<double>(time.attr("monotonic")());
            if (left <= 0) {
                raise_os_error(PyExc_TimeoutError, ETIMEDOUT,
                               "Waited more than " + str(py::str("{:g}").format(wait)) +
                                   " seconds for the lock file, which another writer holds; if "
                                   "no other writer is running, a stuck process holds it",
                               path);
            }
            // Waits with the GIL released.
            time.attr("sleep")(std::min(pause, left));
            pause = std::min(pause * 2, 0.05);
        }
    } catch (...) {
        close_fd();
        throw;
    }
    fd_ = fd;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (!fd_) return;
    try {
        import("os").attr("close")(fd_);
    } catch (py::error_already_set&) {
        // Nothing is left to undo: the descriptor is gone either way.
    }
}

}  // namespace nimbrel
