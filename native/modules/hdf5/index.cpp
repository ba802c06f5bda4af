// The index cache, resolution of index values to (node table, row positions,
// index values) groups, and the assembly of per-node results.
#include "hdf5.hpp"

namespace nimbrel::hdf5 {

namespace {

// The index cache is kept as the rows loaded (or last joined) plus the index
// rows of the nodes written since, joined only when the cache is next read: a
// join per written node copied and searched every row stored so far, so a
// build of many leaves spent time quadratic in its rows on it.  Setting the
// cache (a reload, or None to drop it) drops the pending rows with it.
constexpr const char* kCacheRows = "_index_cache_rows";
constexpr const char* kCachePending = "_index_cache_pending";

py::object cache_rows(py::handle self) { return py::getattr(self, kCacheRows, py::none()); }

py::object set_index_cache(py::handle self, py::handle value) {
    self.attr(kCacheRows) = value;
    self.attr(kCachePending) = py::list();
    return py::none();
}

py::object joined_index_cache(const Imports& d, py::handle self) {
    py::object rows = cache_rows(self);
    py::object pending = py::getattr(self, kCachePending, py::none());
    if (rows.is_none() || pending.is_none() || py::len(pending) == 0) return rows;
    py::list frames;
    frames.append(rows);
    for (py::handle f : pending) frames.append(f);
    py::object joined = d["pd"].attr("concat")(frames);
    // A value stored before keeps its first row, as a reload keeps it; the
    // search for repeats runs only when the joined rows hold any.
    py::object col = stored_index_col(self);
    if (!truthy(joined.attr("__getitem__")(col).attr("is_unique"))) {
        joined = joined.attr("drop_duplicates")("subset"_a = py::make_tuple(col), "keep"_a = "first");
    }
    set_index_cache(self, joined);
    return joined;
}

py::object read_index_cache(const Imports& d, py::handle self) {
    if (!cache_rows(self).is_none()) return py::none();
    with_handle([&] { return self.attr("_get_connection_pd")(); }, [&](py::handle s) -> py::object {
        py::list frames;
        for (const char* attr : {"indices_table_path", "indices_buffer_table_path"}) {
            py::object path = self.attr(attr);
            if (py::cast<bool>(s.attr("__contains__")(path))) frames.append(s.attr("__getitem__")(path));
        }
        if (py::len(frames) > 0) {
            py::object cache = d["pd"].attr("concat")(frames);
            cache = cache.attr("drop_duplicates")("subset"_a = py::make_tuple(stored_index_col(self)),
                                                  "keep"_a = "first");
            self.attr("index_cache") = cache;
        }
        py::object mapping_path = self.attr("table_mapping_path");
        py::dict mapping;
        if (py::cast<bool>(s.attr("__contains__")(mapping_path))) {
            py::object m = s.attr("__getitem__")(mapping_path);
            py::object names = m.attr("__getitem__")("table_name").attr("tolist")();
            py::object numbers = m.attr("__getitem__")("table_idx").attr("tolist")();
            for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(names)); ++i) {
                mapping[names[py::int_(i)]] = numbers[py::int_(i)];
            }
        }
        self.attr("mapping_cache") = mapping;
        return py::none();
    });
    return py::none();
}

py::dict inverse(py::handle mapping) {
    py::dict inv;
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) inv[item.second] = item.first;
    return inv;
}

py::object resolve_idx(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object np = d["np"];
    py::object indices = np.attr("asarray")(a["indices"]);
    self.attr("_read_index_cache")();
    py::object cache = self.attr("index_cache");
    py::object mapping = self.attr("mapping_cache");
    if (cache.is_none()) {
        with_handle([&] { return self.attr("_get_connection_pd")(); }, [&](py::handle s) {
            require_table_group(self, s);
            return py::none();
        });
        return py::list();
    }
    py::object col = stored_index_col(self);
    py::dict inv = inverse(mapping);
    py::list groups;
    // Polars pays for its import (a third of a second) only on large tables;
    // below POLARS_MIN_ROWS index rows the numpy path is as fast.
    const bool polars = a.truthy("use_polars") &&
                        compare(py::int_(py::len(cache)), d["module"].attr("POLARS_MIN_ROWS"), Py_GE) &&
                        !d["find_spec"]("polars").is_none();
    if (polars) {
        const py::object& pl = d["polars"];
        py::object result;
        try {
            // Polars hands groups back in the order its threads finish them;
            // sorting by node table gives the pandas path's order (its groupby
            // sorts the keys), so reads never depend on the number of CPUs.
            result = pl.attr("from_pandas")(cache)
                         .attr("lazy")()
                         .attr("filter")(pl.attr("col")(col).attr("is_in")(indices))
                         .attr("group_by")("table_idx", "maintain_order"_a = true)
                         .attr("agg")(pl.attr("col")("idx"), pl.attr("col")(col))
                         .attr("sort")("table_idx")
                         .attr("collect")();
        } catch (py::error_already_set& e) {
            // Polars refuses to compare values of different kinds (text requested
            // against integer index values) where pandas finds no match; the pandas
            // path answers such requests.
            if (!e.matches(pl.attr("exceptions").attr("PolarsError"))) throw;
        }
        if (result) {
            for (py::handle row : result.attr("iter_rows")()) {
                groups.append(py::make_tuple(inv.attr("__getitem__")(row[py::int_(0)]),
                                             np.attr("asarray")(row[py::int_(1)]),
                                             np.attr("asarray")(row[py::int_(2)])));
            }
            return groups;
        }
    }
    // The matching rows grouped by node number in ascending order, each group
    // in table order (as a pandas groupby gives them), by one stable sort
    // rather than a frame per group.
    py::object values = cache.attr("__getitem__")(col);
    py::object rows = np.attr("flatnonzero")(values.attr("isin")(indices).attr("to_numpy")());
    const py::ssize_t found = py::len(rows);
    if (found == 0) return groups;
    py::object numbers = cache.attr("__getitem__")("table_idx").attr("to_numpy")().attr("__getitem__")(rows);
    py::object order = np.attr("argsort")(numbers, "kind"_a = "stable");
    rows = rows.attr("__getitem__")(order);
    numbers = numbers.attr("__getitem__")(order);
    py::object positions = cache.attr("__getitem__")("idx").attr("to_numpy")();
    py::object stored = values.attr("to_numpy")();
    py::object starts = np.attr("flatnonzero")(np.attr("diff")(numbers)).attr("__add__")(1);
    py::list bounds = starts.attr("tolist")();
    bounds.insert(0, py::int_(0));
    bounds.append(py::int_(found));
    for (py::ssize_t g = 0; g + 1 < static_cast<py::ssize_t>(py::len(bounds)); ++g) {
        const py::object start = bounds[g];
        const py::object stop = bounds[g + 1];
        py::object part = rows.attr("__getitem__")(py::slice(start, stop, py::none()));
        groups.append(py::make_tuple(inv.attr("__getitem__")(numbers.attr("__getitem__")(start)),
                                     positions.attr("__getitem__")(part), stored.attr("__getitem__")(part)));
    }
    return groups;
}

}  // namespace

void extend_index_cache(py::handle self, py::handle frame) {
    if (cache_rows(self).is_none()) return;
    py::getattr(self, kCachePending).attr("append")(frame);
}

void require_table_group(py::handle self, py::handle store) {
    // Taking out every node takes the index tables out and leaves their group,
    // as does a file with no rows yet: no row is stored. A file without the
    // group holds none of a manager's tables.
    if (truthy(store.attr("__contains__")(self.attr("table_root_path")))) return;
    raise(PyExc_ValueError, "The data file " + text(self.attr("db_file")) + " has no index table (" +
                                text(self.attr("indices_table_path")) +
                                "): it was not written by this data manager or is damaged");
}

py::object gather_data(const Imports& d, py::handle self, py::handle data, bool as_df) {
    py::object np = d["np"];
    py::list items(py::reinterpret_borrow<py::object>(data));
    py::object ds;
    if (py::len(items) == 0) {
        ds = d["Dataset"]("ind"_a = np.attr("array")(py::list(), "dtype"_a = np.attr("int32")),
                          "X"_a = np.attr("ones")(py::make_tuple(0, py::len(features_cols(self)))),
                          "y"_a = np.attr("array")(py::list()), "props"_a = np.attr("array")(py::list()));
    } else if (py::len(items) == 1) {
        ds = items[0];
    } else {
        ds = d["Dataset"](*py::tuple(d["concat_arrays"](items)));
    }
    if (!as_df) return ds;
    return self.attr("dataset_to_df")(ds.attr("ind"), ds.attr("X"), ds.attr("y"), ds.attr("props"))
        .attr("set_index")(index_col(self));
}

void add_index(ClassBuilder& b, const Context& c) {
    const ImportsPtr d = c.d;
    b.property(
         "index_cache",
         // Under the store lock, as the writers that extend the cache run: a
         // node's rows added while another thread joins would otherwise be lost.
         [d](const Args& a) { return with_safe_unpickling([&] { return joined_index_cache(*d, a["self"]); }); },
         [](const Args& a) { return with_safe_unpickling([&] { return set_index_cache(a["self"], a["value"]); }); })
        .method(Signature("_read_index_cache").arg("self"),
             [d](const Args& a) {
                 return with_safe_unpickling([&] { return read_index_cache(*d, a["self"]); });
             },
             "Load the index tables and the node mapping once.")
        .method(Signature("_resolve_idx").arg("self").arg("indices", "Iterable").arg("use_polars", py::bool_(true), "bool"),
                [d](const Args& a) { return resolve_idx(*d, a); },
                "One (node table name, row positions, index values) group per node table "
                "holding any of `indices`.")
        .method(Signature("_gather_data").arg("self").arg("data").arg("as_df"),
                [d](const Args& a) { return gather_data(*d, a["self"], a["data"], a.truthy("as_df")); },
                "One dataset (or frame indexed by the index values) from per-node datasets.");
}

}  // namespace nimbrel::hdf5
