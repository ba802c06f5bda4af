// nimbrel.data.sql: data managers that keep the sampled rows of a coreset tree
// in SQL tables. DataManagerSql reads over any connection pandas' read_sql
// accepts; DataManagerSqlite adds SQLite connections (a file or an in-memory
// database), table writes through pandas and a background writer for appends.
//
// Every identifier that reaches statement text is quoted, and every value is
// bound as a parameter. The one exception is the filter of `_read_data`: it is
// SQL text by design and must come from trusted code, never from data.
#include "nimbrel/toolkit.hpp"

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::sql {

namespace {

struct Context {
    ImportsPtr d;
    ClassRef cls;
};

// A name as a double-quoted SQL identifier. Text (or an int, as pandas names
// positional columns) is accepted; a name SQLite cannot hold (empty, with a NUL
// character, not encodable as UTF-8) is refused rather than mangled.
std::string quote_ident(py::handle name, const char* what) {
    py::object text;
    if (py::isinstance<py::str>(name)) {
        text = py::reinterpret_borrow<py::object>(name);
    } else if (PyLong_Check(name.ptr()) && !PyBool_Check(name.ptr())) {
        text = py::str(name);
    } else {
        raise(PyExc_TypeError, std::string(what) + " must be a str, got " + type_name(name));
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        raise(PyExc_ValueError, std::string(what) + " cannot be used as an SQL identifier: " +
                                    nimbrel::repr(name));
    }
    std::string raw(data, static_cast<std::size_t>(size));
    if (raw.empty() || raw.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, std::string(what) + " cannot be used as an SQL identifier: " +
                                    nimbrel::repr(name));
    }
    std::string out = "\"";
    for (char ch : raw) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

// SQLite compares identifiers with ASCII letters folded: "B" and "b" name
// one column.
std::string folded(const std::string& text) {
    std::string out = text;
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

bool holdable_text(py::handle label) {
    if (!py::isinstance<py::str>(label)) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(label.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    return size > 0 && std::string(data, static_cast<std::size_t>(size)).find('\0') == std::string::npos;
}

// The SQL column names of a table whose columns are `labels`, in order. A
// label that is text SQLite can hold, and that no label before it holds in
// another letter case, is its own name: a table whose labels are all such
// text is stored as it always was. The columns at `first` (the key, the
// target) come before all others. Any other label (a number, which SQL
// would give back as text; the empty text; a text another column holds
// already, as 1 beside "1" or "B" beside "b") takes its text, or "_" for the
// empty one, with "_1", "_2"... until no column holds it. The names follow
// from the labels alone, which the schema saves, so no mapping is stored.
py::list sql_column_names(const py::list& items, const std::vector<std::size_t>& first = {}) {
    const std::size_t n = py::len(items);
    std::vector<std::string> names(n);
    std::vector<bool> named(n, false);
    std::set<std::string> taken;
    std::vector<std::size_t> order;
    for (std::size_t i : first) {
        if (i < n) order.push_back(i);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::find(first.begin(), first.end(), i) == first.end()) order.push_back(i);
    }
    for (std::size_t i : order) {
        if (!holdable_text(items[i])) continue;
        std::string text = utf8(items[i]);
        if (taken.insert(folded(text)).second) {
            names[i] = std::move(text);
            named[i] = true;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (named[i]) continue;
        std::string base;
        py::object text = py::str(items[i]);
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            raise(PyExc_ValueError, "column name cannot be used as an SQL identifier: " +
                                        nimbrel::repr(items[i]));
        }
        base.assign(data, static_cast<std::size_t>(size));
        if (base.empty()) base = "_";
        std::string name = base;
        for (long k = 1; taken.count(folded(name)) != 0; ++k) name = base + "_" + std::to_string(k);
        taken.insert(folded(name));
        names[i] = std::move(name);
    }
    py::list out;
    for (const std::string& name : names) out.append(py::str(name));
    return out;
}

// The labels of a table's columns beside the SQL names they are stored under.
struct Columns {
    py::list labels;
    py::list names;

    explicit Columns(py::list given, const std::vector<std::size_t>& first = {})
        : labels(std::move(given)), names(sql_column_names(labels, first)) {}

    // The stored frame `frame` with the labels again; the index too.
    py::object labelled(py::object frame) const {
        py::dict label_of;
        const std::size_t n = py::len(names);
        for (std::size_t i = 0; i < n; ++i) label_of[names[i]] = labels[i];
        auto relabel = [&](py::handle name) -> py::object {
            if (!name.is_none() && label_of.contains(name)) return label_of[name];
            return py::reinterpret_borrow<py::object>(name);
        };
        py::list columns;
        for (py::handle c : frame.attr("columns")) columns.append(relabel(c));
        return frame.attr("set_axis")(columns, "axis"_a = "columns")
            .attr("rename_axis")(relabel(frame.attr("index").attr("name")));
    }
};

py::object table_name(py::handle self) { return self.attr("dataset_schema").attr("table_name"); }
py::object index_col(py::handle self) { return self.attr("index_col"); }

// The dataset table's columns: the index column, the features, the target
// (under "y") and the properties, in that order.
struct DatasetColumns : Columns {
    std::size_t n_features;
    bool has_target;

    // The key and the target ("y") keep their names before any feature.
    DatasetColumns(py::list labels, std::size_t features, bool target)
        : Columns(std::move(labels), first(features, target)), n_features(features), has_target(target) {}

  private:
    static std::vector<std::size_t> first(std::size_t features, bool target) {
        if (!target) return {0};
        return {0, 1 + features};
    }

  public:
    py::object index() const { return names[0]; }
    py::list features() const { return slice(1, 1 + n_features); }
    // The target's column; "y" where the data has no target.
    py::object target() const {
        return has_target ? py::object(names[1 + n_features]) : py::object(py::str("y"));
    }
    py::list props() const { return slice(1 + n_features + (has_target ? 1 : 0), py::len(names)); }

  private:
    py::list slice(std::size_t from, std::size_t to) const {
        py::list out;
        for (std::size_t i = from; i < to; ++i) out.append(names[i]);
        return out;
    }
};

DatasetColumns dataset_layout(py::handle self) {
    py::list labels;
    labels.append(index_col(self));
    py::list feats = self.attr("features_cols");
    for (py::handle f : feats) labels.append(f);
    const bool target = !self.attr("data_params").attr("target").is_none();
    if (target) labels.append(py::str("y"));
    for (py::handle p : self.attr("_props_cols")) labels.append(p);
    return DatasetColumns(labels, py::len(feats), target);
}

// The original-data table's columns: those of the data schema (features,
// then the target) and its index column last.
Columns orig_layout(py::handle self) {
    py::object ds = self.attr("schema").attr("data_schema");
    py::list labels;
    py::object fields = ds.attr("columns");
    if (!fields.is_none()) {
        for (py::handle f : fields) labels.append(f.attr("name"));
    }
    labels.append(ds.attr("index_col"));
    // The key keeps its name before any other column.
    return Columns(labels, {py::len(labels) - 1});
}

// Runs body on a connection from `_get_connection`. A connection the manager
// shares between threads (the in-memory one) is used under its lock; a fresh
// connection opened for this call is closed afterwards.
template <class F>
py::object with_connection(py::handle self, F&& body) {
    py::object lock = self.attr("_connection_lock");
    const bool locked = !lock.is_none();
    if (locked) lock.attr("acquire")();
    py::object result;
    try {
        py::object conn = self.attr("_get_connection")();
        py::object held = py::getattr(self, "_connector", py::none());
        const bool fresh = !conn.is(held);
        try {
            result = body(conn);
        } catch (...) {
            if (fresh) {
                try {
                    conn.attr("close")();
                } catch (py::error_already_set&) {
                    // The statement's own error is the one the caller needs.
                }
            }
            throw;
        }
        if (fresh) conn.attr("close")();
    } catch (...) {
        if (locked) lock.attr("release")();
        throw;
    }
    if (locked) lock.attr("release")();
    return result;
}

bool y_mixed(py::handle self) {
    return truthy(self.attr("data_params_internal").attr("y_mixed_types"));
}

// Stored target values as the user gave them: codes decoded, and numbers and
// booleans (which SQL may give back as other number types) in the target's
// own type. Text comes back as stored, gaps as None.
py::object stored_target(const Imports& d, py::handle self, py::object y) {
    if (py::len(y) == 0) return y;
    if (y_mixed(self)) return self.attr("decode_categorical_y")(y);
    py::object dtype = self.attr("data_params").attr("target").attr("dtype");
    if (dtype.is_none()) return y;
    dtype = d["np"].attr("dtype")(dtype);
    const std::string kind = utf8(dtype.attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return y.attr("astype")(dtype);
    return y;
}

// The rows `frame` to write, with a target of 64-bit unsigned integers as the
// signed integers of the same bits: SQLite's integers are signed, and labels
// past 2**63 (ids, hashes) would not bind.  `stored_target` reads them back
// in the target's type, which takes the bits back.
py::object signed_target(const Imports& d, py::object frame, py::handle name) {
    if (!truthy(frame.attr("columns").attr("__contains__")(name))) return frame;
    py::object y = frame.attr("__getitem__")(name);
    py::object np = d["np"];
    if (!compare(y.attr("dtype"), np.attr("dtype")("uint64"), Py_EQ)) return frame;
    frame.attr("__setitem__")(name, y.attr("to_numpy")().attr("view")(np.attr("int64")));
    return frame;
}

// The frame of stored rows to write: the index column, the features, the
// target and the properties under their SQL names, by position, so that a
// feature labelled as another column ("y", say) keeps its own column.
py::object stored_frame(const Imports& d, py::handle self, py::handle ind, py::handle X, py::handle y,
                        py::handle props) {
    py::object np = d["np"];
    py::object pd = d["pd"];
    const DatasetColumns cols = dataset_layout(self);
    py::object frame = pd.attr("DataFrame")(np.attr("asarray")(X), "columns"_a = cols.features());
    frame.attr("insert")(0, cols.index(), np.attr("asarray")(ind));
    if (!y.is_none()) frame.attr("__setitem__")(cols.target(), np.attr("asarray")(y));
    if (!props.is_none()) {
        py::object p = np.attr("asarray")(props);
        py::list names = cols.props();
        const py::ssize_t width = p.attr("shape").attr("__getitem__")(1).cast<py::ssize_t>();
        for (py::ssize_t i = 0; i < width; ++i) {
            // Properties the data parameters do not name are written as the
            // base names them, and refused by the table as before.
            py::object name = static_cast<py::ssize_t>(py::len(names)) == width
                                  ? py::object(names[static_cast<std::size_t>(i)])
                                  : py::object(py::str("prop_" + std::to_string(i)));
            frame.attr("__setitem__")(name, p.attr("T").attr("__getitem__")(i));
        }
    }
    return signed_target(d, frame, cols.target());
}

// Stored rows (a frame under the SQL names, indexed by the index column) as
// a Dataset; a mixed-type target comes back decoded.
py::object frame_to_dataset(const Imports& d, py::handle self, py::handle frame) {
    py::object np = d["np"];
    const DatasetColumns cols = dataset_layout(self);
    py::object columns = frame.attr("columns");
    py::object ind = frame.attr("index").attr("to_numpy")();
    py::object X;
    if (cols.n_features == 0) {
        X = np.attr("empty")(py::make_tuple(py::len(frame), 0));
    } else {
        X = frame.attr("__getitem__")(cols.features()).attr("to_numpy")();
    }
    py::object y = py::none();
    if (cols.has_target && truthy(columns.attr("__contains__")(cols.target()))) {
        y = stored_target(d, self, frame.attr("__getitem__")(cols.target()).attr("to_numpy")());
    }
    py::object props = py::none();
    py::list props_cols = cols.props();
    if (py::len(props_cols) > 0) props = frame.attr("__getitem__")(props_cols).attr("to_numpy")();
    return d["Dataset"]("ind"_a = ind, "X"_a = X, "y"_a = y, "props"_a = props);
}

// The dataset table's column descriptors. The base fixes the columns at its
// first data but does not describe the table: the descriptors are then derived
// from what the rows carry (index, features, target as "y", properties) and
// kept in the schema, so a saved schema names them too.
py::object dataset_columns(const Imports& d, py::handle self) {
    py::object schema = self.attr("dataset_schema");
    py::object cols = schema.attr("columns");
    if (truthy(cols)) return cols;
    py::object Field = d["Field"];
    py::object dp = self.attr("data_params");
    py::list out;
    py::object index = dp.attr("index");
    py::object index_dtype = index.is_none() ? py::object(py::none()) : index.attr("dtype");
    if (index_dtype.is_none()) index_dtype = py::str("int64");
    out.append(Field("name"_a = index_col(self), "dtype"_a = index_dtype));
    auto add_fields = [&](py::handle fields) {
        if (fields.is_none()) return;
        for (py::handle f : fields) {
            py::object dtype = f.attr("dtype");
            out.append(Field("name"_a = f.attr("name"),
                             "dtype"_a = dtype.is_none() ? py::object(py::str("float64")) : dtype));
        }
    };
    add_fields(dp.attr("features"));
    py::object target = dp.attr("target");
    if (!target.is_none()) {
        py::object dtype = y_mixed(self) ? py::object(py::str("int64")) : target.attr("dtype");
        out.append(Field("name"_a = "y", "dtype"_a = dtype));
    }
    add_fields(dp.attr("properties"));
    schema.attr("columns") = out;
    return std::move(out);
}

// "SELECT * FROM <table> WHERE <key> IN (?,...)" for n values.
std::string select_in(const std::string& table, const std::string& key, py::ssize_t n) {
    std::string s = "SELECT * FROM " + table + " WHERE " + key + " IN (";
    for (py::ssize_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s + ")";
}

// Rows of `table` whose `key` is among `indices` (all rows for None), chunk by
// chunk within the bound-parameter limit.
py::object read_keyed(const Imports& d, py::handle self, py::handle table, py::handle key,
                      py::handle indices, py::object read_index_col) {
    py::object pd = d["pd"];
    const std::string tq = quote_ident(table, "table name");
    if (indices.is_none()) {
        return with_connection(self, [&](py::object conn) {
            return pd.attr("read_sql")("SELECT * FROM " + tq, conn, "index_col"_a = read_index_col);
        });
    }
    const std::string kq = quote_ident(key, "index column");
    py::list frames;
    for (py::handle chunk : self.attr("_query_params_to_chunks")(indices)) {
        py::object params = chunk.attr("tolist")();
        const std::string stmt = select_in(tq, kq, py::len(params));
        frames.append(with_connection(self, [&](py::object conn) {
            return pd.attr("read_sql")(stmt, conn, "index_col"_a = read_index_col,
                                       "params"_a = params);
        }));
    }
    // Empty chunks carry no rows, only dtypes that would blur the others'.
    py::list nonempty;
    for (py::handle f : frames) {
        if (py::len(f) > 0) nonempty.append(f);
    }
    if (py::len(nonempty) == 0) return frames[0];
    if (py::len(nonempty) == 1) return nonempty[0];
    return pd.attr("concat")(nonempty);
}

// The original rows of `table` whose `key` is among `indices` (all rows for
// None). Over SQLite's own connections the rows are taken from the cursor and
// made a frame by `orig_frame_of_rows`: read_sql makes integers with gaps
// floats, which round those past 2**53. Other connections read through
// read_sql, as pandas reads them.
py::object read_orig(const Imports& d, py::handle self, py::handle table, py::handle key,
                     py::handle indices) {
    const std::string tq = quote_ident(table, "table name");
    std::vector<std::pair<std::string, py::object>> statements;
    if (indices.is_none()) {
        statements.emplace_back("SELECT * FROM " + tq, py::tuple());
    } else {
        const std::string kq = quote_ident(key, "index column");
        for (py::handle chunk : self.attr("_query_params_to_chunks")(indices)) {
            py::object params = chunk.attr("tolist")();
            statements.emplace_back(select_in(tq, kq, py::len(params)), params);
        }
    }
    py::object sqlite_connection = d["sqlite3"].attr("Connection");
    py::list rows;
    py::object names = py::none();
    for (const auto& [stmt, params] : statements) {
        py::object got = with_connection(self, [&](py::object conn) -> py::object {
            if (!py::isinstance(conn, sqlite_connection)) return py::none();
            py::object cursor = conn.attr("execute")(stmt, params);
            py::list described;
            for (py::handle column : cursor.attr("description")) described.append(column[py::int_(0)]);
            names = described;
            return cursor.attr("fetchall")();
        });
        if (got.is_none()) return read_keyed(d, self, table, key, indices, py::none());
        rows.attr("extend")(got);
    }
    return d["orig_frame_of_rows"](rows, names);
}

py::object raise_exception_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// DataManagerSql
// ---------------------------------------------------------------------------

const char* const kSqlDoc =
    "Data manager over SQL tables reached through one connection.\n\n"
    "The dataset table (`dataset_schema.table_name`) holds one row per sample,\n"
    "keyed by the index column; the original-data table (`data_schema.table_name`)\n"
    "holds the original rows with the index column last and no key. A column is\n"
    "named by its label; a label SQLite cannot hold as a column of its own (a\n"
    "number, the empty text, a text another column holds in another letter case)\n"
    "takes a name made from its text, and reads give the label back. Subclasses\n"
    "supply `create_table_from_df`, `add` and `update_data`.\n\n"
    "The SQL store has no removal: `remove` raises NotImplementedError.";

void add_sql_state(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    const ClassRef cls = c.cls;
    b.method(Signature("__init__").arg("self").arg("schema", py::none()).arg("connector", py::none())
                 .varkw("kwargs"),
             [cls](const Args& a) -> py::object {
                 super(cls, a["self"]).attr("__init__")(a["schema"], **py::dict(a["kwargs"]));
                 a["self"].attr("_connector") = a["connector"];
                 return py::none();
             })
        .property("connector", [](const Args& a) -> py::object { return a["self"].attr("_connector"); })
        .property("table_name", [](const Args& a) -> py::object { return table_name(a["self"]); })
        // The lock under which statements run on a connection shared between
        // threads; a plain SQL manager shares the caller's connection as given.
        .property("_connection_lock", [](const Args&) -> py::object { return py::none(); })
        // Original rows are read exactly over SQLite's own connections alone
        // (see `read_orig`); over others the base refuses integers past 2**53.
        .property("orig_float_reader", [d](const Args& a) -> py::object {
            if (py::isinstance(a["self"].attr("connector"), (*d)["sqlite3"].attr("Connection"))) {
                return py::none();
            }
            return py::str("pandas' read_sql over this connection");
        });
    auto abstract = [](const Args&) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    };
    b.method(Signature("create_table_from_df").arg("self").arg("table_name").arg("df")
                 .arg("keys", py::none()),
             abstract, "Create `table_name` with the columns and dtypes of `df`.",
             {(*d)["abstractmethod"]})
        .method(Signature("add").arg("self").arg("table_name").arg("data").arg("index", py::bool_(true))
                    .arg("async_mode", py::bool_(false)).kwonly("dtype", py::none()),
                abstract, "Add the rows of `data` to `table_name`; `dtype` maps columns to the SQL\n"
                          "types a table made for them declares.")
        .method(Signature("update_data").arg("self").arg("table_name").arg("data"), abstract,
                "Replace the stored rows whose keys occur in `data`.")
        .method(Signature("_get_connection").arg("self"),
                [](const Args& a) -> py::object { return a["self"].attr("connector"); });

    b.method(Signature("_prepare_schema").arg("self"),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 py::list labels;
                 py::list fields = dataset_columns(*d, self);
                 for (py::handle col : fields) labels.append(col.attr("name"));
                 const DatasetColumns cols(labels, py::len(self.attr("features_cols")),
                                           !self.attr("data_params").attr("target").is_none());
                 py::dict dtypes;
                 for (std::size_t i = 0; i < py::len(fields); ++i) {
                     py::object dtype = fields[i].attr("dtype");
                     if (dtype.is_none()) continue;
                     // A column of durations (a target or an index column the
                     // build goes on to refuse) is declared as the integers SQL
                     // keeps them as, which pandas would warn of.
                     const bool durations = py::hasattr(dtype, "kind") &&
                                            compare(dtype.attr("kind"), py::str("m"), Py_EQ);
                     dtypes[cols.names[i]] = durations ? py::object(py::str("int64")) : dtype;
                 }
                 py::object frame = (*d)["pd"].attr("DataFrame")("columns"_a = cols.names).attr("astype")(dtypes);
                 self.attr("create_table_from_df")(table_name(self), frame, "keys"_a = cols.names[0]);
                 return py::none();
             },
             "Create the dataset table, keyed by the index column.");

    b.method(Signature("_read_data").arg("self").arg("chunk_size", "int")
                 .arg("condition", py::none(), "Optional[str]"),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 if (compare(a["chunk_size"], py::int_(0), Py_LE)) {
                     raise(PyExc_ValueError, "chunk_size must be positive, got " + nimbrel::repr(a["chunk_size"]));
                 }
                 // The driver fetches at most a C int of rows at a time: a
                 // larger chunk is read in chunks of that many, each still
                 // at most chunk_size rows, as the HDF5 manager reads one.
                 const py::int_ most_per_fetch(INT_MAX);
                 const py::object chunk_size = compare(a["chunk_size"], most_per_fetch, Py_GT)
                                                   ? py::object(most_per_fetch)
                                                   : a["chunk_size"];
                 std::string stmt = "SELECT * FROM " + quote_ident(table_name(self), "table name");
                 // Trusted SQL text from the caller's code, never built from data.
                 if (truthy(a["condition"])) stmt += " WHERE " + utf8(a["condition"]);
                 py::object key = dataset_layout(self).index();
                 py::object lock = self.attr("_connection_lock");
                 py::object chunks;
                 if (lock.is_none()) {
                     py::object conn = self.attr("_get_connection")();
                     chunks = (*d)["pd"].attr("read_sql")(stmt, conn, "index_col"_a = key,
                                                          "chunksize"_a = chunk_size);
                 } else {
                     // A shared connection is not held across the caller's
                     // iteration: the chunks are read under the lock at once.
                     chunks = py::list(with_connection(self, [&](py::object conn) -> py::object {
                         return py::list((*d)["pd"].attr("read_sql")(
                             stmt, conn, "index_col"_a = key, "chunksize"_a = chunk_size));
                     }));
                 }
                 py::object to_ds = self.attr("_frame_to_dataset");
                 return (*d)["map"](to_ds, chunks);
             },
             "Datasets of at most `chunk_size` stored rows each. `condition` is SQL text\n"
             "appended after WHERE: it must come from trusted code, never from data.");

    b.method(Signature("_frame_to_dataset").arg("self").arg("frame"),
             [d](const Args& a) { return frame_to_dataset(*d, a["self"], a["frame"]); },
             "Stored rows (under their SQL names), indexed by the index column, as a Dataset.");

    b.method(Signature("_query_params_to_chunks").arg("self").arg("indices"),
             [d](const Args& a) -> py::object {
                 py::object arr = (*d)["np"].attr("asarray")(a["indices"]);
                 py::object limit = a["self"].attr("MAX_QUERY_VARIABLES_NUMBER");
                 const py::ssize_t n = py::len(arr);
                 if (truthy(limit)) {
                     const py::ssize_t lim = limit.cast<py::ssize_t>();
                     if (lim > 0 && n > lim) return (*d)["np"].attr("array_split")(arr, n / lim + 1);
                 }
                 py::list one;
                 one.append(arr);
                 return std::move(one);
             },
             "`indices` split into the fewest near-equal chunks within the bound-parameter limit.");

    b.method(Signature("_get_by_index").arg("self").arg("indices").arg("as_df", py::bool_(false))
                 .arg("with_props", py::bool_(false)).arg("with_removed", py::bool_(false)),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 const DatasetColumns cols = dataset_layout(self);
                 py::object frame = read_keyed(*d, self, table_name(self), cols.index(), a["indices"],
                                               cols.index());
                 if (!a.truthy("as_df")) return frame_to_dataset(*d, self, frame);
                 py::object y = cols.target();
                 if (cols.has_target && truthy(frame.attr("columns").attr("__contains__")(y)) &&
                     py::len(frame) > 0) {
                     frame = frame.attr("copy")();
                     frame.attr("__setitem__")(y, stored_target(*d, self, frame.attr("__getitem__")(y).attr("to_numpy")()));
                 }
                 return cols.labelled(frame);
             },
             "Stored rows of `indices` (all rows for None) as a Dataset or a frame indexed by\n"
             "the index column.");

    b.method(Signature("_get_orig_by_index").arg("self").arg("indices").arg("with_index", py::bool_(false)),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 py::object ds = self.attr("schema").attr("data_schema");
                 // Filter on the column the original rows were written under.
                 py::object key = ds.attr("index_col");
                 const Columns cols = orig_layout(self);
                 py::object frame = cols.labelled(read_orig(*d, self, ds.attr("table_name"),
                                                            cols.names[py::len(cols.names) - 1], a["indices"]));
                 // SQL keeps booleans as numbers: the base gives columns back their types.
                 frame = self.attr("_restore_orig_types")(frame);
                 if (!a.truthy("with_index")) frame = frame.attr("drop")("columns"_a = key);
                 return frame;
             },
             "Original rows of `indices`, with the index column when `with_index`.");

    b.method(Signature("_close").arg("self"),
             [](const Args& a) -> py::object {
                 py::object conn = a["self"].attr("_connector");
                 if (!truthy(conn)) return py::none();
                 try {
                     conn.attr("close")();
                 } catch (py::error_already_set& e) {
                     // Interrupts and exit requests are not closing errors.
                     if (!e.matches(PyExc_Exception)) throw;
                     warn("Error closing sql connection: " + str(e.value()));
                 }
                 return py::none();
             },
             "Close the connection; a failure to close is reported as a warning.");
}

namespace {

// The rows of a dataset to store: index values, and one entry per index value
// in every other field.
py::object checked_dataset(const Imports& d, py::handle dataset) {
    py::object np = d["np"];
    py::object ds = d["Dataset"](*dataset);
    if (ds.attr("ind").is_none()) raise(PyExc_ValueError, "the dataset has no index values");
    const std::size_t n = py::len(np.attr("asarray")(ds.attr("ind")));
    for (py::handle f : ds) {
        if (!f.is_none() && py::len(np.attr("asarray")(f)) != n) {
            raise(PyExc_ValueError, "every field of the dataset needs one entry per index value");
        }
    }
    return ds;
}

}  // namespace

void add_sql_writes(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.method(Signature("_save_selected_samples").arg("self").arg("dataset").arg("indices")
                 .arg("async_mode", py::bool_(false)).arg("node_id", py::none())
                 .arg("is_buffer", py::bool_(false)),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 py::object np = (*d)["np"];
                 py::object Dataset = (*d)["Dataset"];
                 py::object ds = checked_dataset(*d, a["dataset"]);
                 if (!a.is_none("indices")) {
                     py::object mask = np.attr("isin")(ds.attr("ind"), a["indices"]);
                     py::list fields;
                     for (py::handle f : ds) {
                         fields.append(f.is_none() ? py::object(py::none())
                                                   : np.attr("asarray")(f).attr("__getitem__")(mask));
                     }
                     ds = Dataset(*fields);
                 }
                 // The base keeps the target exact: codes for a mixed-type target,
                 // and a switch to codes when these values do not fit the stored type.
                 if (!ds.attr("y").is_none()) {
                     ds = ds.attr("_replace")("y"_a = self.attr("_target_to_store")(ds.attr("y")));
                 }
                 py::object frame = stored_frame(*d, self, ds.attr("ind"), ds.attr("X"), ds.attr("y"), ds.attr("props"))
                                        .attr("set_index")(dataset_layout(self).index());
                 self.attr("add")(table_name(self), frame, "async_mode"_a = a["async_mode"]);
                 if (!truthy(self.attr("_save_orig"))) return py::none();
                 py::object arr = self.attr("_np_column_stack")(ds.attr("orig"), ds.attr("orig_target"));
                 if (arr.is_none()) return py::none();
                 py::object dschema = self.attr("schema").attr("data_schema");
                 // The base gives the rows their columns' types, and tells the
                 // SQL types that keep each value as it is.
                 py::tuple rows = self.attr("sql_orig_rows")(arr);
                 py::object orig = rows[0];
                 orig.attr("__setitem__")(dschema.attr("index_col"), ds.attr("ind"));
                 // Under the SQL names the table's columns have (see `orig_layout`).
                 py::list orig_labels(orig.attr("columns"));
                 const Columns cols(orig_labels, {py::len(orig_labels) - 1});
                 py::object types = rows[1];
                 if (!types.is_none()) {
                     py::dict named;
                     for (std::size_t i = 0; i < py::len(cols.labels); ++i) {
                         if (truthy(types.attr("__contains__")(cols.labels[i]))) {
                             named[cols.names[i]] = types.attr("__getitem__")(cols.labels[i]);
                         }
                     }
                     types = named;
                 }
                 orig = orig.attr("set_axis")(cols.names, "axis"_a = "columns");
                 self.attr("add")(dschema.attr("table_name"), orig, "index"_a = false, "dtype"_a = types);
                 return py::none();
             },
             "Store the rows of `dataset` whose index is in `indices` (all for None), and\n"
             "their original rows when the schema keeps them.");

    b.method(Signature("_save_batch").arg("self").arg("items", "list"),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 py::object np = (*d)["np"];
                 py::object Dataset = (*d)["Dataset"];
                 // Every node goes to the one table of rows: the nodes' selected
                 // rows joined are one append, that is one SQL transaction, so a
                 // failure leaves none of the batch stored.
                 py::list parts;
                 for (py::handle item : a["items"]) {
                     py::tuple t = py::reinterpret_borrow<py::tuple>(item);
                     py::object ds = checked_dataset(*d, t[0]);
                     if (!t[1].is_none()) {
                         py::object mask = np.attr("isin")(ds.attr("ind"), t[1]);
                         py::list fields;
                         for (py::handle f : ds) {
                             fields.append(f.is_none() ? py::object(py::none())
                                                       : np.attr("asarray")(f).attr("__getitem__")(mask));
                         }
                         ds = Dataset(*fields);
                     }
                     parts.append(ds);
                 }
                 if (py::len(parts) == 0) return py::none();
                 py::object joined = py::len(parts) == 1 ? py::object(parts[0]) : (*d)["concat_arrays"](parts);
                 return self.attr("_save_selected_samples")(joined, py::none());
             },
             "Store (dataset, indices, node_id, is_buffer) items as one append of their rows.");

    b.method(Signature("_replace").arg("self").arg("indices").arg("X", py::none()).arg("y", py::none()),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 py::object np = (*d)["np"];
                 py::object indices = np.attr("asarray")(a["indices"]);
                 if (indices.attr("ndim").cast<int>() != 1) {
                     raise(PyExc_ValueError, "indices must be one-dimensional");
                 }
                 const py::ssize_t n = py::len(indices);
                 py::object X = a["X"], y = a["y"];
                 if (!X.is_none()) {
                     X = np.attr("asarray")(X);
                     if (X.attr("ndim").cast<int>() != 2 || static_cast<py::ssize_t>(py::len(X)) != n) {
                         raise(PyExc_ValueError, "X must be two-dimensional with one row per index value");
                     }
                 }
                 if (!y.is_none()) {
                     y = np.attr("asarray")(y);
                     if (y.attr("ndim").cast<int>() != 1 || static_cast<py::ssize_t>(py::len(y)) != n) {
                         raise(PyExc_ValueError, "y must be one-dimensional with one value per index value");
                     }
                 }
                 py::object stored = self.attr("_get_by_index")(indices);
                 py::object ind = stored.attr("ind");
                 if (py::len(ind) == 0) return py::none();
                 // Requested values are matched to the stored rows by key (the first
                 // occurrence of a value listed twice wins); stored properties are
                 // already in stored order and stay with their rows.
                 py::object keep = py::reinterpret_steal<py::object>(
                     PyNumber_Invert((*d)["pd"].attr("Index")(indices).attr("duplicated")("keep"_a = "first").ptr()));
                 if (!keep) throw py::error_already_set();
                 py::object pos = (*d)["pd"].attr("Index")(indices.attr("__getitem__")(keep))
                                      .attr("get_indexer")(ind);
                 py::object found = pos.attr("__ge__")(0);
                 pos = pos.attr("__getitem__")(found);
                 auto pick = [&](py::handle v) { return v.attr("__getitem__")(found); };
                 ind = pick(ind);
                 py::object newX = X.is_none() ? pick(stored.attr("X"))
                                               : X.attr("__getitem__")(keep).attr("__getitem__")(pos);
                 py::object sy = stored.attr("y");
                 py::object newy = y.is_none() ? (sy.is_none() ? py::object(py::none()) : pick(sy))
                                               : y.attr("__getitem__")(keep).attr("__getitem__")(pos);
                 py::object props = stored.attr("props");
                 if (!props.is_none()) props = pick(props);
                 if (!y.is_none()) {
                     newy = self.attr("_target_to_store")(newy);
                 } else if (!newy.is_none() && y_mixed(self)) {
                     newy = self.attr("_encode_categorical_y")(newy);
                 }
                 py::object frame = stored_frame(*d, self, ind, newX, newy, props);
                 self.attr("update_data")(table_name(self), frame);
                 return py::none();
             },
             "Overwrite the stored features and target of `indices`; values not stored are ignored.");

    b.method(Signature("_code_stored_target").arg("self"),
             [d](const Args& a) -> py::object {
                 py::object self = a["self"];
                 // Queued appends are stored rows too.
                 self.attr("_commit")();
                 py::object stored = self.attr("_get_by_index")(py::none());
                 py::object ind = stored.attr("ind");
                 if (py::len(ind) == 0 || stored.attr("y").is_none()) return py::none();
                 py::object codes = self.attr("_encode_categorical_y")(stored.attr("y"));
                 py::object frame = stored_frame(*d, self, ind, stored.attr("X"), codes, stored.attr("props"));
                 self.attr("update_data")(table_name(self), frame);
                 return py::none();
             },
             "Rewrite every stored target value as its code.");

    b.method(Signature("_remove").arg("self").arg("s"),
             [](const Args& a) -> py::object {
                 raise(PyExc_NotImplementedError,
                       type_name(a["self"]) + " does not support removing samples");
             },
             "Removal is not supported: raises NotImplementedError.")
        .method(Signature("_remove_nodes").arg("self").arg("node_ids"),
                [](const Args&) -> py::object {
                    PyErr_SetNone(PyExc_NotImplementedError);
                    throw py::error_already_set();
                })
        .method(Signature("_get_removed").arg("self"),
                [d](const Args&) -> py::object { return (*d)["np"].attr("array")(py::list()); },
                "Nothing is ever removed: an empty array.");
}

}  // namespace

void add_sqlite(py::module_& m, const ImportsPtr& d);

namespace {

void start(py::module_& m) {
    ModuleStart start(m);
    start.import("functools")
        .import("os")
        .import("pathlib")
        .import("shutil")
        .import("sqlite3")
        .import("tempfile")
        .import("threading")
        .import("uuid")
        .import("numpy", "np")
        .import("pandas", "pd")
        .from("pandas.io.sql", {"SQLiteTable", "pandasSQL_builder"})
        .from("nimbrel.data.common", {"DMSchemaSql", "DMSchemaSqlite", "Dataset", "Field", "concat_arrays"})
        .from("nimbrel.data.manager", {"DataManagerBase", "orig_frame_of_rows"})
        .from("nimbrel.data.helpers", {"DMThreadPoolExecutor", "transaction"})
        .from("nimbrel.data.utils", {"get_working_directory"})
        .from("nimbrel.data.storage.storage_manager", {"StorageManager"})
        .keep("abstractmethod", import_attr("abc", "abstractmethod"))
        .keep("map", import_attr("builtins", "map"));
    const ImportsPtr d = start.imports();

    ClassBuilder b(m, "DataManagerSql", py::make_tuple(m.attr("DataManagerBase")));
    b.doc(kSqlDoc)
        .attr("schema_cls", m.attr("DMSchemaSql"))
        .attr("MAX_QUERY_VARIABLES_NUMBER", py::none())
        .attr("orig_int64_store", py::str("an SQL table"));
    const Context c{d, b.ref()};
    add_sql_state(b, c);
    add_sql_writes(b, c);
    b.build();

    add_sqlite(m, d);
    start.done();
}

}  // namespace

std::string quote(py::handle name, const char* what) { return quote_ident(name, what); }
py::object connection_body(py::handle self, const std::function<py::object(py::object)>& body) {
    return with_connection(self, body);
}
py::object raise_stored(py::handle exc) { return raise_exception_object(exc); }
py::object index_sql_name(py::handle self) { return dataset_layout(self).index(); }

}  // namespace nimbrel::sql

PYBIND11_MODULE(sql, m) { nimbrel::sql::start(m); }
