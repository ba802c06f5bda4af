// Shared declarations of the array helpers module.
#pragma once

#include "nimbrel/toolkit.hpp"
#include "nimbrel/arrays.hpp"

namespace nimbrel::array_ops {

// Function bodies reach the names module.cpp's start() binds through Imports.

// Installed version of `module` (its __version__) compared with `threshold` in
// PEP 440 order; read anew on every call so tests can patch the version.
bool version_below(const Imports& d, py::handle module, const char* threshold);

// The module's own helpers, callable from C++ by other helpers.
py::object pd_factorize(const Imports& d, py::handle a);
py::object unique(const Imports& d, py::handle X, bool return_counts, bool return_index,
                  bool return_inverse);
void check_same_length(const std::vector<py::object>& arrays, bool allow_none);
// `value` (None: none) as one float64 factor per row of a matrix of n rows,
// named "root" in the refusal.
std::optional<Vector<double>> row_factors(py::handle value, std::int64_t n);
// `value`, refused when negative (`name` names it).
std::int64_t count_value(std::int64_t value, const char* name);

// Registration, one function per concern, in the module's definition order.
void def_check_random_state(py::module_& m, const ImportsPtr& d);
void def_pd_factorize(py::module_& m, const ImportsPtr& d);
void def_np_hstack(py::module_& m, const ImportsPtr& d);
void def_np_concatenate(py::module_& m, const ImportsPtr& d);
void def_unique(py::module_& m, const ImportsPtr& d);
void def_unique_1d_pd(py::module_& m, const ImportsPtr& d);
void def_unique_2d_hash(py::module_& m, const ImportsPtr& d);
void def_argisin(py::module_& m, const ImportsPtr& d);
void def_check_same_length(py::module_& m, const ImportsPtr& d);
void def_isin_select(py::module_& m, const ImportsPtr& d);
void def_expand_and_select(py::module_& m, const ImportsPtr& d);
void def_reindex_after_delete(py::module_& m, const ImportsPtr& d);
void def_delete_and_shift(py::module_& m, const ImportsPtr& d);
void def_shift_indexes(py::module_& m, const ImportsPtr& d);
void def_setdiff1d(py::module_& m, const ImportsPtr& d);
void def_intersect1d(py::module_& m, const ImportsPtr& d);
void def_group_by_label(py::module_& m, const ImportsPtr& d);
void def_normalize_probs(py::module_& m, const ImportsPtr& d);
void def_to_python_obj(py::module_& m, const ImportsPtr& d);
void def_filter_missing_and_inf(py::module_& m, const ImportsPtr& d);
void def_take_rows(py::module_& m, const ImportsPtr& d);
void def_centre_rows(py::module_& m, const ImportsPtr& d);
void def_block_products(py::module_& m, const ImportsPtr& d);
void def_indicators(py::module_& m, const ImportsPtr& d);


}  // namespace nimbrel::array_ops
