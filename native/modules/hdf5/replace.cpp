// In-place replacement of stored feature rows and target values, and clearing
// of the buffer node.
#include "hdf5.hpp"

namespace nimbrel::hdf5 {

namespace {

py::object replace(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object np = d["np"];
    py::object pd = d["pd"];
    py::object indices = as_rows(d, a["indices"], "indices", 1, -1);
    const py::ssize_t n_in = py::len(indices);
    py::object X = a.is_none("X") ? py::object(py::none()) : as_rows(d, a["X"], "X", 2, n_in);
    py::object y = a.is_none("y") ? py::object(py::none()) : as_rows(d, a["y"], "y", 1, n_in);
    // Stored targets of mixed types are codes; new values are stored the same way.
    if (!y.is_none()) y = self.attr("_target_to_store")(y);
    py::object groups = self.attr("_resolve_idx")(indices);
    py::dict request;
    request["ind"] = indices;
    request["idx"] = np.attr("arange")(py::len(indices));
    py::object request_frame = pd.attr("DataFrame")(request);
    with_handle([&] { return self.attr("_get_connection")("a"); }, [&](py::handle f) -> py::object {
        py::object group = f.attr("get_node")(self.attr("table_root_path"));
        for (py::handle g : groups) {
            const std::string node = text(g[py::int_(0)]);
            py::dict stored;
            stored["ind"] = g[py::int_(2)];
            stored["idx"] = g[py::int_(1)];
            py::object pairs = request_frame.attr("merge")(pd.attr("DataFrame")(stored), "on"_a = "ind",
                                                            "how"_a = "inner",
                                                            "suffixes"_a = py::make_tuple("_in", "_table"));
            py::object at = pairs.attr("__getitem__")("idx_table").attr("tolist")();
            py::object from = pairs.attr("__getitem__")("idx_in").attr("tolist")();
            const py::ssize_t n = py::len(at);
            // PyTables takes point selections only on one-dimensional arrays, so
            // rows are written one by one.
            for (const char* field : {"X", "y"}) {
                py::object values = std::string(field) == "X" ? X : y;
                if (values.is_none()) continue;
                py::object parent = group.attr("_f_get_child")(field);
                py::object arr = parent.attr("_f_get_child")(node);
                py::object source = np.attr("asarray")(values);
                // The file keeps text as fixed-width bytes: text longer than a
                // stored array's width would be cut, so the array is written
                // again, wide enough. So are numbers its type cannot hold (a
                // target widened to floats after the array was written as
                // integers), in the type that holds both.
                py::object held = arr.attr("dtype");
                const std::string kind = text(source.attr("dtype").attr("kind"));
                if (text(held.attr("kind")) == "S" && kind == "U") source = text_to_file(d, source);
                const std::string held_kind = text(held.attr("kind"));
                const std::string source_kind = text(source.attr("dtype").attr("kind"));
                const auto number = [](const std::string& k) {
                    return k == "i" || k == "u" || k == "f";
                };
                const bool wider_text = held_kind == "S" && source_kind == "S" &&
                                        compare(source.attr("dtype").attr("itemsize"),
                                                held.attr("itemsize"), Py_GT);
                const bool wider_numbers =
                    number(held_kind) && number(source_kind) &&
                    !truthy(np.attr("can_cast")(source.attr("dtype"), held, "casting"_a = "safe"));
                if (wider_text || wider_numbers) {
                    py::object as = wider_text ? py::object(source.attr("dtype"))
                                               : np.attr("promote_types")(held, source.attr("dtype"));
                    py::object whole = arr.attr("read")().attr("astype")(as);
                    // An array in memory takes all the rows in one assignment.
                    whole.attr("__setitem__")(at, source.attr("__getitem__")(from));
                    ignoring_warnings(d, d["pt"].attr("NaturalNameWarning"), [&] {
                        f.attr("remove_node")(parent, node);
                        f.attr("create_array")(parent, node, whole);
                    });
                    continue;
                }
                for (py::ssize_t i = 0; i < n; ++i) {
                    arr.attr("__setitem__")(at[py::int_(i)], source.attr("__getitem__")(from[py::int_(i)]));
                }
            }
        }
        return py::none();
    });
    return py::none();
}

py::object clear_buffer(py::handle self) {
    with_handle([&] { return self.attr("_get_connection_pd")("a"); }, [&](py::handle s) -> py::object {
        py::object path = self.attr("indices_buffer_table_path");
        if (py::cast<bool>(s.attr("__contains__")(path))) {
            s.attr("remove")(path);
            self.attr("index_cache") = py::none();
        }
        return py::none();
    });
    with_handle([&] { return self.attr("_get_connection")("a"); }, [&](py::handle f) -> py::object {
        py::object group = f.attr("get_node")(self.attr("table_root_path"));
        for (const char* field : {"X", "y"}) {
            py::object child = child_or_none(group, field);
            if (!child.is_none() && py::cast<bool>(child.attr("__contains__")(kTableBuffer))) {
                f.attr("remove_node")(child, kTableBuffer);
            }
        }
        return py::none();
    });
    return py::none();
}

// Every stored target array rewritten as the codes of its values, read in the
// type the target was stored in.  The coded arrays are written aside in a
// group of their own and swapped in for the target group as a whole, so that a
// failed write leaves every stored array as it was: a mix of coded and uncoded
// arrays would be read back wrong.
py::object code_stored_target(const Imports& d, py::handle self) {
    static const char* const kAside = "y_coded";
    static const char* const kOld = "y_uncoded";
    py::object stored_as = target_dtype(self);
    with_handle([&] { return self.attr("_get_connection")("a"); }, [&](py::handle f) -> py::object {
        py::object root = self.attr("table_root_path");
        if (!py::cast<bool>(f.attr("__contains__")(root))) return py::none();
        py::object group = f.attr("get_node")(root);
        py::object yg = child_or_none(group, "y");
        if (yg.is_none()) return py::none();
        py::list names = d["sorted"](yg.attr("_v_children").attr("keys")());
        py::list codes;
        for (py::handle name : names) {
            py::object values =
                text_from_file(d, yg.attr("_f_get_child")(name).attr("read")()).attr("astype")(stored_as);
            codes.append(self.attr("_encode_categorical_y")(values));
        }
        // Left over by a run that stopped before its swap.
        for (const char* stale : {kAside, kOld}) {
            py::object node = child_or_none(group, stale);
            if (!node.is_none()) f.attr("remove_node")(node, "recursive"_a = true);
        }
        auto drop = [&](py::object node) {
            try {
                f.attr("remove_node")(node, "recursive"_a = true);
            } catch (py::error_already_set&) {
                // The recode's own error is the one to report.
            }
        };
        py::object fresh = f.attr("create_group")(group, kAside);
        try {
            ignoring_warnings(d, d["pt"].attr("NaturalNameWarning"), [&] {
                for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(names)); ++i) {
                    f.attr("create_array")(fresh, names[i], codes[i]);
                }
            });
        } catch (...) {
            drop(fresh);
            throw;
        }
        f.attr("rename_node")(yg, kOld);
        try {
            f.attr("rename_node")(fresh, "y");
        } catch (...) {
            try {
                f.attr("rename_node")(yg, "y");
            } catch (py::error_already_set&) {
                // As above.
            }
            drop(fresh);
            throw;
        }
        f.attr("remove_node")(yg, "recursive"_a = true);
        return py::none();
    });
    return py::none();
}

}  // namespace

void add_replace(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.method(Signature("_replace").arg("self").arg("indices", "np.ndarray").arg("X").arg("y", py::none()),
             [d](const Args& a) { return in_transaction(a["self"], [&] { return replace(*d, a); }); }, "Modify X/y data for given indices.")
        .method(Signature("_clear_buffer").arg("self"), [](const Args& a) { return in_transaction(a["self"], [&] { return clear_buffer(a["self"]); }); },
                "Drop the buffer node's index table and its feature and target arrays.")
        .method(Signature("_code_stored_target").arg("self"),
                [d](const Args& a) { return in_transaction(a["self"], [&] { return code_stored_target(*d, a["self"]); }); },
                "Rewrite every stored target array as the codes of its values.");
}

}  // namespace nimbrel::hdf5
