// Writing a configuration file in one step.  Configuration files hold
// credentials, so a new one is readable by its owner only, and a failed write
// never leaves a truncated file behind.
#include "configuration.hpp"

namespace nimbrel::configuration {

void replace_file(const Deps& d, py::handle path, const py::str& text) {
    py::object os = d.os;
    // Through a symbolic link the file it points to is replaced, as writing would.
    py::object target = d.os_path.attr("realpath")(path);
    py::object mode = py::none();  // an existing file keeps its permission bits
    if (truthy(d.os_path.attr("isfile")(target))) {
        mode = import_attr("stat", "S_IMODE")(os.attr("stat")(target).attr("st_mode"));
    }
    // mkstemp creates the file with mode 0600 whatever the umask.
    py::tuple made = d.tempfile.attr("mkstemp")("prefix"_a = ".nimbrel-", "suffix"_a = ".tmp",
                                                "dir"_a = d.os_path.attr("dirname")(target));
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
        if (!mode.is_none()) os.attr("chmod")(temp, mode);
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
