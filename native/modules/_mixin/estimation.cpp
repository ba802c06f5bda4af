// EstimationMixin: sensitivity estimators built from a tree's coresets, saved
// and loaded with the preprocessing they need.
//
// An estimator is made in three stages: the coreset of a level with its
// estimation state (the nodes' states united, or computed afresh on the
// level's rows), the estimated sensitivities of the samples every leaf keeps
// (and of the buffer), then the estimator's sampling tables from those.  The
// second stage is the costly one: it runs over memory-bounded pieces whose
// fetching and one-hot encoding stay on the caller's thread while the
// estimating kernels (which release the GIL) run on the shared thread pool.
#include "mixin.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>

namespace nimbrel::mixin {
namespace {

const char* const kUnified = "unified";
const char* const kLightweight = "lightweight";
const char* const kPerFeature = "lightweight_per_feature";
// What get_estimators hands from_coreset itself.
const char* const kReserved[] = {"coreset", "sensitivities", "y"};
// More pieces in flight than this would each hold next to no rows.
const py::ssize_t kMaxWorkers = 1 << 16;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "<seconds since start>.3f seconds" in yellow, as the timed progress lines end.
std::string elapsed(const Imports& d, double start) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f seconds", now_seconds() - start);
    return str(d["colored"](text, "yellow"));
}

// One line on standard output, written at once (with its line end) so that
// the lines of the worker threads and of the caller never interleave.
void print_line(const std::string& text) { py::print(py::str(text + "\n"), "end"_a = ""); }

// One line on standard output: the local time, then `text`; nothing unless
// the caller asked for progress (`verbose`), as a quiet build prints nothing.
void progress(const Imports& d, bool verbose, const std::string& text) {
    if (verbose) print_line(str(d["localtime"]()) + text);
}

bool exact_int(py::handle value) { return PyLong_CheckExact(value.ptr()); }

// ---------------------------------------------------------------------------
// Estimator class and coreset for estimation
// ---------------------------------------------------------------------------

py::object estimator_cls(const Imports& d, py::handle self, py::handle tree_idx) {
    py::object algorithm = self.attr("_tree_coreset_params")(tree_idx)["algorithm"];
    py::object types = self.attr("_estimator_types");
    if (!types.contains(algorithm)) {
        raise(PyExc_ValueError, one_of_message("estimator type", types, algorithm, true));
    }
    if (compare(algorithm, py::str(kUnified), Py_EQ)) return d["SensitivityEstimatorUnified"];
    if (compare(algorithm, py::str(kLightweight), Py_EQ) ||
        compare(algorithm, py::str(kPerFeature), Py_EQ)) {
        return d["SensitivityEstimatorLightweight"];
    }
    // A service listed an algorithm that no estimator class serves.
    py::list served;
    for (const char* name : {kUnified, kLightweight, kPerFeature}) served.append(name);
    raise(PyExc_ValueError, one_of_message("estimator type", served, algorithm, true));
}

// The nodes whose coresets are united for `level` and the sequence bounds.
py::object union_nodes(py::handle self, py::handle tree, py::handle level, py::handle seq_from,
                       py::handle seq_to) {
    if (seq_from.is_none() && seq_to.is_none()) {
        return py::tuple(tree.attr("get_all_nodes_at_some_generalised_level")(level))[0];
    }
    // Generalised level `level`: the heads at it or deeper, with the nodes of
    // the level itself in place of any head of the same address.
    py::dict due;
    const py::dict heads = self.attr("_get_tree_heads")();
    for (auto item : heads) {
        py::object node_level = py::tuple(py::reinterpret_borrow<py::object>(item.first))[0];
        if (compare(node_level, level, Py_GE)) {
            due[item.first] = item.second;
        }
    }
    py::ssize_t position = 0;
    for (py::handle node : tree[level]) {
        due[py::make_tuple(level, position++)] = node.attr("n_represents");
    }
    py::list bounds;
    bounds.append(seq_from);
    bounds.append(seq_to);
    py::list strict;
    strict.append(py::bool_(false));
    strict.append(py::bool_(false));
    return tree.attr("compute_seq_nodes")(due, "seq_params"_a = bounds, "seq_operators"_a = strict);
}

py::object coreset_for_estimation(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object tree_idx = a["tree_idx"], level = a["level"];
    py::object seq_from = a["seq_from"], seq_to = a["seq_to"];
    py::object data = self.attr("_get_tree_coreset")(
        "tree_idx"_a = tree_idx, "level"_a = level, "seq_from"_a = seq_from,
        "seq_to"_a = seq_to, "with_index"_a = py::none(), "inverse_class_weight"_a = py::none(),
        "preprocessing_stage"_a = "auto", "sparse_threshold"_a = d["SPARSE_THRESHOLD"], "as_df"_a = false,
        "return_preprocessing"_a = true);
    py::object pp = data["preprocessing"];
    py::object manager = self.attr("data_manager");
    py::object expand = manager.attr("expand_encoded_used_categories");
    py::dict prep;
    prep["missing_values"] = pp.attr("missing_values_params");
    prep["ohe_used_categories"] = expand(pp.attr("ohe_used_categories"),
                                         pp.attr("ohe_cat_features_idxs"),
                                         "include_mapping"_a = false);
    prep["te_used_categories"] = expand(pp.attr("te_used_categories"),
                                        pp.attr("te_cat_features_idxs"),
                                        "include_mapping"_a = false);
    // How a user's rows are read into the rows the model takes (feature
    // names, value forms, times, categories): an estimator reads raw rows as
    // predict does, also in another process from the saved file.
    prep["reading"] = manager.attr("reading_record")();
    py::object ohe_encoded = expand(pp.attr("ohe_used_categories"),
                                    pp.attr("ohe_cat_features_idxs"), "include_mapping"_a = false,
                                    "keep_encoded"_a = true)["order"];
    py::object te_encoded = expand(pp.attr("te_used_categories"), pp.attr("te_cat_features_idxs"),
                                   "include_mapping"_a = false, "keep_encoded"_a = true)["order"];
    py::object tree = self.attr("_training_tree")(tree_idx);
    // The tree's own parameters: the algorithm the nodes were computed with
    // (whose states the union takes) and the keywords of its sensitivity.
    py::dict params(tree.attr("coreset_params"));
    py::object coreset;
    if (truthy(self.attr("build_w_estimation"))) {
        py::list coresets;
        for (py::handle node : union_nodes(self, tree, level, seq_from, seq_to)) {
            py::object c = node.attr("coreset");
            // A chunk without a valid row has no coreset: nothing to unite.
            if (!c.is_none()) coresets.append(c);
        }
        if (py::len(coresets) == 0) {
            raise(PyExc_ValueError,
                  format("No node of tree {} at level {} (seq_from={!r}, seq_to={!r}) holds a "
                         "coreset to build an estimator from",
                         tree_idx, level, seq_from, seq_to));
        }
        for (py::handle c : coresets) {
            if (!truthy(c.attr("enable_estimation"))) {
                raise(PyExc_ValueError,
                      "Not all selected coresets have enable estimation on. Rebuild");
            }
        }
        coreset = self.attr("_coreset_cls")(**params);
        coreset.attr("union")(coresets);
    } else {
        coreset = self.attr("_coreset_cls")(**params);
        coreset.attr("compute_sensitivities")("X"_a = data["X"], "y"_a = data["y"],
                                              "w"_a = data["w"]);
    }
    return py::make_tuple(coreset, prep, ohe_encoded, te_encoded);
}

// ---------------------------------------------------------------------------
// Leaf sensitivities
// ---------------------------------------------------------------------------

// Leaves are estimated on the random samples they keep: a tree whose leaves
// keep none would give an estimator of the buffer alone.
void require_leaf_samples(py::handle self, py::handle tree_idx) {
    py::object tree = self.attr("_training_tree")(tree_idx);
    py::object leaves = tree.attr("tree")[py::int_(0)];
    if (py::len(leaves) == 0) return;
    for (py::handle leaf : leaves) {
        if (py::len(leaf.attr("random_sample_indexes")) > 0) return;
    }
    raise(PyExc_ValueError,
          format("The leaves of tree {} keep no random samples, and an estimator learns from "
                 "them: build the service with chunk_sample_ratio above 0 (it is {!r})",
                 tree_idx, self.attr("chunk_sample_ratio")));
}

// Columns after encoding: numeric columns that stay, plus one per category
// of each one-hot encoded column that stays.
py::ssize_t encoded_width(py::ssize_t n_features, py::handle order, py::handle removed) {
    py::set gone;
    for (py::handle c : removed) gone.add(py::int_(py::reinterpret_borrow<py::object>(c)));
    py::ssize_t width = n_features - static_cast<py::ssize_t>(py::len(gone));
    for (auto item : py::reinterpret_borrow<py::dict>(order)) {
        if (gone.contains(py::int_(py::reinterpret_borrow<py::object>(item.first)))) continue;
        width += static_cast<py::ssize_t>(py::len(item.second)) - 1;
    }
    return width;
}

// What the pieces' tasks share: read by the workers, written (the failure
// flag) by the task that fails.
struct TaskState {
    py::object coreset;
    py::ssize_t n_nodes = 0;
    // Whether the leaves' progress lines are printed.
    bool verbose = false;
    // Set by a failing task: tasks of this call that start afterwards skip
    // their work, as the call is going to raise.
    std::atomic<bool> failed{false};
};

// The estimation of one piece: on a worker thread, or on the caller's.
py::object estimate_piece(const Imports& d, TaskState& state, py::object X, py::object y,
                          py::ssize_t node_idx, double node_time, py::ssize_t b_idx,
                          py::ssize_t num_b) {
    if (state.failed.load()) return py::none();
    py::object s;
    try {
        s = state.coreset.attr("sensitivity")(X, y, "estimate"_a = true);
    } catch (py::error_already_set&) {
        state.failed.store(true);
        throw;
    }
    if (b_idx == num_b) {
        progress(d, state.verbose, format(" Completed node {} / {} in ", node_idx, state.n_nodes) +
                        elapsed(d, node_time));
    }
    return s;
}

// Runs the pieces of one call in submission order, with at most `workers`
// of them submitted and not finished at any time.
class Pieces {
public:
    Pieces(const ImportsPtr& d, std::shared_ptr<TaskState> state, py::object executor,
           py::ssize_t workers)
        : d_(d), state_(std::move(state)), executor_(std::move(executor)), workers_(workers) {
        if (!executor_.is_none()) {
            std::shared_ptr<TaskState> shared = state_;
            ImportsPtr imports = d_;
            task_ = py::cpp_function(
                [imports, shared](py::object X, py::object y, py::ssize_t node_idx,
                                  double node_time, py::ssize_t b_idx, py::ssize_t num_b) {
                    return estimate_piece(*imports, *shared, X, y, node_idx, node_time, b_idx,
                                          num_b);
                },
                py::name("_est_sens"));
        }
    }

    // Called before a piece is fetched: wait until fewer than `workers` are in
    // flight, raising the first failure met.
    void make_room() {
        if (executor_.is_none()) return;
        std::deque<py::object> running;
        bool failed = false;
        for (auto& f : in_flight_) {
            if (!truthy(f.attr("done")())) {
                running.push_back(f);
            } else if (!f.attr("exception")().is_none()) {
                failed = true;
            }
        }
        in_flight_.swap(running);
        if (failed) raise_first_failure();
        while (static_cast<py::ssize_t>(in_flight_.size()) >= workers_) {
            py::object oldest = in_flight_.front();
            in_flight_.pop_front();
            if (!oldest.attr("exception")().is_none()) raise_first_failure();
        }
    }

    void run(py::object X, py::object y, py::ssize_t node_idx, double node_time,
             py::ssize_t b_idx, py::ssize_t num_b) {
        if (executor_.is_none()) {
            sens_.append(estimate_piece(*d_, *state_, X, y, node_idx, node_time, b_idx, num_b));
            return;
        }
        py::object f = executor_.attr("submit")(task_, X, y, node_idx, node_time, b_idx, num_b);
        futures_.append(f);
        in_flight_.push_back(f);
    }

    // The sensitivities of every piece, in submission order.
    py::object join() {
        if (executor_.is_none()) return py::list(sens_);
        (*d_)["wait"](futures_, "return_when"_a = (*d_)["FIRST_EXCEPTION"]);
        for (py::handle f : futures_) {
            if (truthy(f.attr("done")()) && !f.attr("exception")().is_none()) {
                raise_first_failure();
            }
        }
        py::list out;
        for (py::handle f : futures_) out.append(f.attr("result")());
        return out;
    }

    // Leave nothing of this call running: the pieces not started are
    // cancelled, the running ones waited for.  The executor is shared and
    // stays up.
    void settle() noexcept {
        if (executor_.is_none() || py::len(futures_) == 0) return;
        try {
            state_->failed.store(true);
            for (py::handle f : futures_) f.attr("cancel")();
            (*d_)["wait"](futures_);
        } catch (py::error_already_set&) {
            // Settling must not replace the error being raised.
        }
    }

private:
    [[noreturn]] void raise_first_failure() {
        settle();
        for (py::handle f : futures_) {
            if (truthy(f.attr("cancelled")())) continue;
            py::object error = f.attr("exception")();
            if (error.is_none()) continue;
            // The task's own exception, with its traceback.
            py::object type = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(error.ptr()));
            py::object tb = error.attr("__traceback__");
            PyErr_Restore(type.release().ptr(), error.release().ptr(),
                          tb.is_none() ? nullptr : tb.release().ptr());
            throw py::error_already_set();
        }
        raise(PyExc_RuntimeError, "a piece of the estimation failed without an exception");
    }

    ImportsPtr d_;
    std::shared_ptr<TaskState> state_;
    py::object executor_;
    py::ssize_t workers_;
    py::object task_;
    py::list sens_;
    py::list futures_;
    std::deque<py::object> in_flight_;
};

py::object leaf_sensitivities(const ImportsPtr& imports, const Args& a) {
    const Imports& d = *imports;
    py::object self = a["self"];
    py::object tree_idx = a["tree_idx"];
    py::object te_encoded = a["te_used_cat_encoded"];
    if (py::len(te_encoded) > 0) {
        raise(PyExc_NotImplementedError, "TE/MIXED encoding support not implemented for estimation");
    }
    if (!py::isinstance(a["coreset"], d["CoresetBase"])) {
        raise(PyExc_TypeError, format("coreset must be a CoresetBase, found {}",
                                      type_name(a["coreset"])));
    }
    py::object ohe_encoded = a["ohe_used_cat_encoded"];
    if (!ohe_encoded.is_none() && !PyDict_Check(ohe_encoded.ptr())) {
        raise(PyExc_TypeError,
              format("ohe_used_cat_encoded must be a dict of the encoded categories of each "
                     "one-hot encoded column, found {}",
                     type_name(ohe_encoded)));
    }
    py::dict prep = a["preprocessing_dict"];
    py::object missing = prep.attr("get")("missing_values");
    py::object ohe = prep.attr("get")("ohe_used_categories");
    if (!PyDict_Check(missing.ptr()) || !missing.contains("features") ||
        !PyDict_Check(ohe.ptr()) || !ohe.contains("order")) {
        raise(PyExc_ValueError,
              format("preprocessing_dict must hold \"missing_values\" (with \"features\") and "
                     "\"ohe_used_categories\" (with \"order\"), as get_estimators makes it; "
                     "found the keys {}",
                     py::list(prep)));
    }
    py::object tree = self.attr("_training_tree")(tree_idx);
    require_leaf_samples(self, tree_idx);
    // A list of its own: the tree's leaf level is not to be touched.
    py::list nodes;
    for (py::handle leaf : tree.attr("tree")[py::int_(0)]) nodes.append(leaf);
    py::object buffer = tree.attr("buffer_node");
    if (!buffer.is_none()) nodes.append(buffer);
    if (py::len(nodes) == 0) {
        raise(PyExc_ValueError, format("Tree {} has no leaf and no buffer to estimate", tree_idx));
    }
    py::object n_jobs = a["n_jobs"];
    py::object executor = py::tuple(d["get_parallel_executor"]("n_jobs"_a = n_jobs))[1];
    // Pieces in flight; a job count beyond any pool's reach counts as that reach.
    py::ssize_t workers = 1;
    if (!executor.is_none()) {
        py::object asked = d["_n_workers"](n_jobs);
        workers = compare(asked, py::int_(kMaxWorkers), Py_GT) ? kMaxWorkers
                                                                : asked.cast<py::ssize_t>();
    }

    py::object fills = missing["features"];
    py::object removed = missing.attr("get")("removed_features");
    if (removed.is_none()) removed = py::list();
    py::object order = ohe["order"];
    const py::ssize_t n_features = self.attr("data_manager").attr("n_features").cast<py::ssize_t>();
    // Removed columns leave the encoding too: a width that forgot them would
    // fail the check below on data with an all-missing column.
    const py::ssize_t width = encoded_width(n_features, order, removed);
    py::object dtype = py::dict(tree.attr("coreset_params")).attr("get")("dtype", "float32");
    const bool save_all = truthy(self.attr("save_all"));
    py::object np = d["np"];

    auto state = std::make_shared<TaskState>();
    state->coreset = a["coreset"];
    state->n_nodes = static_cast<py::ssize_t>(py::len(nodes));
    state->verbose = a.truthy("verbose");
    Pieces pieces(imports, state, executor, workers);
    py::list all_y;

    // Encoded on the caller's thread; only the estimation goes to the pool.
    auto piece = [&](py::object X, py::object y, py::ssize_t node_idx, double node_time,
                     py::ssize_t b_idx, py::ssize_t num_b) {
        py::object encoded = d["preprocess_data_ohe"](
            X, "ohe_used_categories"_a = ohe_encoded, "te_used_categories"_a = te_encoded,
            "missing_values"_a = fills, "removed_columns"_a = removed,
            "categories_as_str"_a = false, "copy"_a = false);
        py::object values = encoded.attr("to_numpy")("dtype"_a = dtype);
        check_assert(py::tuple(values.attr("shape"))[1].cast<py::ssize_t>() == width,
                     format("encoded rows have {} columns, expected {}",
                            py::tuple(values.attr("shape"))[1], width));
        all_y.append(np.attr("asarray")(y));
        pieces.run(values, y, node_idx, node_time, b_idx, num_b);
    };

    const py::ssize_t limits = d["calc_blas_limits"]("n_jobs"_a = n_jobs).cast<py::ssize_t>();
    const py::ssize_t cpus = d["cpu_count"]().cast<py::ssize_t>();
    // BLAS thread counts are a setting of the process, not of a thread: set
    // once here for every task of the call, and restored once at its end (a
    // limit entered and left by each of several concurrent tasks would be
    // restored in the wrong order), through the one place that sets them, so
    // that it never raises the caller's limit nor changes the count under
    // another thread's products.
    py::object limit = d["blas_ceiling"](
        limits == cpus ? py::object(py::none()) : py::object(py::int_(limits)));
    py::object sens;
    try {
        within(limit, [&] {
            py::ssize_t i = 0;
            for (py::handle node : nodes) {
                ++i;
                if (state->verbose) print_line(format("Starting node {} / {}", i, state->n_nodes));
                const bool is_buffer = !buffer.is_none() && node.is(buffer);
                py::object idxs = np.attr("asarray")(
                    node.attr(is_buffer ? "build_indexes" : "random_sample_indexes"));
                const py::ssize_t n_idxs = static_cast<py::ssize_t>(py::len(idxs));
                const double node_time = now_seconds();
                if (n_idxs == 0) {
                    progress(d, state->verbose,
                             format(" Completed node {} / {} in ", i, state->n_nodes) +
                                    elapsed(d, node_time));
                    continue;
                }
                // The rows one piece may hold: the memory free now, shared by
                // the pieces in flight and the one being prepared.
                const py::ssize_t fit = d["evaluate_max_batch_size"](
                    "n_features"_a = width, "available"_a = true, "dtype"_a = dtype)
                                            .cast<py::ssize_t>();
                const py::ssize_t bound = std::max<py::ssize_t>(1, fit / (workers + 1));
                py::object build = node.attr("build_indexes");
                if (n_idxs < bound) {
                    pieces.make_room();
                    py::object rows;
                    py::object at = py::none();
                    if (save_all && static_cast<py::ssize_t>(py::len(build)) < bound) {
                        // A whole node is read; the samples are picked by
                        // index, since a node's indexes need not be contiguous
                        // (and samples no longer stored are left out).
                        rows = tree.attr("_get_by_nodes")("nodes"_a = py::make_tuple(node));
                        py::object found = d["index_array"](rows.attr("ind"));
                        at = np.attr("searchsorted")(found,
                                                     idxs[np.attr("isin")(idxs, found)]);
                    } else {
                        rows = tree.attr("_get_by_index")(idxs);
                    }
                    py::object X = rows.attr("X"), y = rows.attr("y");
                    if (!at.is_none()) {
                        X = np.attr("asarray")(X)[at];
                        y = np.attr("asarray")(y)[at];
                    }
                    piece(X, y, i, node_time, 1, 1);
                    continue;
                }
                py::list parts(np.attr("array_split")(idxs, n_idxs / bound + 1));
                const py::ssize_t num_b = static_cast<py::ssize_t>(py::len(parts));
                py::ssize_t bi = 0;
                for (py::handle part : parts) {
                    pieces.make_room();
                    py::object rows = tree.attr("_get_by_index")(part);
                    piece(rows.attr("X"), rows.attr("y"), i, node_time, ++bi, num_b);
                }
            }
            sens = pieces.join();
        });
    } catch (...) {
        pieces.settle();
        throw;
    }
    return py::make_tuple(np.attr("concatenate")(sens), np.attr("concatenate")(all_y));
}

// ---------------------------------------------------------------------------
// Estimators
// ---------------------------------------------------------------------------

// The estimator parameter dictionaries, checked before any stage runs: each a
// dict of keywords that the class's from_coreset takes, none of the three it
// is given by the stages.
void check_estimator_params(const Imports& d, py::handle cls, py::handle params) {
    const std::string owner = str(cls.attr("__name__")) + ".from_coreset";
    py::object signature = d["inspect"].attr("signature")(cls.attr("from_coreset"));
    py::dict accepted;
    bool any_keyword = false;
    py::object var_keyword = d["inspect"].attr("Parameter").attr("VAR_KEYWORD");
    py::object positional_only = d["inspect"].attr("Parameter").attr("POSITIONAL_ONLY");
    for (auto item : py::reinterpret_borrow<py::object>(signature.attr("parameters"))
                         .attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object kind = pair[1].attr("kind");
        if (compare(kind, var_keyword, Py_EQ)) any_keyword = true;
        else if (!compare(kind, positional_only, Py_EQ)) accepted[py::object(pair[0])] = py::none();
    }
    for (const char* name : kReserved) {
        if (accepted.contains(name)) PyDict_DelItemString(accepted.ptr(), name);
    }
    py::ssize_t i = 0;
    for (py::handle config : params) {
        if (!PyDict_CheckExact(config.ptr())) {
            raise(PyExc_TypeError,
                  format("estimators_params[{}] must be a dict of keyword arguments of {}, found {}",
                         i, owner, type_name(config)));
        }
        for (auto item : py::reinterpret_borrow<py::dict>(config)) {
            py::handle key = item.first;
            if (!py::isinstance<py::str>(key)) {
                raise(PyExc_TypeError,
                      format("estimators_params[{}] has the key {!r}: keywords must be strings",
                             i, key));
            }
            for (const char* name : kReserved) {
                if (compare(key, py::str(name), Py_EQ)) {
                    raise(PyExc_TypeError,
                          format("estimators_params[{}] must not hold {!r}: the coreset, its "
                                 "sensitivities and their targets come from the tree",
                                 i, key));
                }
            }
            if (!any_keyword && !accepted.contains(key)) {
                raise(PyExc_TypeError,
                      format("estimators_params[{}] has the key {!r}, which {} does not take; "
                             "it takes {}",
                             i, key, owner, py::list(accepted)));
            }
        }
        ++i;
    }
}

py::object create_estimator(const Args& a) {
    py::object self = a["self"];
    py::object params = a["estimator_params"];
    const bool one_config = PyDict_Check(params.ptr());
    py::list configs;
    if (one_config) {
        configs.append(params);
    } else {
        for (py::handle config : params) configs.append(config);
    }
    py::list estimators;
    for (py::handle config : configs) {
        py::object cls = self.attr("_get_estimator_cls")(a["tree_idx"]);
        if (!PyMapping_Check(config.ptr()) || PySequence_Check(config.ptr())) {
            raise(PyExc_TypeError,
                  format("argument after ** must be a mapping, not {}", type_name(config)));
        }
        py::dict kw;
        kw["coreset"] = a["coreset"];
        kw["sensitivities"] = a["sensitivities"];
        kw["y"] = a["y"];
        merge_keywords(str(cls.attr("__name__")) + ".from_coreset", kw, py::dict(py::reinterpret_borrow<py::object>(config)));
        estimators.append(cls.attr("from_coreset")(**kw));
    }
    if (one_config) return estimators[0];
    return std::move(estimators);
}

// The dtype the rows of tree `tree_idx` are encoded to for estimation (see
// leaf_sensitivities), read before any build too (a service made to load).
py::object encoding_dtype(py::handle self, py::handle tree_idx) {
    return py::dict(self.attr("_tree_coreset_params")(tree_idx)).attr("get")("dtype", "float32");
}

py::object get_estimators(const ImportsPtr& imports, const Args& a) {
    const Imports& d = *imports;
    py::object self = a["self"];
    py::object tree_idx = a["tree_idx"];
    py::object params = a["estimators_params"];
    self.attr("_requires_tree")();
    // Checked before any stage: a misspelt keyword must not cost an estimation pass.
    check_estimator_params(d, self.attr("_get_estimator_cls")(tree_idx), params);
    require_leaf_samples(self, tree_idx);

    const bool verbose = a.truthy("verbose");
    progress(d, verbose, " Estimator build started");
    progress(d, verbose, " Estimator build part 1/3 started");
    double start = now_seconds();
    const std::vector<py::object> prepared = unpack(
        self.attr("_get_coreset_for_estimation")("tree_idx"_a = tree_idx, "level"_a = a["level"],
                                                 "seq_from"_a = a["seq_from"],
                                                 "seq_to"_a = a["seq_to"]),
        4);
    progress(d, verbose, " Estimator build part 1/3 completed in " + elapsed(d, start));

    progress(d, verbose, " Estimator build part 2/3 started");
    start = now_seconds();
    const std::vector<py::object> estimated = unpack(
        self.attr("_estimate_leaf_sensitivities")(
            "tree_idx"_a = tree_idx, "coreset"_a = prepared[0], "preprocessing_dict"_a = prepared[1],
            "ohe_used_cat_encoded"_a = prepared[2], "te_used_cat_encoded"_a = prepared[3],
            "n_jobs"_a = a["n_jobs"], "verbose"_a = a["verbose"]),
        2);
    progress(d, verbose, " Estimator build part 2/3 completed in " + elapsed(d, start));

    progress(d, verbose, " Estimator build part 3/3 started");
    start = now_seconds();
    py::object estimators = self.attr("_create_estimator")(tree_idx, params, prepared[0],
                                                           estimated[0], estimated[1]);
    progress(d, verbose, " Estimator build part 3/3 completed in " + elapsed(d, start));
    check_assert(PyList_Check(estimators.ptr()));
    // Each estimator encodes raw rows as this service does, and scores them
    // in batches of the memory the service may use, as its predict does.
    const py::object dtype = encoding_dtype(self, tree_idx);
    const py::object budget = py::getattr(self, "max_memory_gb", py::none());
    for (py::handle estimator : estimators) {
        estimator.attr("_set_encoding")(prepared[1], dtype, "max_memory_gb"_a = budget);
    }
    if (a.truthy("return_preprocessing")) return py::make_tuple(estimators, prepared[1]);
    return estimators;
}

const char* const kEstimatorNames[] = {"percent",         "percent_step",
                                       "percent_n_steps", "sliding_window_size",
                                       "auto_adjust",     "adjust_threshold",
                                       "adjustment_strength", "random_state"};

py::object get_estimator(const Args& a) {
    py::dict config;
    for (const char* name : kEstimatorNames) config[name] = a[name];
    py::list params;
    params.append(config);
    const std::vector<py::object> result = unpack(
        a["self"].attr("get_estimators")(params, "tree_idx"_a = a["tree_idx"],
                                         "level"_a = a["level"], "seq_from"_a = a["seq_from"],
                                         "seq_to"_a = a["seq_to"], "return_preprocessing"_a = true,
                                         "n_jobs"_a = a["n_jobs"], "verbose"_a = a["verbose"]),
        2);
    check_assert(PyList_Check(result[0].ptr()) && py::len(result[0]) == 1 &&
                 PyDict_CheckExact(result[1].ptr()));
    py::object estimator = result[0][py::int_(0)];
    if (a.truthy("return_preprocessing")) return py::make_tuple(estimator, result[1]);
    return estimator;
}

// ---------------------------------------------------------------------------
// Saved estimators
// ---------------------------------------------------------------------------

// The preprocessing file of an estimator file: its last suffix replaced by
// "_preprocessing.json" (models/est and models/est.json both give
// models/est_preprocessing.json), so it never takes the estimator's name.
py::object preprocessing_path(const Imports& d, py::handle file) {
    // Kept as Python text throughout: a name need not be valid UTF-8.
    py::object path = d["Path"](d["os"].attr("fspath")(file));
    py::str name = path.attr("name");
    const py::ssize_t keep = static_cast<py::ssize_t>(py::len(name) - py::len(path.attr("suffix")));
    py::object stem = name[py::slice(0, keep, 1)];
    return path.attr("with_name")(stem + py::str("_preprocessing.json"));
}

const char* const kLastTreeIdx = "_EstimationMixin__last_saved_estimator_tree_idx";

py::object save_estimator(const ImportsPtr& imports, const Args& a) {
    const Imports& d = *imports;
    py::object self = a["self"];
    py::dict params = a["estimator_params"];
    // Bytes are a path as Python's file calls take them; what is no path, or
    // a name no file can have, is refused before the estimator is built.  The
    // path is reported back as given (a path object stays one).
    d["path_arg"]("`file`", a["file"]);
    const py::object file = d["decoded_path"](a["file"]);
    py::object preprocessing_file = preprocessing_path(d, file);
    if (params.contains("return_preprocessing")) {
        PyDict_DelItemString(params.ptr(), "return_preprocessing");
    }
    if (!params.contains("tree_idx")) params["tree_idx"] = py::int_(0);
    self.attr(kLastTreeIdx) = py::object(params["tree_idx"]);
    const std::vector<py::object> built = unpack(
        self.attr("get_estimator")("return_preprocessing"_a = true, "n_jobs"_a = a["n_jobs"],
                                   "verbose"_a = a["verbose"],
                                   **params),
        2);
    const bool verbose = a.truthy("verbose");
    if (verbose) print_line("Saving estimator and preprocessing parameters...");
    // What killed writers left here (a half-written file under a temporary
    // name) goes before this save adds its own.
    const py::object os_path = d["os"].attr("path");
    d["remove_strays"](os_path.attr("dirname")(os_path.attr("abspath")(preprocessing_file)),
                       "kinds"_a = py::make_tuple("tmp"));
    // Both files are written whole before either takes its place, each under
    // a temporary name: a killed writer, a full disk or a value JSON cannot
    // hold leaves the earlier pair as it was, and no half of either.  The
    // estimator's save writes its file the same way; the preprocessing file
    // takes its place right after it.  A writer killed between the two leaves
    // the new estimator beside the earlier preprocessing file, so the
    // estimator records the digest of its own: load_estimator refuses a pair
    // whose files do not match.  The JSON writer escapes all but ASCII, so the
    // bytes digested are the bytes written.
    py::object text = d["json"].attr("dumps")(built[1]).attr("encode")("ascii");
    py::object digest = d["hashlib"].attr("sha256")(text).attr("hexdigest")();
    // A link planted at either file's path is replaced, never written
    // through: a shared models directory must not lead a save to a file
    // elsewhere.
    const PendingFile pending = write_pending(preprocessing_file, text, 0666, Links::Replace);
    py::object reported;
    try {
        // Writers of one pair take turns from the estimator's rename to the
        // preprocessing file's: two saves at once would otherwise leave the
        // estimator of one beside the preprocessing file of the other, a pair
        // no load takes.  The lock is on the preprocessing file, the one file
        // every writer of the pair names (models/est and models/est.json share
        // it); it is the kernel's, so a writer killed while holding it lets
        // the next one in.  A preprocessing "file" that is a device or pipe
        // was written in place already: there is no pair to keep whole.
        std::optional<FileLock> turn;
        if (pending.temp) turn.emplace(pending.target, 0666);
        py::object saved = built[0].attr("save")(file, "as_json"_a = a["as_json"],
                                                 "return_filepath"_a = true,
                                                 "preprocessing_sha256"_a = digest);
        reported = saved.is_none() ? file : saved;
        py::object abspath = os_path.attr("abspath");
        if (compare(abspath(d["os"].attr("fspath")(reported)), abspath(preprocessing_file), Py_EQ)) {
            raise(PyExc_ValueError,
                  format("The preprocessing file {} would replace the estimator file saved there",
                         str(preprocessing_file)));
        }
        commit_pending(pending);
    } catch (...) {
        discard_pending(pending);
        throw;
    }
    // The estimator's save made its own rename durable; this makes the
    // preprocessing file's so, before the save reports success.
    d["fsync_dir"](os_path.attr("dirname")(pending.target));
    if (verbose) print_line("Saved");
    if (a.truthy("return_filepaths")) {
        return py::make_tuple(built[0], built[1], reported, preprocessing_file);
    }
    return py::make_tuple(built[0], built[1]);
}

py::object load_estimator(const Imports& d, const Args& a) {
    py::object self = a["self"];
    // Checked before either is opened: an int would be taken for a descriptor
    // (and closed), other objects would name a file by their printed form.
    const py::object file = d["path_arg"]("`file`", a["file"]);
    const py::object preprocessing_file = d["path_arg"]("`preprocessing_file`", a["preprocessing_file"]);
    py::object tree_idx = a["tree_idx"];
    if (tree_idx.is_none()) {
        // A service that saved no estimator (most often one made in another
        // process to load it) reads tree 0, the tree save_estimator defaults to.
        tree_idx = py::getattr(self, kLastTreeIdx, py::int_(0));
        if (tree_idx.is_none()) tree_idx = py::int_(0);
        if (!exact_int(tree_idx)) {
            raise(PyExc_TypeError, format("Expected {}, got {}", "int", type_name(tree_idx)));
        }
    }
    py::object estimator = self.attr("_get_estimator_cls")(tree_idx).attr("load")(file);
    // The digest of its preprocessing file that the estimator file records;
    // files saved before the record was kept have none and are read as they are.
    py::object recorded = py::getattr(estimator, "_preprocessing_sha256", py::none());
    // A preprocessing file cut short is refused naming it, not with the
    // parser's bare error.
    auto parse = [&](py::handle text) {
        return d["json_from_file"](text, preprocessing_file,
                                   "what"_a = "The preprocessing file",
                                   "remedy"_a = "save the estimator again");
    };
    py::object data;
    if (recorded.is_none()) {
        py::object stream = d["open"](preprocessing_file, "r");
        data = parse(within(stream, [&] { return stream.attr("read")(); }));
    } else {
        // Read once: the bytes checked are the bytes parsed.
        py::object stream = d["open"](preprocessing_file, "rb");
        py::object raw = within(stream, [&] { return stream.attr("read")(); });
        if (!compare(d["hashlib"].attr("sha256")(raw).attr("hexdigest")(), recorded, Py_EQ)) {
            raise(PyExc_ValueError,
                  format("The estimator file {} and the preprocessing file {} do not belong "
                         "together: the estimator was saved with another preprocessing file "
                         "(a save cut short between the two files, or files of two saves); "
                         "save the estimator again",
                         d["os"].attr("fspath")(file),
                         d["os"].attr("fspath")(preprocessing_file)));
        }
        data = parse(raw);
    }
    for (const auto& [outer, inner] :
         {std::pair{"missing_values", "features"}, std::pair{"ohe_used_categories", "order"},
          std::pair{"te_used_categories", "order"}}) {
        py::object mapping = data[outer][inner];
        py::list keys(mapping);
        for (py::handle key : keys) {
            py::object value = mapping.attr("pop")(key);
            mapping[d["int"](key)] = value;
        }
    }
    // Refusals of the file's reading name the file.
    estimator.attr("_set_encoding")(data, encoding_dtype(self, tree_idx),
                                    "source"_a = preprocessing_file,
                                    "max_memory_gb"_a = py::getattr(self, "max_memory_gb",
                                                                    py::none()));
    return py::make_tuple(estimator, data);
}

}  // namespace

void add_estimation_operations(ClassBuilder& b, const ImportsPtr& d) {
    const py::object telemetry = (*d)["telemetry"];
    b.method(Signature("_get_estimator_cls").arg("self").arg("tree_idx"),
             [d](const Args& a) { return estimator_cls(*d, a["self"], a["tree_idx"]); },
             "The estimator class for the algorithm of tree `tree_idx`.");
    b.method(Signature("_get_coreset_for_estimation")
                 .arg("self")
                 .arg("tree_idx", "int")
                 .arg("level", py::int_(0), "int")
                 .arg("seq_from", py::none())
                 .arg("seq_to", py::none()),
             [d](const Args& a) { return coreset_for_estimation(*d, a); },
             "(coreset with estimation state, preprocessing dictionary, encoded one-hot\n"
             "categories, encoded target-encoding categories) of a level of a tree.");
    b.method(Signature("_estimate_leaf_sensitivities")
                 .arg("self")
                 .arg("tree_idx", "int")
                 .arg("coreset", "CoresetBase")
                 .arg("preprocessing_dict", "dict")
                 .arg("ohe_used_cat_encoded")
                 .arg("te_used_cat_encoded")
                 .arg("n_jobs", py::none(), "Optional[int]")
                 .arg("verbose", py::int_(0), "Union[bool, int]"),
             [d](const Args& a) { return leaf_sensitivities(d, a); },
             "(sensitivities, targets) estimated with `coreset` for the random samples of\n"
             "every leaf of a tree and the rows of its buffer, in leaf order.");
    b.method(Signature("_create_estimator")
                 .arg("self")
                 .arg("tree_idx", "int")
                 .arg("estimator_params", "Union[Dict, List[Dict]]")
                 .arg("coreset", "CoresetBase")
                 .arg("sensitivities", "np.ndarray")
                 .arg("y", "np.ndarray")
                 .returns("Union[SensitivityEstimatorBase, List[SensitivityEstimatorBase]]"),
             [](const Args& a) { return create_estimator(a); },
             "An estimator for one parameter dictionary, a list of them for a sequence.");
    b.method(Signature("get_estimator")
                 .arg("self")
                 .arg("tree_idx", py::int_(0), "int")
                 .arg("level", py::int_(0), "int")
                 .arg("seq_from", py::none())
                 .arg("seq_to", py::none())
                 .arg("percent", py::int_(1), "Union[float, dict]")
                 .arg("percent_step", py::float_(0.1), "float")
                 .arg("percent_n_steps", py::int_(5), "int")
                 .arg("sliding_window_size", py::none(), "Optional[int]")
                 .arg("auto_adjust", py::bool_(true), "bool")
                 .arg("adjust_threshold", py::int_(1000000), "int")
                 .arg("adjustment_strength", py::float_(0.1), "float")
                 .arg("random_state", py::none(), "Optional[Union[int, Generator]]")
                 .arg("return_preprocessing", py::bool_(false), "bool")
                 .arg("n_jobs", py::none(), "Optional[int]")
                 .arg("verbose", py::int_(0), "Union[bool, int]")
                 .returns("Union[SensitivityEstimatorBase, Tuple[SensitivityEstimatorBase, Dict]]"),
             [](const Args& a) { return get_estimator(a); },
             "A sensitivity estimator built from the coreset of a level of a training tree:\n"
             "it scores (and samples) new rows without building a coreset.  `tree_idx` and\n"
             "`level` (0, the head, for all the data) choose the coreset, `seq_from` and\n"
             "`seq_to` its nodes by sequence.  `percent` is the share of rows to sample (per\n"
             "class as a dict), `percent_step` and `percent_n_steps` the further shares\n"
             "tabulated around it.  `sliding_window_size` (how many recent sensitivities\n"
             "the history keeps per class; None: all), `adjust_threshold` (after how many\n"
             "new rows the table is adjusted to the history), `auto_adjust` (whether without\n"
             "being asked), `adjustment_strength` (how far one adjustment moves a factor)\n"
             "and `random_state` go to the estimator.  `n_jobs` threads estimate the\n"
             "leaves' samples.  With `return_preprocessing`, also the preprocessing new\n"
             "rows need: (estimator, preprocessing dictionary).  With `verbose` (1), a\n"
             "progress line per stage and per leaf; by default nothing is printed.",
             {telemetry});
    b.method(Signature("get_estimators")
                 .arg("self")
                 .arg("estimators_params", "List[Dict]")
                 .arg("tree_idx", py::int_(0), "int")
                 .arg("level", py::int_(0), "int")
                 .arg("seq_from", py::none())
                 .arg("seq_to", py::none())
                 .arg("return_preprocessing", py::bool_(false), "bool")
                 .arg("n_jobs", py::none(), "Optional[int]")
                 .arg("verbose", py::int_(0), "Union[bool, int]")
                 .returns("Union[List[SensitivityEstimatorBase], "
                          "Tuple[List[SensitivityEstimatorBase], Dict]]")
                 .when_missing("estimators_params",
                               "estimators_params is missing: a list with one dict per "
                               "estimator, each holding keyword arguments of the estimator "
                               "class's from_coreset ([{}] gives one estimator with the "
                               "defaults, as get_estimator() does)"),
             [d](const Args& a) { return get_estimators(d, a); },
             "One estimator per dictionary of `estimators_params` (keywords of the estimator\n"
             "class's from_coreset), all from one coreset and one estimation pass: that of\n"
             "`tree_idx`, `level`, `seq_from` and `seq_to` as for get_estimator.  `n_jobs`\n"
             "threads estimate the leaves' samples.  With `return_preprocessing`, also the\n"
             "preprocessing new rows need: (estimators, preprocessing dictionary).  `verbose`\n"
             "as for get_estimator.",
             {telemetry});
    // Estimators have one file format, JSON (nothing is pickled), so JSON is
    // the default: a plain save_estimator(file) works, and as_json=False is
    // refused by the estimator's save with its own message.
    b.method(Signature("save_estimator")
                 .arg("self")
                 .arg("file")
                 .arg("as_json", py::bool_(true), "bool")
                 .arg("return_filepaths", py::bool_(false), "bool")
                 .arg("n_jobs", py::none(), "Optional[int]")
                 .arg("verbose", py::int_(0), "Union[bool, int]")
                 .varkw("estimator_params"),
             [d](const Args& a) { return save_estimator(d, a); },
             "Build an estimator (`estimator_params`: keywords of get_estimator; `n_jobs`\n"
             "and `verbose` as there), save it to `file` and its preprocessing beside it as <file without\n"
             "its suffix>_preprocessing.json.  Estimators are written as JSON only: `as_json`\n"
             "must stay True.  Saves of one pair by several processes or threads take turns\n"
             "through the lock file <preprocessing file>.lock beside it, so the pair left is\n"
             "one save's.  Returns (estimator, preprocessing), with `return_filepaths` also\n"
             "both paths.",
             {telemetry});
    b.method(Signature("load_estimator")
                 .arg("self")
                 .arg("file")
                 .arg("preprocessing_file")
                 .arg("tree_idx", py::none(), "int")
                 .returns("Tuple[SensitivityEstimatorBase, Dict]"),
             [d](const Args& a) { return load_estimator(*d, a); },
             "(estimator, preprocessing) saved by save_estimator, read from `file` and\n"
             "`preprocessing_file`.  Without `tree_idx`, the tree of the last\n"
             "save_estimator of this service, else tree 0.  Two files of different saves\n"
             "(a save cut short between its two files) are refused with ValueError.",
             {telemetry});
}

}  // namespace nimbrel::mixin
