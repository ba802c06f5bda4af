// Shared declarations of nimbrel.data.hdf5: the data manager that keeps the
// sampled rows of a coreset tree in one local HDF5 file.
#pragma once

#include "nimbrel/toolkit.hpp"

namespace nimbrel::hdf5 {

// Function bodies reach the names module.cpp's start() binds through Imports.
// The constants SLICE_SIZE, SLICE_THRESHOLD and POLARS_MIN_ROWS are read from
// "module" (this module) at each use.
struct Context {
    ImportsPtr d;
    ClassRef cls;
};

inline constexpr const char* kTableBuffer = "table_buffer";

// "table_" + str(node_id) for a truthy id, the id itself otherwise.
py::object table_name_by_node_id(py::handle node_id);

// Runs body with PyTables unpickling only plain values and numpy arrays, so that
// reading a file made elsewhere runs none of its code.  Blocks of all threads
// take one lock, so they also run one at a time.
py::object with_safe_unpickling(const std::function<py::object()>& body);

// The module's imports, made once at module start (for code that runs under
// the store lock, outside a method's own reach of them).
const Imports& imports();

// Opens a handle with open(), runs body(handle) and closes the handle
// afterwards, also when body fails, as a `with` block on the handle would.
// Opening, reading and closing all run inside with_safe_unpickling: a file's
// attributes are unpickled as soon as the file is opened, and every read of a
// store, attributes included, must run none of a file's code.
template <class Open, class F>
py::object with_handle(Open&& open, F&& body) {
    return with_safe_unpickling([&]() -> py::object {
        py::object handle = open();
        py::object result;
        try {
            result = body(handle);
        } catch (...) {
            try {
                handle.attr("close")();
            } catch (py::error_already_set&) {
                // The block's own error is the one the caller needs.
            }
            throw;
        }
        // Written data reaches the file at the flush, whose failure (a full
        // disk) raises here; at a close, HDF5 may only report it to a
        // destructor that cannot raise, and the change would count as made.
        handle.attr("flush")();
        handle.attr("close")();
        return result;
    });
}

// The file the openers open: the copy a change is being written into while
// in_transaction runs, else db_file.
py::object store_path(py::handle self);

// Runs body as one change of the file: written into a copy that replaces the
// file only when body succeeds (see transaction.cpp).
py::object in_transaction(py::handle self, const std::function<py::object()>& body);

// While a change runs, its node writes share one open HDFStore on the copy
// (opened on first use): opening the file and loading its tables cost more
// than a node's rows. It is closed (flushed, so that a failed write raises)
// before the change is checked, and before anything else opens the file.
py::object shared_store(py::handle self);
// Closes the shared store, if open; `quietly` keeps its errors from the caller
// (who is reporting an error of its own).
void release_shared_store(py::handle self, bool quietly);

// Once per manager: removes the copies killed writers left beside the file
// and warns of each change of this file that was lost that way.
void notice_interrupted_writes(py::handle self);

// Common reads of the manager's state.
// The index column's label, as the caller gave it (frames handed back carry it).
py::object index_col(py::handle self);
// The name of the index column in the file's index tables, whose columns
// pandas queries by text names only: the label where it is text, else its
// text, kept apart from the tables' "table_idx" and "idx".
py::object stored_index_col(py::handle self);
py::list features_cols(py::handle self);
// Positions of the array-valued feature columns, empty when there are none.
std::vector<py::ssize_t> array_features(py::handle self);
py::object target_dtype(py::handle self);
bool y_mixed_types(py::handle self);
std::string text(py::handle value);  // str(value)

// The file keeps text as fixed-width bytes: text arrays go in as their UTF-8
// bytes and come back decoded, so that text in any language reads back as it
// was written (ASCII text gives the same bytes as before).  Other arrays pass
// unchanged.
py::object text_to_file(const Imports& d, py::handle arr);
py::object text_from_file(const Imports& d, py::handle arr);

py::object gather_data(const Imports& d, py::handle self, py::handle data, bool as_df);

// Adds a node's index rows (appended to the main index table) to the loaded
// index cache, as a reload would read them; nothing while no cache is loaded.
void extend_index_cache(py::handle self, py::handle frame);

// For a file without index tables, open as `store`: returns when the file is a
// manager's file without rows, else raises ValueError naming the file.
void require_table_group(py::handle self, py::handle store);

// Rewrites a pandas table whole (format "table"); a frame without rows takes
// the table out.
void put_table(py::handle store, py::handle path, py::handle frame, py::handle data_columns,
               py::handle min_itemsize = py::none());

// `value` as a numpy array of `ndim` dimensions and, for n >= 0, n rows; else ValueError.
py::object as_rows(const Imports& d, py::handle value, const char* name, int ndim, py::ssize_t n);


// Runs body with warnings of `category` ignored.
void ignoring_warnings(const Imports& d, py::handle category, const std::function<void()>& body);

// A group's child by name, or None.
py::object child_or_none(py::handle group, const std::string& name);

void add_state(ClassBuilder& b, const Context& c);
void add_writers(ClassBuilder& b, const Context& c);
void add_index(ClassBuilder& b, const Context& c);
void add_readers(ClassBuilder& b, const Context& c, py::module_& m);
void add_removal(ClassBuilder& b, const Context& c);
void add_replace(ClassBuilder& b, const Context& c);
void add_persistence(ClassBuilder& b, const Context& c);

}  // namespace nimbrel::hdf5
