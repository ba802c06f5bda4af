// Removal: index values marked as removed (a list kept in the file, left out by
// readers) and whole nodes deleted with their mapping and index rows.
#include "hdf5.hpp"

#include <algorithm>

namespace nimbrel::hdf5 {

namespace {

py::object read_removed_cache(const Imports& d, py::handle self, bool force_reload) {
    // Every addition is flushed, so a loaded list is the stored one.
    if (!force_reload && !self.attr("removed_cache").is_none()) return self.attr("removed_cache");
    with_handle([&] { return self.attr("_get_connection_pd")(); }, [&](py::handle s) -> py::object {
        py::object path = self.attr("removed_path");
        if (py::cast<bool>(s.attr("__contains__")(path))) {
            self.attr("removed_cache") = s.attr("__getitem__")(path).attr("to_numpy")().attr("ravel")();
        } else {
            self.attr("removed_cache") = d["np"].attr("array")(py::list());
        }
        return py::none();
    });
    return self.attr("removed_cache");
}

py::object flush_removed_cache(const Imports& d, py::handle self) {
    py::object frame = d["pd"].attr("DataFrame")(self.attr("removed_cache"));
    with_handle([&] { return self.attr("_get_connection_pd")("a"); }, [&](py::handle s) -> py::object {
        s.attr("put")(self.attr("removed_path"), frame, "track_times"_a = true);
        return py::none();
    });
    return py::none();
}

py::object add_removed_to_cache(const Imports& d, py::handle self, py::handle indices, bool flush) {
    auto add = [&]() -> py::object {
        self.attr("_read_removed_cache")();
        py::object cache = self.attr("removed_cache");
        if (cache.is_none() || py::len(cache) == 0) {
            self.attr("removed_cache") = indices;
        } else {
            self.attr("removed_cache") = d["np"].attr("concatenate")(py::make_tuple(cache, indices));
        }
        if (flush) self.attr("_flush_removed_cache")();
        return py::none();
    };
    if (!flush) return add();
    // The list is read within the change that writes it: a change drops the
    // caches first when the file is not the one they were read from (a
    // loaded manager's first change), which would drop the values just added
    // and write an empty list over the stored one.
    return in_transaction(self, add);
}

py::object exclude_removed(const Imports& d, py::handle self, py::handle indices_in, py::handle dataset) {
    py::object np = d["np"];
    py::object removed = self.attr("_read_removed_cache")();
    py::object indices = np.attr("asarray")(indices_in);
    py::object keep = py::none();
    if (!removed.is_none() && py::len(removed) > 0) {
        keep = np.attr("logical_not")(np.attr("isin")(indices, removed));
        indices = indices.attr("__getitem__")(keep);
    }
    if (dataset.is_none()) return indices;
    py::object ds = py::reinterpret_borrow<py::object>(dataset);
    if (!keep.is_none()) {
        py::list fields;
        for (py::handle f : ds) {
            fields.append(f.is_none() ? py::object(py::none())
                                      : np.attr("asarray")(f).attr("__getitem__")(keep));
        }
        ds = d["Dataset"](*fields);
    }
    return py::make_tuple(indices, ds);
}

py::object remove_nodes(const Imports& d, const Args& a) {
    py::object self = a["self"];
    const std::string root = text(self.attr("table_root_path"));
    py::list cols = features_cols(self);
    const std::vector<py::ssize_t> af = array_features(self);
    for (py::handle node_id : a["node_ids"]) {
        py::object name = table_name_by_node_id(node_id);
        const std::string node = text(name);
        // The arrays first, with their own handle; the mapping and index rows
        // then go through the pandas store, which PyTables will not open for
        // writing while another handle on the file is open.
        py::object natural = d["pt"].attr("NaturalNameWarning");
        with_handle([&] { return self.attr("_get_connection")("a"); }, [&](py::handle f) -> py::object {
            ignoring_warnings(d, natural, [&] {
            for (const char* field : {"idx", "X", "y", "props", "Array"}) {
                try {
                    const std::string which(field);
                    if (which == "Array") {
                        // PyTables warns that it cannot read the variable-length
                        // datasets h5py wrote; it only has to remove them.
                        ignoring_warnings(d, PyExc_UserWarning, [&] {
                            for (py::ssize_t p = 0; p < static_cast<py::ssize_t>(py::len(cols)); ++p) {
                                if (std::find(af.begin(), af.end(), p) == af.end()) continue;
                                f.attr("remove_node")(root + "/Array/" + text(cols[p]) + "/" + node,
                                                      "recursive"_a = true);
                            }
                        });
                    } else if (which == "props") {
                        f.attr("remove_node")("/props/" + node, "recursive"_a = true);
                    } else {
                        f.attr("remove_node")(root + "/" + which + "/" + node, "recursive"_a = true);
                    }
                } catch (py::error_already_set& e) {
                    if (!e.matches(d["NoSuchNodeError"])) throw;
                }
            }
            });
            return py::none();
        });
        self.attr("_remove_index")(name);
    }
    return py::none();
}

py::object remove_index(const Imports& d, py::handle self, py::handle table_name) {
    bool removed = false;
    with_handle([&] { return self.attr("_get_connection_pd")("a"); }, [&](py::handle s) -> py::object {
        py::object mapping_path = self.attr("table_mapping_path");
        py::object main_path = self.attr("indices_table_path");
        // Removing the last node takes the mapping out; then no node is left to remove.
        if (!py::cast<bool>(s.attr("__contains__")(mapping_path))) return py::none();
        py::object mapping = s.attr("__getitem__")(mapping_path);
        // Compared as objects: pandas 3 reads the names as its string type,
        // whose comparison refuses text that UTF-8 cannot encode instead of
        // finding no node by it.
        py::object same = mapping.attr("__getitem__")("table_name").attr("astype")("object")
                              .attr("__eq__")(table_name);
        py::object selected = mapping.attr("__getitem__")(same);
        const py::ssize_t found = py::len(selected);
        if (found == 0) return py::none();
        if (found > 1) raise(PyExc_AssertionError, "Multiple nodes found with table name " + text(table_name));
        py::object number = selected.attr("__getitem__")("table_idx").attr("iloc").attr("__getitem__")(0);
        // Both tables are read before either is rewritten, so a file without an
        // index table is refused before the mapping changes.
        py::object table = s.attr("__getitem__")(main_path);
        put_table(s, mapping_path, mapping.attr("__getitem__")(same.attr("__invert__")()),
                  py::make_tuple("table_name", "table_idx"), py::int_(100));
        py::object other = table.attr("__getitem__")("table_idx").attr("__ne__")(number);
        // PyTables warns of column names that are no Python identifiers (an
        // index column "9" or "order id"), which the tables address by name
        // only, as the writes of these tables do.
        ignoring_warnings(d, d["pt"].attr("NaturalNameWarning"), [&] {
            put_table(s, main_path, table.attr("__getitem__")(other),
                      py::make_tuple(stored_index_col(self), "table_idx", "idx"));
        });
        removed = true;
        return py::none();
    });
    if (removed) self.attr("_clear_cache")();
    return py::none();
}

}  // namespace

void add_removal(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.method(Signature("_exclude_removed").arg("self").arg("indices").arg("dataset", py::none()),
             [d](const Args& a) { return exclude_removed(*d, a["self"], a["indices"], a["dataset"]); },
             "`indices` without removed values; with a dataset, the pair (kept indices, dataset "
             "without the removed rows).")
        .method(Signature("_remove").arg("self").arg("indices"),
                [d](const Args& a) -> py::object {
                    return add_removed_to_cache(*d, a["self"], (*d)["np"].attr("asarray")(a["indices"]), true);
                },
                "Mark index values as removed.")
        .method(Signature("_remove_nodes").arg("self").arg("node_ids", "List[str]"),
                [d](const Args& a) { return in_transaction(a["self"], [&] { return remove_nodes(*d, a); }); },
                "Delete whole nodes: their arrays, properties, mapping and index rows.")
        .method(Signature("_remove_index").arg("self").arg("table_name", "str").returns("None"),
                [d](const Args& a) { return in_transaction(a["self"], [&] { return remove_index(*d, a["self"], a["table_name"]); }); },
                "Take a node's mapping row and main index rows out of the file.")
        .method(Signature("_read_removed_cache").arg("self").arg("force_reload", py::bool_(false)),
                [d](const Args& a) {
                    return with_safe_unpickling(
                        [&] { return read_removed_cache(*d, a["self"], a.truthy("force_reload")); });
                })
        .method(Signature("_get_removed").arg("self"),
                [](const Args& a) -> py::object { return a["self"].attr("_read_removed_cache")(); },
                "The removed index values, in order of removal.")
        .method(Signature("_add_removed_to_cache").arg("self").arg("indices").arg("flush", py::bool_(true)),
                [d](const Args& a) {
                    return add_removed_to_cache(*d, a["self"], a["indices"], a.truthy("flush"));
                })
        .method(Signature("_flush_removed_cache").arg("self"),
                [d](const Args& a) { return in_transaction(a["self"], [&] { return flush_removed_cache(*d, a["self"]); }); });
}

}  // namespace nimbrel::hdf5
