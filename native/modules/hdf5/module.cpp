// nimbrel.data.hdf5: DataManagerHDF5 keeps the sampled rows of a coreset tree
// in one local HDF5 file, written and read through PyTables (per-node arrays),
// pandas' HDFStore (tables and frames) and h5py (variable-length arrays).
#include "hdf5.hpp"

namespace nimbrel::hdf5 {

py::object table_name_by_node_id(py::handle node_id) {
    if (truthy(node_id)) return py::str("table_") + py::str(node_id);
    return py::reinterpret_borrow<py::object>(node_id);
}

namespace {
// Not owning: the module's methods hold the imports for as long as they can
// be called.
const Imports* module_imports = nullptr;
}  // namespace

const Imports& imports() { return *module_imports; }

namespace {

const char* const kClassDoc =
    "Data manager using HDF5 file format for storing data.\n\n"
    "The file is written and read with three libraries side by side:\n"
    "    - PyTables for the per-node arrays (idx, X, y);\n"
    "    - pandas' HDFStore for the node mapping, the index tables, the removed\n"
    "      list, node properties and original rows;\n"
    "    - h5py for the variable-length array-valued feature columns.\n\n"
    "Structure:\n"
    "    /{T}/table_mapping      node table name -> node number\n"
    "    /{T}/indices            index value, node number, row position\n"
    "    /{T}/indices_buffer     the same, for the buffer node\n"
    "    /{T}/removed            removed index values\n"
    "    /{T}/idx|X|y/{N}        per-node arrays\n"
    "    /{T}/Array/{C}/{N}      array-valued feature column C of node N\n"
    "    /props/{N}              node properties\n"
    "    /{O}/{N}                original rows of node N\n";

void start(py::module_& m) {
    ModuleStart start(m);
    start.from("importlib.util", {"find_spec"})
        .import("pathlib")
        .import("uuid")
        .import("warnings")
        // Before h5py and PyTables: it starts them as the stores need them.
        .import("nimbrel.data._hdf5_libraries", "hdf5_libraries")
        .import("h5py")
        .import("numpy", "np")
        .import("pandas", "pd")
        .import("tables", "pt")
        .from("tables.exceptions", {"HDF5ExtError", "NoSuchNodeError"})
        .from("nimbrel.data.common", {"DMSchemaHDF5", "SeqIndexField", "Dataset", "concat_arrays"})
        .from("nimbrel.data.manager", {"DataManagerBase", "storable_orig"})
        .import("nimbrel.data.helpers", "helpers")
        .from("nimbrel.data.storage.storage_manager", {"StorageManager"})
        .from("nimbrel.data.utils", {"serialize_function", "check_restorable"})
        .import("os")
        .import("copy")
        .import("shutil")
        .from("pathlib", {"Path"})
        .import("nimbrel.data.storage.atomic", "atomic")
        .from("nimbrel.utils", {"user_warning"})
        .from("nimbrel.data.hdf5_check", {"check_store", "check_readable", "check_attributes",
                                           "locked_here_only"});
    start.keep("module", m)
        .keep("get_working_directory", import_attr("nimbrel.data.utils", "get_working_directory"))
        .keep("sorted", import_attr("builtins", "sorted"))
        .on_use("polars", "polars")
        .keep("zip", import_attr("builtins", "zip"));
    const ImportsPtr d = start.imports();
    module_imports = d.get();

    def(m, Signature("_get_table_name_by_node_id").arg("node_id"),
        [](const Args& a) { return table_name_by_node_id(a["node_id"]); },
        "The node table name of a node id: \"table_\" + the id as text, or a falsy id unchanged.");
    m.attr("SLICE_SIZE") = 150;
    m.attr("SLICE_THRESHOLD") = 0.2;
    m.attr("POLARS_MIN_ROWS") = 1000000;

    ClassBuilder b(m, "DataManagerHDF5", py::make_tuple(m.attr("DataManagerBase")));
    b.doc(kClassDoc)
        .attr("schema_cls", m.attr("DMSchemaHDF5"))
        .attr("default_index_column_cls", m.attr("SeqIndexField"))
        .attr("TABLE_BUFFER", py::str(kTableBuffer))
        // PyTables encodes a path's text with replacement: the surrogate
        // escapes of a name that is not UTF-8 would name another file.
        .attr("utf8_only_file", py::str("an HDF5 file"));
    const Context c{d, b.ref()};
    add_state(b, c);
    add_writers(b, c);
    add_index(b, c);
    add_removal(b, c);
    add_readers(b, c, m);
    add_replace(b, c);
    add_persistence(b, c);
    b.build();
    start.done();
}

}  // namespace

}  // namespace nimbrel::hdf5

PYBIND11_MODULE(hdf5, m) { nimbrel::hdf5::start(m); }
