// Saving and loading: the data file is copied whole into the save directory and
// back into a new working directory, always through the storage manager, so the
// save directory may be local or in a cloud store.
#include "hdf5.hpp"

#include <cerrno>

namespace nimbrel::hdf5 {

namespace {

const char* const kNoSpace =
    "Loading of a saved coreset requires existance of sufficient free disk space for copying the "
    "saved content in the `working_directory` folder.";

// Returns the SHA-256 of the copy written, for the schema to record; None when
// nothing was copied.
py::object save(const Imports& d, py::handle self, py::handle save_dir) {
    py::object storage = self.attr("storage_manager");
    py::object db_file = d["pathlib"].attr("Path")(self.attr("db_file"));
    py::object dest = storage.attr("joinpath")(save_dir, db_file.attr("name"));
    // Saving into the directory that holds the file copies nothing: the file
    // stays the manager's working file, which later writes change.  Compared
    // as Python text: a path may hold surrogate escapes of bytes that are not
    // UTF-8 (a legal directory name), which have no UTF-8 form.
    const bool copied = !compare(dest, py::str(db_file), Py_EQ);
    if (copied) storage.attr("local_to_storage")(self.attr("db_file"), dest);
    self.attr("_db_file_bk") = storage.attr("name")(dest);
    if (!copied) return py::none();
    // The local file holds the bytes just copied, and is read without a
    // download when the save directory is in a cloud store.
    return self.attr("_file_digest")(self.attr("db_file"));
}

py::object get_params(const Imports& d, py::handle self, py::handle results) {
    py::object bk = self.attr("_db_file_bk");
    if (truthy(bk)) results["db_file"] = bk;
    py::object seq = self.attr("data_params").attr("seq_column");
    if (!truthy(seq)) return py::none();
    py::object granularity = seq.attr("__getitem__")("granularity");
    if (!PyCallable_Check(granularity.ptr())) return py::none();
    py::object internal = self.attr("data_params_internal");
    py::object serialized = internal.attr("seq_granularity_serialized_");
    // Refused here when a load would refuse it: a save is only reported once
    // it can be loaded back.
    if (!truthy(serialized)) serialized = d["check_restorable"](granularity);
    results["data_params"]["seq_column"]["granularity"] = serialized;
    results["data_params_internal"]["seq_granularity_"] = serialized;
    results["data_params_internal"]["seq_granularity_serialized_"] = serialized;
    return py::none();
}

bool is_out_of_space(py::error_already_set& e) {
    py::object err = e.value().attr("errno");
    if (err.is_none()) return false;
    const int code = err.cast<int>();
    return code == ENOSPC || code == EDQUOT;
}

py::object load(const Imports& d, const Args& a) {
    py::object cls = a["cls"];
    py::object schema = a["schema"];
    if (py::isinstance<py::dict>(schema)) schema = cls.attr("schema_cls")(**schema);
    py::object storage = d["StorageManager"]();
    py::object working_directory = a["working_directory"];
    if (working_directory.is_none()) {
        working_directory = d["get_working_directory"]();
    }
    // The saved file is looked up by its name inside the load directory only: a
    // saved path must not make a load copy some other file.
    py::object name = storage.attr("name")(py::str(schema.attr("db_file")));
    py::object source = storage.attr("joinpath")(py::str(a["load_dir"]), name);
    if (!truthy(storage.attr("exists")(source))) {
        raise(PyExc_FileNotFoundError, format("The saved data file {} doesn't exist.", source));
    }
    cls.attr("_check_saved_data_file")(source, a["load_dir"]);
    py::object dest = storage.attr("joinpath")(py::str(working_directory), name);
    const bool copied = !compare(dest, source, Py_EQ);
    if (copied) {
        // A file left in the working directory by an earlier load is older than
        // the save: the copy replaces it.
        py::object local = d["pathlib"].attr("Path")(dest);
        if (truthy(local.attr("exists")())) local.attr("unlink")();
        try {
            storage.attr("storage_to_local")(source, dest);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) || !is_out_of_space(e)) throw;
            raise_in_except(e, PyExc_ValueError, kNoSpace);
        }
    }
    // HDF5 reading a damaged file can crash the process: the copy is checked
    // before anything opens it.
    cls.attr("_verify_saved_file")(dest, schema.attr("db_file_sha256"), source, "discard"_a = copied);
    try {
        if (schema.attr("db_file_sha256").is_none()) {
            // A save that records no digest (an older one, or one edited by
            // hand) says nothing of its file: it is read whole apart from this
            // process first, so that a damaged file is refused instead of
            // crashing it.
            d["check_readable"](dest, source);
        }
        // A digest says the file is the one saved, not that the store wrote
        // it: whoever made it can record its digest too.  An attribute of
        // another type than the store writes (a pickled object) would only
        // fail later, inside the reads of the tree's data.
        d["check_attributes"](dest, source);
    } catch (py::error_already_set&) {
        if (copied) d["pathlib"].attr("Path")(dest).attr("unlink")("missing_ok"_a = true);
        throw;
    }
    // The digest describes the saved file, not the working copy that the new
    // manager goes on to change.
    schema.attr("db_file_sha256") = py::none();
    schema.attr("db_file") = py::str(dest);
    return cls(schema, "working_directory"_a = working_directory);
}

}  // namespace

void add_persistence(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.method(Signature("_get_params").arg("self").arg("results"),
             [d](const Args& a) { return get_params(*d, a["self"], a["results"]); },
             "Name the saved copy of the file and store the sequence granularity by reference.")
        .method(Signature("_save").arg("self").arg("save_dir"),
                [d](const Args& a) { return save(*d, a["self"], a["save_dir"]); },
                "Copy the data file into `save_dir` (local or cloud storage); return the copy's "
                "SHA-256, or None when the file is in `save_dir` already.")
        .classmethod(Signature("_load").arg("cls").arg("schema", "DMSchemaHDF5").arg("working_directory").arg("load_dir"),
                     [d](const Args& a) { return load(*d, a); },
                     "A manager over a copy, in `working_directory`, of the data file saved in "
                     "`load_dir`; a copy whose SHA-256 is not the recorded one is refused.");
}

}  // namespace nimbrel::hdf5
