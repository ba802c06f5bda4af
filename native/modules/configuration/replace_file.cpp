// Writing a configuration file in one step.  Configuration files hold
// credentials, so a new one is readable by its owner only, a replaced one keeps
// its owner, group and permission bits, and a failed write never leaves a
// truncated file behind.
#include "writing.hpp"

namespace nimbrel::configuration {

void take_owner(const Imports& d, py::handle file, py::handle model) {
    const py::object have = d["os"].attr("stat")(file);
    const py::object uid = model.attr("st_uid");
    const py::object gid = model.attr("st_gid");
    const bool new_uid = !equal(have.attr("st_uid"), uid);
    const bool new_gid = !equal(have.attr("st_gid"), gid);
    if (!new_uid && !new_gid) return;
    const py::object chown = d["os"].attr("chown");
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

void replace_file(const Imports& d, py::handle path, const py::str& text) {
    py::object os = d["os"];
    // Through a symbolic link the file it points to is replaced, as writing would.
    py::object target = d["os_path"].attr("realpath")(path);
    py::object existing = py::none();  // os.stat of the file being replaced
    if (truthy(d["os_path"].attr("isfile")(target))) existing = os.attr("stat")(target);
    // mkstemp creates the file with mode 0600 whatever the umask.
    py::tuple made = d["tempfile"].attr("mkstemp")("prefix"_a = ".nimbrel-", "suffix"_a = ".tmp",
                                                "dir"_a = d["os_path"].attr("dirname")(target));
    py::object fd = made[0];
    py::object temp = made[1];
    try {
        py::object file;
        try {
            file = os.attr("fdopen")(fd, "w");
        } catch (py::error_already_set&) {
            os.attr("close")(fd);
            throw;
        }
        try {
            file.attr("write")(text);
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
            take_owner(d, temp, existing);
            os.attr("chmod")(temp, import_attr("stat", "S_IMODE")(existing.attr("st_mode")));
        }
        os.attr("replace")(temp, target);
    } catch (py::error_already_set&) {
        try {
            os.attr("unlink")(temp);
        } catch (py::error_already_set&) {
            // The write's own error is the one to report.
        }
        throw;
    }
}

}  // namespace nimbrel::configuration
