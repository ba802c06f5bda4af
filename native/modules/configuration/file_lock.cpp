// The lock that makes one update of a configuration file a single step for every
// process that updates it: without it, two writers each read the file, change
// their own parameter and replace it, and the later one undoes the earlier one.
#include "writing.hpp"

namespace nimbrel::configuration {

FileLock::FileLock(const Imports& d, py::handle target) : close_(d["os"].attr("close")) {
    const py::object os = d["os"];
    // The lock file stays once made: a writer waiting for the lock holds it open,
    // and a new file under the same name would let the next writer in beside it.
    // Owner-only, as the configuration file it guards.
    const py::object path = py::reinterpret_borrow<py::object>(target) + py::str(".lock");
    const py::object fd = os.attr("open")(path, os.attr("O_RDWR") | os.attr("O_CREAT"), 0600);
    try {
        // Made by a privileged writer, the lock file would otherwise shut the
        // configuration file's owner out of every later update.
        if (truthy(d["os_path"].attr("isfile")(target))) take_owner(fd, os.attr("stat")(target));
        // Waits with the GIL released; an interrupted wait is resumed.
        const py::object& fcntl = d["fcntl"];
        fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
    } catch (...) {
        try {
            close_(fd);
        } catch (py::error_already_set&) {
            // The first error is the one to report.
        }
        throw;
    }
    fd_ = fd;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    try {
        close_(fd_);
    } catch (py::error_already_set&) {
        // Nothing is left to undo: the descriptor is gone either way.
    }
}

}  // namespace nimbrel::configuration
