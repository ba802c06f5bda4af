// Writing node samples: the node mapping and index rows first, then the node's
// properties, arrays and array-valued columns, then its original rows.  A write
// that fails after the index rows were written takes them out again, so that
// readers never reach a node whose arrays are missing or stale.
#include "hdf5.hpp"

#include <algorithm>
#include <cmath>

namespace nimbrel::hdf5 {

namespace {

const char* const kArrayCreation =
    "An exception was raised during HDF5 Array's creation, indicating either a problem in the "
    "low-level HDF5 library or an error at the Input/Output level, such as running out of disk "
    "space.";

py::list index_columns(py::handle self) {
    return py::list(py::make_tuple(stored_index_col(self), "table_idx", "idx"));
}

}  // namespace

void put_table(py::handle store, py::handle path, py::handle frame, py::handle data_columns,
               py::handle min_itemsize) {
    // pandas writes nothing for a frame without rows and would keep the old table.
    if (py::len(frame) == 0) {
        if (py::cast<bool>(store.attr("__contains__")(path))) store.attr("remove")(path);
        return;
    }
    if (min_itemsize.is_none()) {
        store.attr("put")(path, frame, "format"_a = "table", "data_columns"_a = data_columns, "index"_a = false,
                          "track_times"_a = true);
    } else {
        store.attr("put")(path, frame, "format"_a = "table", "data_columns"_a = data_columns,
                          "min_itemsize"_a = min_itemsize, "index"_a = false, "track_times"_a = true);
    }
}

namespace {

// A "/" inside a name would nest groups in the file instead of naming one node.
// A name becomes one member of an HDF5 group: "/" would place it in another
// group, "." and ".." name the group itself or its parent, and HDF5 ends a name
// at a NUL, so each would write somewhere other than the named member.
void refuse_slash(const std::string& what, const std::string& name) {
    if (name.find('/') != std::string::npos) {
        raise(PyExc_ValueError, what + " " + nimbrel::repr(py::str(name)) + " must not contain '/'");
    }
    if (name == "." || name == "..") {
        raise(PyExc_ValueError, what + " " + nimbrel::repr(py::str(name)) + " must not be '.' or '..'");
    }
    if (name.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, what + " " + nimbrel::repr(py::str(name)) + " must not contain NUL");
    }
}

// The nodes every node write reaches (the index tables, the array groups) are
// kept open for as long as the store is: PyTables keeps only the nodes last
// used open, and the arrays a batch creates pushed these out, so that each
// write opened the tables again, reading their descriptions and attributes
// anew.  Lookups still go by path, so a node removed or replaced meanwhile is
// found as it now is.

// The nodes kept open with the store `s`, by path.  Read from the store's own
// attributes: a missing attribute of a pandas store is looked up as a key of
// its file.
py::dict held_nodes(py::handle s) {
    constexpr const char* kHeld = "_nimbrel_open_nodes";
    py::object own = s.attr("__dict__");
    py::object held = own.attr("get")(kHeld);
    if (held.is_none()) {
        held = py::dict();
        own[kHeld] = held;
    }
    return py::reinterpret_borrow<py::dict>(held);
}

void keep_open(py::handle s, py::handle node) { held_nodes(s)[node.attr("_v_pathname")] = node; }

// The node at the absolute `path` of the store `s`, or None.  A node kept
// open is still the one at its path (PyTables closes a node it removes, and
// renames change the path a node gives).
py::object node_or_none(py::handle s, const std::string& path) {
    py::dict held = held_nodes(s);
    py::str key(path);
    if (held.contains(key)) {
        py::object node = held[key];
        if (truthy(node.attr("_v_isopen")) && text(node.attr("_v_pathname")) == path) return node;
    }
    py::object file = s.attr("_handle");
    if (!truthy(file.attr("__contains__")(path))) return py::none();
    py::object node = file.attr("get_node")(path);
    keep_open(s, node);
    return node;
}

// The PyTables child group `name` of `group`, created when missing; kept open
// with the store `s`.
py::object require_group(py::handle s, py::handle group, const char* name) {
    std::string path = text(group.attr("_v_pathname"));
    if (path != "/") path += "/";
    py::object child = node_or_none(s, path + name);
    if (!child.is_none()) return child;
    child = s.attr("_handle").attr("create_group")(group, name);
    keep_open(s, child);
    return child;
}

void remove_member(py::handle file, py::handle group, const std::string& name) {
    if (py::cast<bool>(group.attr("__contains__")(name))) file.attr("remove_node")(group, name);
}

// One array-valued cell as the 32-bit integers the file keeps, without None or
// NaN entries.  The caller's cell is left as it was.
py::object normalise_cell(const Imports& d, py::handle cell) {
    py::object np = d["np"];
    py::object arr = py::isinstance(cell, np.attr("ndarray"))
                         ? py::reinterpret_borrow<py::object>(cell)
                         : np.attr("array")(cell);
    py::object dtype = arr.attr("dtype");
    py::object int32 = np.attr("int32");
    if (compare(dtype, np.attr("float64"), Py_EQ)) {
        py::object keep = np.attr("logical_not")(np.attr("isnan")(arr));
        return arr.attr("__getitem__")(keep).attr("astype")(int32);
    }
    if (compare(dtype, py::str("O"), Py_EQ)) {
        py::list kept;
        for (py::handle v : arr) {
            if (v.is_none()) continue;
            if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr()))) continue;
            kept.append(v);
        }
        return np.attr("array")(kept, "dtype"_a = int32);
    }
    if (!compare(dtype, int32, Py_EQ)) return arr.attr("astype")(int32);
    return arr;
}

py::object rows_under_mask(py::handle np, py::handle field, py::handle mask) {
    if (field.is_none()) return py::none();
    return np.attr("asarray")(field).attr("__getitem__")(mask);
}

// Rows to append, column by column as numpy arrays: the values of the
// table's "index" column and of each named data column.
struct Rows {
    py::object index;
    py::dict columns;
};

// The rows of `frame` as pandas would append them: its index and its columns,
// each as to_numpy() gives it.
Rows rows_of(py::handle frame) {
    Rows r;
    r.index = frame.attr("index").attr("to_numpy")();
    for (py::handle name : frame.attr("columns")) {
        r.columns[name] = frame.attr("__getitem__")(name).attr("to_numpy")();
    }
    return r;
}

// Appends `rows` to the pandas table at `path` of the open store `s` straight
// through PyTables, as the rows pandas would append: the index in the table's
// "index" column, each column in the data column of its name, text as UTF-8
// bytes.  Pandas re-reads and re-validates the table's description and
// attributes on every append, which cost more than the rows themselves.
// Returns false, having written nothing, where pandas must append instead: no
// table yet, or a column whose values the table does not take exactly as they
// are (another type, text wider than its column).
bool append_rows(const Imports& d, py::handle s, py::handle path, const Rows& r) {
    py::object np = d["np"];
    py::object table = node_or_none(s, text(path) + "/table");
    if (table.is_none()) return false;
    py::object dtype = table.attr("dtype");
    py::object names = dtype.attr("names");
    if (names.is_none() || py::len(names) != py::len(r.columns) + 1) return false;
    const py::ssize_t n = py::len(r.index);
    py::object rows = np.attr("empty")(n, "dtype"_a = dtype);
    for (py::handle name : names) {
        py::object field = dtype.attr("__getitem__")(name);
        py::object values;
        if (text(name) == "index") {
            values = r.index;
        } else if (r.columns.contains(name)) {
            values = r.columns[name];
        } else {
            return false;
        }
        const std::string kind = text(values.attr("dtype").attr("kind"));
        if (text(field.attr("kind")) == "S") {
            if (kind == "O" &&
                text(d["pd"].attr("api").attr("types").attr("infer_dtype")(values, "skipna"_a = false)) != "string") {
                return false;
            }
            if (kind != "U" && kind != "O") return false;
            values = np.attr("char").attr("encode")(values.attr("astype")("str"), "utf-8");
            if (compare(values.attr("dtype").attr("itemsize"), field.attr("itemsize"), Py_GT)) return false;
        } else if (!compare(values.attr("dtype"), field, Py_EQ)) {
            return false;
        }
        rows.attr("__setitem__")(name, values);
    }
    table.attr("append")(rows);
    return true;
}

// Whether pandas keeps an array of this dtype in a frame column as it is, so
// that the array stands for the column's to_numpy(): native-order integers
// and 32- or 64-bit floats.  Others (text, times, ...) pandas may convert.
bool kept_as_is(py::handle arr) {
    py::object dtype = arr.attr("dtype");
    if (!truthy(dtype.attr("isnative"))) return false;
    const std::string kind = text(dtype.attr("kind"));
    const py::ssize_t size = dtype.attr("itemsize").cast<py::ssize_t>();
    return kind == "i" || kind == "u" || (kind == "f" && (size == 4 || size == 8));
}

// Appends index rows to the main index table.  A text index column keeps the
// width of its first write in the file, so rows with longer values are written
// by rewriting the table wide enough for them.
void append_index_rows(const Imports& d, py::handle self, py::handle store, py::handle path,
                       py::handle frame, const Rows& rows) {
    if (append_rows(d, store, path, rows)) return;
    py::object col = stored_index_col(self);
    py::object values = frame.attr("__getitem__")(col);
    // Text is an object column, or pandas' own string type (pandas 3 makes
    // one of text it is given as objects).
    const bool is_text = compare(values.attr("dtype"), py::str("O"), Py_EQ) ||
                         py::isinstance(values.attr("dtype"), d["pd"].attr("StringDtype"));
    if (is_text && py::cast<bool>(store.attr("__contains__")(path))) {
        py::object table = store.attr("get_storer")(path).attr("table");
        const py::ssize_t width =
            table.attr("coldescrs").attr("__getitem__")(col).attr("itemsize").cast<py::ssize_t>();
        py::ssize_t longest = 0;
        for (py::handle v : values) {
            longest = std::max<py::ssize_t>(longest, py::len(py::str(v).attr("encode")("utf-8")));
        }
        if (longest > width) {
            py::object whole = d["pd"].attr("concat")(
                py::make_tuple(store.attr("__getitem__")(path), frame), "ignore_index"_a = true);
            store.attr("put")(path, whole, "format"_a = "table", "data_columns"_a = index_columns(self),
                              "index"_a = false, "track_times"_a = true);
            return;
        }
    }
    store.attr("append")(path, frame, "data_columns"_a = index_columns(self), "append"_a = true,
                         "index"_a = false);
}

// What a node's index write left for the caches: the node's number and its
// index rows, and whether the caches may simply take them in.
struct IndexWrite {
    py::object number;
    py::object frame;
    bool extends_caches = false;
};

// Writes a node's mapping row and index rows through the open store `s`.  The
// mapping is the cached one when the caches are loaded: they always hold what
// the file holds (a change of the file that does not bring them up to date
// drops them, and so does a file another process replaced), and reading the
// mapping table back on every write cost more than the write itself.
IndexWrite write_index_rows(const Imports& d, py::handle self, py::handle s, py::handle table_name,
                            py::handle indices, bool is_buffer) {
    py::object pd = d["pd"];
    py::object mapping_path = self.attr("table_mapping_path");
    py::object main_path = self.attr("indices_table_path");
    py::dict mapping;
    py::object cached = self.attr("mapping_cache");
    if (!cached.is_none()) {
        mapping = py::reinterpret_borrow<py::dict>(cached);
    } else if (py::cast<bool>(s.attr("__contains__")(mapping_path))) {
        py::object m = s.attr("__getitem__")(mapping_path);
        mapping = py::dict(d["zip"](m.attr("__getitem__")("table_name"), m.attr("__getitem__")("table_idx")));
    }
    IndexWrite w;
    const bool is_new = !mapping.contains(table_name);
    if (is_new) {
        long long largest = 0;
        for (auto item : mapping) largest = std::max(largest, item.second.cast<long long>());
        w.number = py::int_(largest + 1);
        py::object np = d["np"];
        // The row as the frame below holds it, without making the frame
        // where the table takes the row as it is.
        Rows r;
        r.index = np.attr("arange")(1);
        py::object name_column = np.attr("empty")(1, "dtype"_a = "O");
        name_column.attr("__setitem__")(0, table_name);
        r.columns["table_name"] = name_column;
        r.columns["table_idx"] = np.attr("array")(py::make_tuple(w.number), "dtype"_a = np.attr("int64"));
        if (!append_rows(d, s, mapping_path, r)) {
            py::dict row;
            row["table_name"] = py::make_tuple(table_name);
            row["table_idx"] = py::make_tuple(w.number);
            // No PyTables index on the data columns: nothing queries them by
            // value, and keeping an index up to date made every append, and
            // every later opening of the table, several times slower.
            s.attr("append")(mapping_path, pd.attr("DataFrame")(row),
                             "data_columns"_a = py::make_tuple("table_name", "table_idx"), "append"_a = true,
                             "min_itemsize"_a = 100, "index"_a = false);
        }
    } else {
        w.number = mapping[table_name];
        // Writing a stored node again replaces its rows: its old index rows
        // would point into arrays that now hold the new write.
        if (!is_buffer && py::cast<bool>(s.attr("__contains__")(main_path))) {
            py::object table = s.attr("__getitem__")(main_path);
            py::object same = table.attr("__getitem__")("table_idx").attr("__eq__")(w.number);
            if (py::cast<bool>(same.attr("any")())) {
                put_table(s, main_path, table.attr("__getitem__")(same.attr("__invert__")()), index_columns(self));
            }
        }
    }
    py::object np = d["np"];
    const py::ssize_t n = py::len(indices);
    py::dict cols;
    cols[stored_index_col(self)] = indices;
    cols["table_idx"] = np.attr("full")(n, w.number, "dtype"_a = np.attr("int64"));
    cols["idx"] = np.attr("arange")(n);
    w.frame = pd.attr("DataFrame")(cols);
    if (is_buffer) {
        w.frame.attr("to_hdf")(s, "key"_a = self.attr("indices_buffer_table_path"),
                               "data_columns"_a = index_columns(self), "append"_a = false);
    } else {
        // The frame's columns are the arrays it was made of where pandas
        // keeps those as they are; reading them back out of the frame cost
        // more than the append.
        Rows rows;
        if (py::isinstance(indices, np.attr("ndarray")) && kept_as_is(indices)) {
            rows.index = cols["idx"];
            rows.columns = cols;
        } else {
            rows = rows_of(w.frame);
        }
        append_index_rows(d, self, s, main_path, w.frame, rows);
    }
    // A new node appended to the main table extends the cached index as a
    // reload would read it: the main table's rows first, the buffer's after
    // them (so with a buffer table in the file the caches are reloaded).
    w.extends_caches = is_new && !is_buffer &&
                       !py::cast<bool>(s.attr("__contains__")(self.attr("indices_buffer_table_path")));
    return w;
}

// Brings the caches up to date with a node written whole, or drops them.
void after_index_write(py::handle self, py::handle table_name, const IndexWrite& w) {
    if (!w.extends_caches) {
        self.attr("_clear_cache")();
        return;
    }
    py::object mapping = self.attr("mapping_cache");
    if (!mapping.is_none()) mapping.attr("__setitem__")(table_name, w.number);
    extend_index_cache(self, w.frame);
}

py::object update_indices_mapping(const Imports& d, py::handle self, py::handle table_name,
                                  py::handle indices, bool is_buffer) {
    IndexWrite w;
    try {
        with_handle([&] { return self.attr("_get_connection_pd")("a"); }, [&](py::handle s) -> py::object {
            w = write_index_rows(d, self, s, table_name, indices, is_buffer);
            return py::none();
        });
    } catch (...) {
        self.attr("_clear_cache")();
        throw;
    }
    after_index_write(self, table_name, w);
    return py::none();
}

// Pandas warns that object columns are stored pickled in the fixed format; the
// layout of those frames is fixed, so the warning says nothing to our users.
template <class F>
void without_performance_warning(const Imports& d, F&& body) {
    ignoring_warnings(d, d["pd"].attr("errors").attr("PerformanceWarning"), body);
}

// Writes a node's properties and arrays through the open store `s` (pandas
// for the properties, its PyTables file for the arrays: one opening of the
// file for the whole node).
void write_node(const Imports& d, py::handle self, py::handle s, const std::string& name,
                py::handle indices, py::handle X, py::handle y, py::handle props) {
    const std::string root = text(self.attr("table_root_path"));
    if (!props.is_none()) {
        py::object properties = self.attr("schema").attr("data_params").attr("properties");
        py::object columns = py::none();
        if (!properties.is_none()) {
            py::list names;
            for (py::handle p : properties) names.append(p.attr("name"));
            columns = names;
        }
        py::object frame = d["pd"].attr("DataFrame")(props, "columns"_a = columns);
        without_performance_warning(d, [&] { s.attr("put")("props/" + name, frame, "track_times"_a = true); });
    }
    const std::vector<py::ssize_t> af = array_features(self);
    py::object f = s.attr("_handle");
    py::object group = node_or_none(s, root);
    if (group.is_none()) group = f.attr("get_node")(root);  // raises the missing group's error
    py::object idx = require_group(s, group, "idx");
    remove_member(f, idx, name);
    // PyTables keeps no object arrays: text index values go in as fixed-width text.
    py::object values = d["np"].attr("asarray")(indices);
    if (compare(values.attr("dtype"), py::str("O"), Py_EQ)) values = values.attr("astype")("str");
    f.attr("create_array")(idx, name, text_to_file(d, values));

    py::object xg = require_group(s, group, "X");
    remove_member(f, xg, name);
    py::object stored = py::reinterpret_borrow<py::object>(X);
    if (!af.empty()) {
        const py::ssize_t width = py::cast<py::ssize_t>(stored.attr("shape")[py::int_(1)]);
        py::list keep;
        for (py::ssize_t p = 0; p < width; ++p) {
            if (std::find(af.begin(), af.end(), p) == af.end()) keep.append(p);
        }
        stored = stored.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep))
                     .attr("astype")(d["np"].attr("float64"));
    }
    try {
        f.attr("create_array")(xg, name, stored);
    } catch (py::error_already_set& e) {
        if (!e.matches(d["HDF5ExtError"])) throw;
        raise_in_except(e, PyExc_ValueError, kArrayCreation);
    }
    if (!y.is_none()) {
        py::object converted = text_to_file(d, y.attr("astype")(target_dtype(self)));
        py::object yg = require_group(s, group, "y");
        remove_member(f, yg, name);
        f.attr("create_array")(yg, name, converted);
    }
}

// Writes a node's array-valued feature columns with h5py, which keeps the
// variable-length arrays; the caller has closed every PyTables handle on the
// file (two HDF5 libraries must not write one file at the same time).
void write_array_columns(const Imports& d, py::handle self, const std::string& name, py::handle X) {
    const std::vector<py::ssize_t> af = array_features(self);
    if (af.empty()) return;
    py::object np = d["np"];
    const std::string root = text(self.attr("table_root_path"));
    py::list cols = features_cols(self);
    with_handle([&] { return self.attr("_get_connection_h5")("a"); }, [&](py::handle h) -> py::object {
        py::object arrays = h.attr("__getitem__")(root).attr("require_group")("Array");
        const py::ssize_t n = py::len(X);
        py::object vlen = d["h5py"].attr("vlen_dtype")(np.attr("dtype")(np.attr("int32")));
        for (py::ssize_t p = 0; p < static_cast<py::ssize_t>(py::len(cols)); ++p) {
            if (std::find(af.begin(), af.end(), p) == af.end()) continue;
            const std::string col = text(cols[p]);
            refuse_slash("Array-valued feature column", col);
            py::object cg = arrays.attr("require_group")(col);
            py::object column = np.attr("empty")(n, "dtype"_a = py::str("O"));
            for (py::ssize_t r = 0; r < n; ++r) {
                py::object cell = X.attr("__getitem__")(py::make_tuple(r, p));
                column.attr("__setitem__")(r, normalise_cell(d, cell));
            }
            if (py::cast<bool>(cg.attr("__contains__")(name))) cg.attr("__delitem__")(name);
            cg.attr("create_dataset")(name, "shape"_a = py::make_tuple(n), "data"_a = column,
                                      "dtype"_a = vlen);
        }
        return py::none();
    });
}

// Takes out the index rows a failed write put in.
void roll_back_index_rows(py::handle self, const std::string& name, bool is_buffer) {
    if (is_buffer) {
        with_handle([&] { return self.attr("_get_connection_pd")("a"); }, [&](py::handle s) -> py::object {
            py::object path = self.attr("indices_buffer_table_path");
            if (py::cast<bool>(s.attr("__contains__")(path))) s.attr("remove")(path);
            return py::none();
        });
        self.attr("_clear_cache")();
    } else {
        self.attr("_remove_index")(name);
    }
}

}  // namespace

py::object as_rows(const Imports& d, py::handle value, const char* name, int ndim, py::ssize_t n) {
    py::object arr = d["np"].attr("asarray")(value);
    const int got = arr.attr("ndim").cast<int>();
    if (got != ndim) {
        raise(PyExc_ValueError, std::string(name) + " must be " + (ndim == 1 ? "one" : "two") +
                                    "-dimensional, got an array of shape " + str(arr.attr("shape")));
    }
    const py::ssize_t rows = arr.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    if (n >= 0 && rows != n) {
        raise(PyExc_ValueError, std::string(name) + " has " + std::to_string(rows) + " rows, expected " +
                                    std::to_string(n));
    }
    return arr;
}

namespace {

py::object add(const Imports& d, const Args& a) {
    py::object self = a["self"];
    // Every part of a node is written from the same rows: refuse mismatches before
    // anything reaches the file.
    py::object indices = as_rows(d, a["indices"], "indices", 1, -1);
    const py::ssize_t n = py::len(indices);
    py::object X = as_rows(d, a["X"], "X", 2, n);
    py::object y = a.is_none("y") ? py::object(py::none()) : as_rows(d, a["y"], "y", 1, n);
    py::object props = a.is_none("props") ? py::object(py::none()) : as_rows(d, a["props"], "props", 2, n);
    py::object name = table_name_by_node_id(a["node_id"]);
    if (!truthy(name)) name = a["table_name"];
    if (!truthy(name)) name = py::str("table_") + d["uuid"].attr("uuid4")().attr("hex");
    const std::string node = text(name);
    refuse_slash("Node table name", node);
    // PyTables writes a member whose name ends in "." but never finds it again
    // (its group lists no such member): the node's rows would be lost.
    if (!node.empty() && node.back() == '.') {
        raise(PyExc_ValueError, "Node table name " + nimbrel::repr(py::str(node)) + " must not end with '.'");
    }
    const bool is_buffer = a.truthy("is_buffer");
    py::str pyname(node);
    // PyTables warns of names that are no Python identifiers ("table_1.5"); we
    // address nodes by path only, never as attributes.
    py::object natural = d["pt"].attr("NaturalNameWarning");
    // The index rows, properties and arrays go through one opening of the
    // file; the array-valued columns (h5py) follow once it is closed.
    IndexWrite w;
    bool indexed = false;
    // Within a change, nodes without array-valued columns (which h5py writes,
    // on a file no other handle has open) share the change's open store.
    const bool shared = !py::getattr(self, "_write_target", py::none()).is_none() && array_features(self).empty();
    try {
        ignoring_warnings(d, natural, [&] {
            if (shared) {
                with_safe_unpickling([&]() -> py::object {
                    py::object s = shared_store(self);
                    w = write_index_rows(d, self, s, pyname, indices, is_buffer);
                    indexed = true;
                    write_node(d, self, s, node, indices, X, y, props);
                    return py::none();
                });
                return;
            }
            with_handle([&] { return self.attr("_get_connection_pd")("a"); }, [&](py::handle s) -> py::object {
                w = write_index_rows(d, self, s, pyname, indices, is_buffer);
                indexed = true;
                write_node(d, self, s, node, indices, X, y, props);
                return py::none();
            });
            write_array_columns(d, self, node, X);
        });
    } catch (py::error_already_set& e) {
        if (shared) release_shared_store(self, true);
        self.attr("_clear_cache")();
        if (indexed) {
            try {
                roll_back_index_rows(self, node, is_buffer);
            } catch (py::error_already_set&) {
                // The write's own error is the one to report.
            }
        }
        throw;
    }
    after_index_write(self, pyname, w);
    // The transaction checks, before it keeps the change, that the node is
    // in the file with all its rows.
    if (!py::getattr(self, "_write_target", py::none()).is_none()) {
        self.attr("_written_nodes").attr("append")(py::make_tuple(pyname, n));
    }
    return pyname;
}

py::object save_selected_samples(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object np = d["np"];
    py::object ds = d["Dataset"](*py::tuple(a["dataset"]));
    // The rows of every field are selected together: they must be as many as the indices.
    py::object ind = as_rows(d, ds.attr("ind"), "ind", 1, -1);
    const py::ssize_t n = py::len(ind);
    py::list checked;
    py::list names = py::list(ds.attr("_fields"));
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(names)); ++i) {
        py::object f = ds[py::int_(i)];
        if (f.is_none() || i == 0) {
            checked.append(i == 0 ? ind : f);
            continue;
        }
        py::object arr = d["np"].attr("asarray")(f);
        if (arr.attr("ndim").cast<int>() == 0 || py::len(arr) != n) {
            raise(PyExc_ValueError, "Dataset field " + text(names[i]) + " must hold one row per index (" +
                                        std::to_string(n) + "), got shape " + str(arr.attr("shape")));
        }
        checked.append(arr);
    }
    ds = d["Dataset"](*checked);
    if (!a.is_none("indices")) {
        py::object mask = np.attr("isin")(ds.attr("ind"), a["indices"]);
        py::list fields;
        for (py::handle f : ds) fields.append(rows_under_mask(np, f, mask));
        ds = d["Dataset"](*fields);
    }
    // The base keeps the target exact: codes for a mixed-type target, and a
    // switch to codes when these values do not fit the type stored so far.
    if (!ds.attr("y").is_none()) {
        ds = ds.attr("_replace")("y"_a = self.attr("_target_to_store")(ds.attr("y")));
    }
    if (py::len(ds.attr("ind")) == 0) {
        // No row selected: the store still gets its (empty) table group, so
        // that reads and saves meet a file holding no rows, not a missing one.
        with_handle([&] { return self.attr("_get_connection")("a"); }, [&](py::handle f) -> py::object {
            const std::string root = text(self.attr("table_root_path"));
            if (!truthy(f.attr("__contains__")(root))) {
                const std::size_t cut = root.rfind('/');
                f.attr("create_group")(cut == 0 ? std::string("/") : root.substr(0, cut), root.substr(cut + 1),
                                       "createparents"_a = true);
            }
            return py::none();
        });
        return py::none();
    }
    py::object name = self.attr("_add")(ds.attr("ind"), ds.attr("X"), ds.attr("y"), ds.attr("props"),
                                        "node_id"_a = a["node_id"], "is_buffer"_a = a["is_buffer"]);
    if (truthy(self.attr("schema").attr("save_orig"))) {
        self.attr("_add_orig")(py::make_tuple(ds.attr("orig"), ds.attr("orig_target")), ds.attr("ind"),
                               name);
    }
    return py::none();
}

py::object add_orig(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object datasets = a["datasets"];
    py::object stacked = self.attr("_np_column_stack")(datasets[py::int_(0)], datasets[py::int_(1)]);
    const std::string key = text(self.attr("orig_table_root_path")) + "/" + text(a["table_name"]);
    with_handle([&] { return self.attr("_get_connection_pd")("a"); }, [&](py::handle s) -> py::object {
        py::object frame = self.attr("orig_to_df")(stacked);
        frame.attr("__setitem__")(self.attr("schema").attr("data_schema").attr("index_col"), a["indices"]);
        // Values the file's reader would refuse to unpickle (pd.NA, times with a
        // zone) are written in forms it reads as they are.
        frame = d["storable_orig"](frame);
        without_performance_warning(d, [&] {
            ignoring_warnings(d, d["pt"].attr("NaturalNameWarning"),
                              [&] { frame.attr("to_hdf")(s, "key"_a = key, "append"_a = false); });
        });
        return py::none();
    });
    return py::none();
}

}  // namespace

void add_writers(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.method(Signature("_save_selected_samples")
                 .arg("self")
                 .arg("dataset", "Dataset")
                 .arg("indices", "Optional[np.ndarray]")
                 .arg("async_mode", py::bool_(false))
                 .arg("node_id", py::none())
                 .arg("is_buffer", py::bool_(false), "bool"),
             [d](const Args& a) { return in_transaction(a["self"], [&] { return save_selected_samples(*d, a); }); },
             "Store the rows of `dataset` whose index is in `indices` (all rows for None) as "
             "the node `node_id`.")
        .method(Signature("_save_batch").arg("self").arg("items", "list"),
                [](const Args& a) {
                    py::object self = a["self"];
                    // A node of the batch may have switched the target to codes
                    // (recoding the stored rows); a failed batch leaves the file
                    // as it was, so the target must be kept as before as well.
                    py::object dpi = self.attr("data_params_internal");
                    py::object target = self.attr("data_params").attr("target");
                    py::object mixed = dpi.attr("y_mixed_types");
                    py::object categories = imports()["copy"].attr("deepcopy")(dpi.attr("y_categories_"));
                    py::object dtype = target.is_none() ? py::object(py::none()) : py::object(target.attr("dtype"));
                    try {
                        // Each node's save is a change within this one: the file
                        // is copied, checked and replaced once for the whole
                        // batch, and a failed node leaves every node unwritten.
                        return in_transaction(self, [&]() -> py::object {
                            for (py::handle item : a["items"]) {
                                py::tuple t = py::reinterpret_borrow<py::tuple>(item);
                                self.attr("_save_selected_samples")(t[0], t[1], "node_id"_a = t[2],
                                                                    "is_buffer"_a = t[3]);
                            }
                            return py::none();
                        });
                    } catch (py::error_already_set&) {
                        dpi.attr("y_mixed_types") = mixed;
                        dpi.attr("y_categories_") = categories;
                        if (!target.is_none()) target.attr("dtype") = dtype;
                        throw;
                    }
                },
                "Store (dataset, indices, node_id, is_buffer) items as one change of the file.")
        .method(Signature("_add_orig").arg("self").arg("datasets").arg("indices").arg("table_name"),
                [d](const Args& a) { return in_transaction(a["self"], [&] { return add_orig(*d, a); }); },
                "Store the original rows of a node.")
        .method(Signature("_add")
                    .arg("self")
                    .arg("indices")
                    .arg("X")
                    .arg("y")
                    .arg("props", py::none())
                    .arg("table_name", py::none())
                    .arg("node_id", py::none())
                    .arg("is_buffer", py::bool_(false), "bool"),
                [d](const Args& a) { return in_transaction(a["self"], [&] { return add(*d, a); }); },
                "Write a node's index rows, properties and arrays; return its node table name.")
        .method(Signature("add").arg("self").arg("table_name").arg("data", "pd.DataFrame"),
                [](const Args& a) -> py::object {
                    py::object self = a["self"];
                    py::object ds = self.attr("df_to_dataset")(a["data"]);
                    self.attr("_add")(ds.attr("ind"), ds.attr("X"), ds.attr("y"), ds.attr("props"),
                                      "table_name"_a = a["table_name"]);
                    return py::none();
                },
                "Store a frame as a node under `table_name`.")
        .method(Signature("_update_indices_mapping").arg("self").arg("table_name").arg("indices").arg("is_buffer"),
                [d](const Args& a) {
                    return in_transaction(a["self"], [&] {
                        return update_indices_mapping(*d, a["self"], a["table_name"], a["indices"],
                                                      a.truthy("is_buffer"));
                    });
                });
}

}  // namespace nimbrel::hdf5
