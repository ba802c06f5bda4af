// Every change to the working file is a transaction on a copy.
//
// HDF5 updates a file in place, over many writes: a process killed part way,
// a full disk or a failed write leaves a file whose earlier rows may no longer
// read back.  So a change never touches the file itself: the file is copied
// beside itself (".<name>.nimbrel-<pid>-<hex>.tmp"), the change is written
// into the copy, and the copy is synced and renamed over the file only once
// every write of the change succeeded.  The file is therefore always the state
// before or after a whole change; a failed change leaves it byte for byte as
// it was, and a reader (another thread, another process) never meets a
// half-written file nor holds a lock that makes a change fail.  A copy left by
// a killed writer is removed, with a warning naming the lost change, the next
// time the file is opened.  All of this runs under the process's store lock
// (with_safe_unpickling), which also serialises reads and writes of threads.
// PyTables ignores the errors HDF5 reports when it flushes and closes a file,
// so the copy is read back (nimbrel.data.hdf5_check) before it replaces the
// file: a change the disk did not take whole fails instead of counting as made.
#include "hdf5.hpp"

namespace nimbrel::hdf5 {

namespace {

py::object atomic() { return imports()["atomic"]; }

void discard(py::handle self, py::handle temp) {
    self.attr("_write_target") = py::none();
    // Caches may hold what the abandoned copy held.
    self.attr("_clear_cache")();
    try {
        py::object path = imports()["Path"](temp);
        path.attr("unlink")("missing_ok"_a = true);
    } catch (py::error_already_set&) {
        // The change's own error is the one to report.
    }
}

// What tells one version of the file from another: every change replaces the
// file with a new one, so another writer's change gives the name a new inode.
py::object file_identity(py::handle db_file) {
    py::object st = db_file.attr("stat")();
    return py::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"), st.attr("st_mtime_ns"));
}

}  // namespace

py::object shared_store(py::handle self) {
    py::object store = py::getattr(self, "_shared_store", py::none());
    if (!store.is_none()) return store;
    store = self.attr("_get_connection_pd")("a");
    self.attr("_shared_store") = store;
    return store;
}

void release_shared_store(py::handle self, bool quietly) {
    py::object store = py::getattr(self, "_shared_store", py::none());
    if (store.is_none()) return;
    self.attr("_shared_store") = py::none();
    try {
        store.attr("flush")();
    } catch (py::error_already_set&) {
        try {
            store.attr("close")();
        } catch (py::error_already_set&) {
            // The flush's error is the one that tells what went wrong.
        }
        if (quietly) return;
        throw;
    }
    try {
        store.attr("close")();
    } catch (py::error_already_set&) {
        if (!quietly) throw;
    }
}

py::object store_path(py::handle self) {
    py::object target = py::getattr(self, "_write_target", py::none());
    return target.is_none() ? py::object(self.attr("db_file")) : target;
}

void notice_interrupted_writes(py::handle self) {
    if (truthy(py::getattr(self, "_strays_checked", py::bool_(false)))) return;
    py::object db_file = self.attr("db_file");
    if (!truthy(db_file)) return;
    self.attr("_strays_checked") = py::bool_(true);
    py::object path = imports()["Path"](db_file);
    const std::string name = text(path.attr("name"));
    py::object found = atomic().attr("remove_strays")(path.attr("parent"), "kinds"_a = py::make_tuple("tmp"));
    for (py::handle entry : found) {
        if (text(entry[py::int_(3)]) != name) continue;
        imports()["user_warning"](
            "A change to the data file " + text(db_file) + " was interrupted (process " +
            text(entry[py::int_(1)]) +
            " ended before finishing it): that change is lost; every row stored before it is "
            "intact.");
    }
}

py::object in_transaction(py::handle self, const std::function<py::object()>& body) {
    return with_safe_unpickling([&]() -> py::object {
        // A change made within a change (a node's rows within a sample's save)
        // is part of the outer one.
        if (!py::getattr(self, "_write_target", py::none()).is_none()) return body();
        notice_interrupted_writes(self);
        py::object db_file = imports()["Path"](self.attr("db_file"));
        db_file.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        // Writes take the node mapping from the caches; they must not outlive
        // a change that another manager or process made to the file.
        const bool exists = truthy(db_file.attr("exists")());
        py::object identity = exists ? file_identity(db_file) : py::object(py::none());
        if (!compare(identity, py::getattr(self, "_file_identity", py::none()), Py_EQ)) {
            self.attr("_clear_cache")();
        }
        py::object temp = atomic().attr("temp_path")(db_file);
        py::object result;
        try {
            if (exists) {
                py::object shutil = imports()["shutil"];
                shutil.attr("copyfile")(db_file, temp);
                shutil.attr("copymode")(db_file, temp);
                // A copy cut short by a full disk is not always reported.
                if (!compare(temp.attr("stat")().attr("st_size"), db_file.attr("stat")().attr("st_size"), Py_EQ)) {
                    raise(PyExc_OSError, "The data file " + text(db_file) +
                                             " could not be copied for a change: the disk may be full");
                }
            }
            self.attr("_written_nodes") = py::list();
            self.attr("_write_target") = py::str(temp);
            result = body();
            release_shared_store(self, false);
            self.attr("_write_target") = py::none();
            if (truthy(temp.attr("exists")())) {
                // PyTables drops the errors HDF5 reports at flush and close:
                // the copy is read back before it may replace the file.
                imports()["check_store"](
                    temp, self.attr("table_root_path"), self.attr("_written_nodes"));
                py::object os = imports()["os"];
                py::object fd = os.attr("open")(temp, os.attr("O_RDWR"));
                try {
                    os.attr("fsync")(fd);
                } catch (...) {
                    os.attr("close")(fd);
                    throw;
                }
                os.attr("close")(fd);
                os.attr("replace")(temp, db_file);
                atomic().attr("fsync_dir")(db_file.attr("parent"));
            }
            self.attr("_file_identity") =
                truthy(db_file.attr("exists")()) ? file_identity(db_file) : py::object(py::none());
        } catch (...) {
            release_shared_store(self, true);
            discard(self, temp);
            throw;
        }
        return result;
    });
}

}  // namespace nimbrel::hdf5
