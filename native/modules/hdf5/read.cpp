// Reading stored rows back: by index value, by node, their original rows, and
// the main index table in chunks.
#include "hdf5.hpp"

#include <algorithm>

namespace nimbrel::hdf5 {

namespace {

// Rows of `arr` at `positions`: one selection above the threshold, else in
// chunks of SLICE_SIZE positions.  `read_chunk` reads one chunk.
template <class F, class W>
py::object take_rows(const Imports& d, py::handle positions, py::ssize_t total, F&& read_chunk,
                     W&& whole_reader) {
    // SLICE_THRESHOLD and SLICE_SIZE are read from the module at every call, so changing them on
    // the module takes effect at the next read. Example: with total 1000 and threshold 0.2, 201 or
    // more positions are taken in one selection by `whole_reader`, while 180 positions go through
    // `read_chunk` as chunks of 150 and 30, joined along the first axis.
    py::object m = d["module"];
    const double threshold = m.attr("SLICE_THRESHOLD").cast<double>();
    const py::ssize_t k = py::len(positions);
    // `k` is the number of requested positions and `total` the node's row count; the test is a
    // strict "more than", so exactly 20 percent still goes chunk by chunk.
    if (static_cast<double>(k) > threshold * static_cast<double>(total)) {
        return whole_reader(positions);
    }
    py::list parts;
    for (py::handle chunk : d["helpers"].attr("arr_to_chunks")(positions, m.attr("SLICE_SIZE"))) {
        parts.append(read_chunk(chunk));
    }
    return d["np"].attr("concatenate")(parts);
}

// Puts the array-valued columns back at their positions.
py::object with_array_columns(const Imports& d, py::handle self, py::object X,
                              const std::function<py::object(py::handle)>& column_of) {
    // `af` lists positions within features_cols of the array-valued features, which the stored X
    // lacks. They are inserted in ascending order, so each insertion at `p` lands where earlier
    // ones already shifted the columns. Example: cols [a, b, c] with af [1] and stored X columns
    // (a, c): inserting at 1 gives (a, b, c).
    const std::vector<py::ssize_t> af = array_features(self);
    if (af.empty()) return X;
    // Object dtype lets each cell of the inserted column hold a whole per-row array.
    X = X.attr("astype")(py::str("O"));
    py::list cols = features_cols(self);
    for (py::ssize_t p = 0; p < static_cast<py::ssize_t>(py::len(cols)); ++p) {
        if (std::find(af.begin(), af.end(), p) == af.end()) continue;
        py::object column = column_of(cols[p]);
        X = d["np"].attr("insert")(X, p, column, "axis"_a = 1);
    }
    return X;
}

// The h5py group is root/Array/<column>, and its member is named by the node's table name, the
// same name the PyTables arrays use.
py::object array_member(py::handle self, py::handle h5, py::handle column, py::handle node) {
    py::object group = h5.attr("get")(text(self.attr("table_root_path")) + "/Array/" + text(column));
    return group.attr("__getitem__")(node);
}

// Decodes a mixed-type target in a result.
py::object decoded(py::handle self, py::object result, bool as_df) {
    // Decoding applies only when the target has mixed types. A frame is changed in place if it has
    // a "y" column; a Dataset is replaced by a copy through `_replace`, leaving a None target as
    // it is.
    if (!y_mixed_types(self)) return result;
    if (as_df) {
        if (!py::cast<bool>(result.attr("columns").attr("__contains__")("y"))) return result;
        py::object y = self.attr("decode_categorical_y")(result.attr("__getitem__")("y").attr("to_numpy")());
        result.attr("__setitem__")("y", y);
        return result;
    }
    if (result.attr("y").is_none()) return result;
    return result.attr("_replace")("y"_a = self.attr("decode_categorical_y")(result.attr("y")));
}

// `idx` holds row positions within the node and `ind` the index values that go with them; `store`
// and `h5` may be None when the caller did not open them, and are then not used. Properties come
// only when asked for and stored under props/<node>.
py::object node_rows(const Imports& d, py::handle self, py::handle table_name, py::handle group,
                     py::handle idx, py::handle ind, py::handle store, py::handle h5, bool with_props) {
    py::object np = d["np"];
    const std::string node = text(table_name);
    const bool has_y = py::cast<bool>(group.attr("__contains__")("y"));
    py::object props = py::none();
    const std::string key = "props/" + node;
    if (with_props && py::cast<bool>(store.attr("__contains__")(key))) props = store.attr("__getitem__")(key);
    // The node's X array is read whole; both paths of take_rows then select from this array in
    // memory.
    py::object whole = group.attr("_f_get_child")("X").attr("_f_get_child")(node).attr("read")();
    py::object X = take_rows(
        d, idx, py::len(whole), [&](py::handle chunk) { return whole.attr("__getitem__")(chunk); },
        [&](py::handle at) { return whole.attr("__getitem__")(at); });
    X = with_array_columns(d, self, X, [&](py::handle column) -> py::object {
        py::object member = array_member(self, h5, column, table_name);
        return take_rows(
            d, idx, py::len(member), [&](py::handle chunk) { return member.attr("__getitem__")(chunk); },
            [&](py::handle at) { return member.attr("__getitem__")(py::tuple()).attr("__getitem__")(at); });
    });
    py::object y = py::none();
    if (has_y) {
        py::object all = group.attr("_f_get_child")("y").attr("_f_get_child")(node).attr("read")();
        // The target is selected at all positions at once, decoded from the file's text form, and
        // cast to the target dtype as a copy.
        y = text_from_file(d, all.attr("__getitem__")(idx)).attr("astype")(target_dtype(self), "copy"_a = true);
    }
    py::object p = py::none();
    // Properties rows are taken by position, matching the X and y rows.
    if (!props.is_none()) p = props.attr("iloc").attr("__getitem__")(idx).attr("to_numpy")();
    return d["Dataset"]("ind"_a = ind, "X"_a = X, "y"_a = y, "props"_a = p);
}

// with_handle when `needed`, else body(None).
template <class Open, class F>
py::object when(bool needed, Open&& open, F&& body) {
    // Without the handle, `body` runs with None in its place, so callers must not use it then.
    if (!needed) return body(py::none());
    return with_handle(std::forward<Open>(open), std::forward<F>(body));
}

// Removed values are dropped first unless `with_removed`; `_resolve_idx` groups the rest as (table
// name, row positions, index values) per node. Each group's rows are read by node_rows, and the
// parts are merged and then decoded.
py::object get_by_index(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object indices = a["indices"];
    if (!a.truthy("with_removed")) indices = self.attr("_exclude_removed")(indices);
    py::object groups = self.attr("_resolve_idx")(indices);
    const bool with_props = a.truthy("with_props");
    py::list parts;
    const std::string root = text(self.attr("table_root_path"));
    // Each library opens the file only when the read needs it: the pandas
    // store for properties, h5py for array-valued columns.
    const bool with_arrays = !array_features(self).empty();
    // The PyTables handle is outermost and always opened; the pandas and h5py handles nest inside
    // it and stay open across every group of the loop.
    with_handle([&] { return self.attr("_get_connection")(); }, [&](py::handle f) -> py::object {
        return when(with_props, [&] { return self.attr("_get_connection_pd")(); }, [&](py::handle s) -> py::object {
            return when(with_arrays, [&] { return self.attr("_get_connection_h5")(); }, [&](py::handle h) -> py::object {
                for (py::handle g : groups) {
                    py::object group = f.attr("get_node")(root);
                    parts.append(node_rows(d, self, g[py::int_(0)], group, g[py::int_(1)], g[py::int_(2)],
                                           s, h, with_props));
                }
                return py::none();
            });
        });
    });
    const bool as_df = a.truthy("as_df");
    // `as_df` is passed to both, so the target is decoded in whichever form gather_data returns.
    return decoded(self, gather_data(d, self, parts, as_df), as_df);
}

// Every stored row of each node is read, in the given node order; removed values are filtered only
// after all nodes are merged. The h5py handle is opened even when no feature is array-valued.
py::object get_by_nodes(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object np = d["np"];
    const bool with_props = a.truthy("with_props");
    const std::string root = text(self.attr("table_root_path"));
    py::object result;
    with_handle([&] { return self.attr("_get_connection")(); }, [&](py::handle f) -> py::object {
        return with_handle([&] { return self.attr("_get_connection_h5")(); }, [&](py::handle h) -> py::object {
            py::list parts;
            for (py::handle node_id : a["nodes"]) {
                py::object name = table_name_by_node_id(node_id);
                const std::string node = text(name);
                py::object group = f.attr("get_node")(root);
                const bool has_y = py::cast<bool>(group.attr("__contains__")("y"));
                py::object props = py::none();
                if (with_props) {
                    // A separate pandas handle is opened for each node, inside the open PyTables
                    // and h5py handles.
                    with_handle([&] { return self.attr("_get_connection_pd")(); }, [&](py::handle s) -> py::object {
                        const std::string key = "props/" + node;
                        if (py::cast<bool>(s.attr("__contains__")(key))) props = s.attr("__getitem__")(key);
                        return py::none();
                    });
                }
                py::object X = group.attr("_f_get_child")("X").attr("_f_get_child")(node).attr("read")();
                X = with_array_columns(d, self, X, [&](py::handle column) -> py::object {
                    return array_member(self, h, column, name).attr("__getitem__")(py::tuple());
                });
                py::object ind = group.attr("_f_get_child")("idx").attr("_f_get_child")(node).attr("read")();
                // Text index values come back from the array as UTF-8 bytes.
                ind = text_from_file(d, ind);
                py::object y = py::none();
                if (has_y) {
                    y = text_from_file(d, group.attr("_f_get_child")("y").attr("_f_get_child")(node).attr("read")())
                            .attr("astype")(target_dtype(self), "copy"_a = true);
                }
                py::object p = props.is_none() ? py::object(py::none()) : props.attr("to_numpy")();
                parts.append(d["Dataset"]("ind"_a = ind, "X"_a = X, "y"_a = y, "props"_a = p));
            }
            result = gather_data(d, self, parts, false);
            if (!a.truthy("with_removed")) {
                // With a dataset, `_exclude_removed` returns the pair (kept indices, dataset);
                // element 1 is the dataset with the removed rows dropped from every field.
                result = self.attr("_exclude_removed")(result.attr("ind"), result)[py::int_(1)];
            }
            return py::none();
        });
    });
    // Whole-node reads give the target as users gave it, like reads by index.
    result = decoded(self, result, false);
    // The frame is built from the decoded dataset and indexed by the index column.
    if (!a.truthy("as_df")) return result;
    return self.attr("dataset_to_df")(result.attr("ind"), result.attr("X"), result.attr("y"),
                                      result.attr("props"))
        .attr("set_index")(index_col(self));
}

// Removed values are always left out here. Each group's rows are taken by position from the frame
// stored under the original root and the node name, and concatenated in group order; with no group
// the result stays None.
py::object get_orig_by_index(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object indices = self.attr("_exclude_removed")(a["indices"]);
    py::object groups = self.attr("_resolve_idx")(indices);
    py::object result = py::none();
    const std::string root = text(self.attr("orig_table_root_path"));
    with_handle([&] { return self.attr("_get_connection_pd")(); }, [&](py::handle s) -> py::object {
        for (py::handle g : groups) {
            py::object frame = s.attr("__getitem__")(root + "/" + text(g[py::int_(0)]));
            py::object rows = frame.attr("iloc").attr("__getitem__")(g[py::int_(1)]);
            result = result.is_none() ? rows : d["pd"].attr("concat")(py::make_tuple(result, rows));
        }
        return py::none();
    });
    // Without `with_index`, the index column is dropped and the row labels are renumbered from 0.
    if (result.is_none() || a.truthy("with_index")) return result;
    result.attr("drop")("columns"_a = self.attr("schema").attr("data_schema").attr("index_col"),
                        "inplace"_a = true);
    result.attr("reset_index")("drop"_a = true, "inplace"_a = true);
    return result;
}

// The walk over the main index table in chunks: an iterator that opens the
// file for each step only.
py::object build_chunk_reader(py::module_& m) {
    // State: `_start` is the next row of the main index table, and `_n` is its row count, None
    // until the first step. Each step opens the pandas store twice on the first call and once
    // afterwards.
    ClassBuilder b(m, "_ChunkReader");
    b.doc("Datasets of consecutive chunks of the main index table, read one step at a time.")
        .method(Signature("__init__").arg("self").arg("manager").arg("chunk_size"),
                [](const Args& a) -> py::object {
                    py::object self = a["self"];
                    self.attr("_manager") = a["manager"];
                    self.attr("_chunk_size") = a["chunk_size"];
                    self.attr("_start") = 0;
                    self.attr("_n") = py::none();
                    return py::none();
                })
        .method(Signature("__iter__").arg("self"), [](const Args& a) -> py::object { return a["self"]; })
        .method(Signature("__next__").arg("self"), [](const Args& a) -> py::object {
            py::object self = a["self"];
            py::object manager = self.attr("_manager");
            py::object path = manager.attr("indices_table_path");
            if (self.attr("_n").is_none()) {
                // The count is taken once; rows added to the table later are not reached by this
                // walk. A missing table counts as 0 rows after `require_table_group`, so the first
                // step stops.
                self.attr("_n") = with_handle([&] { return manager.attr("_get_connection_pd")(); }, [&](py::handle s) {
                    if (truthy(s.attr("__contains__")(path))) {
                        return py::object(s.attr("get_storer")(path).attr("nrows"));
                    }
                    require_table_group(manager, s);
                    return py::object(py::int_(0));
                });
            }
            // Python integers: a chunk size beyond any C integer simply takes the rest.
            py::object start = self.attr("_start");
            // Example: with 250 rows and a chunk size of 100 the steps cover rows 0-100, 100-200
            // and 200-250; the fourth step raises StopIteration.
            if (compare(start, self.attr("_n"), Py_GE)) throw py::stop_iteration();
            py::object end = start.attr("__add__")(self.attr("_chunk_size"));
            if (compare(end, self.attr("_n"), Py_GT)) end = self.attr("_n");
            py::object values = with_handle([&] { return manager.attr("_get_connection_pd")(); }, [&](py::handle s) {
                // Rows are selected by position, and only the stored index column's values are
                // kept for the read by index.
                py::object table = s.attr("select")(path, "start"_a = start, "stop"_a = end);
                return py::object(table.attr("__getitem__")(stored_index_col(manager)).attr("to_numpy")());
            });
            // The position moves before the chunk is read by `_get_by_index`, so a failure there
            // skips that chunk on the next step.
            self.attr("_start") = end;
            // `_get_by_index` runs with its defaults: a Dataset without properties and without
            // removed values, so a step can return fewer rows than the chunk size.
            return manager.attr("_get_by_index")(values);
        });
    return b.build();
}

}  // namespace

// The chunk reader class is built once, and each `_read_data` call makes a new iterator over it,
// starting at row 0.
void add_readers(ClassBuilder& b, const Context& c, py::module_& m) {
    const ImportsPtr d = c.d;
    py::object reader = build_chunk_reader(m);
    b.method(Signature("_get_by_nodes")
                 .arg("self")
                 .arg("nodes", "Iterable")
                 .arg("as_df", py::bool_(false))
                 .arg("with_props", py::bool_(false))
                 .arg("with_removed", py::bool_(false))
                 .returns("Union[pd.DataFrame, Dataset]"),
             [d](const Args& a) { return with_safe_unpickling([&] { return get_by_nodes(*d, a); }); },
             "Every stored row of the given nodes, in node order.")
        .method(Signature("_get_by_index")
                    .arg("self")
                    .arg("indices", "Iterable")
                    .arg("as_df", py::bool_(false))
                    .arg("with_props", py::bool_(false))
                    .arg("with_removed", py::bool_(false))
                    .returns("Union[pd.DataFrame, Dataset]"),
                [d](const Args& a) { return with_safe_unpickling([&] { return get_by_index(*d, a); }); },
                "The stored rows of the given index values (each once, in storage order).")
        .method(Signature("_get_orig_by_index").arg("self").arg("indices", "Iterable").arg("with_index", py::bool_(false)),
                [d](const Args& a) {
                    return with_safe_unpickling([&] { return get_orig_by_index(*d, a); });
                },
                "The original rows of the given index values; None when none is stored.")
        .method(Signature("_read_data").arg("self").arg("chunk_size", "int").arg("condition", py::none(), "str"),
                [reader](const Args& a) -> py::object {
                    // A chunk of no rows would never move the walk forward.
                    if (compare(a["chunk_size"], py::int_(0), Py_LE)) {
                        raise(PyExc_ValueError, "chunk_size must be positive, got " + nimbrel::repr(a["chunk_size"]));
                    }
                    // Only `self` and `chunk_size` reach the iterator.
                    return reader(a["self"], a["chunk_size"]);
                },
                "Datasets of consecutive chunks of `chunk_size` rows of the main index table.");
}

}  // namespace nimbrel::hdf5
