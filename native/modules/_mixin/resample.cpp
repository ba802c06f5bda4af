// ResampleMixin: training data of resampling rounds.  A fit with resampling
// trains a first round on the level's coreset and further rounds on fresh
// draws from the node coresets; the draws of all rounds are made, fetched and
// encoded at once, so the level they come from is chosen for the rows of all
// rounds to fit in memory together.
#include "mixin.hpp"

namespace nimbrel::mixin {
namespace {


// What drawing all rounds from one generalised level may fetch: at most the
// level's per-round bound times the re-sampled rounds, and never more distinct
// rows than the nodes' pools hold (the buffer's pool is not counted).
struct LevelLoad {
    // The counts stay Python objects, so their sums and products follow Python integer rules and
    // cannot overflow.
    py::object sum_build_indexes, n_samples_upper_bound, max_sampled_idxs, prefetch;
    // Used only by the verbose print; it stays zero when the level has no buffer node.
    std::int64_t len_buffer_build_indexes = 0;
};

// Asks the tree for what lies at a generalised level; of the four results, item 0 holds the
// level's nodes and item 3 holds the buffer node or None. Example: a per-round bound of 1000,
// n_rounds 10 and pools of 5000 rows give max_sampled_idxs 9000 and prefetch min(9000, 5000) =
// 5000.
LevelLoad level_load(const Imports& d, py::handle self, py::handle tree, py::handle tree_idx,
                     std::int64_t level, py::handle n_rounds) {
    const std::vector<py::object> got =
        unpack(tree.attr("get_all_nodes_at_some_generalised_level")("level"_a = level), 4);
    py::list lengths;
    // Each node's pool size is the length of its build_indexes; numpy sums them below.
    for (py::handle node : got[0]) lengths.append(py::len(node.attr("build_indexes")));
    LevelLoad l;
    l.sum_build_indexes = d["np"].attr("sum")(lengths);
    l.n_samples_upper_bound =
        self.attr("_get_level_specific_n_samples_upper_bound")(tree_idx, level);
    // The first round trains on the level's coreset and draws nothing, hence n_rounds − 1; with
    // n_rounds 1 this is zero. The numpy sum is turned into a Python int before min() compares the
    // two.
    l.max_sampled_idxs =
        l.n_samples_upper_bound * (py::reinterpret_borrow<py::object>(n_rounds) - py::int_(1));
    // min() keeps its first argument on a tie.
    l.prefetch = py::module_::import("builtins")
                     .attr("min")(l.max_sampled_idxs, py::int_(l.sum_build_indexes));
    // The buffer node's pool is measured for the report only and never enters the prefetch.
    if (!got[3].is_none()) {
        l.len_buffer_build_indexes =
            static_cast<std::int64_t>(py::len(got[3].attr("build_indexes")));
    }
    return l;
}

struct Memory {
    py::object n_features, n_features_expected, max_in_mem_samples;
};

// The budget comes from evaluate_max_batch_size on the expected feature count; the actual
// n_features is kept only for the verbose line.
Memory memory(const Imports& d, py::handle self) {
    py::object manager = self.attr("data_manager");
    Memory m{manager.attr("n_features"), manager.attr("n_features_expected"), py::none()};
    m.max_in_mem_samples = d["evaluate_max_batch_size"]("n_features"_a = m.n_features_expected);
    return m;
}

// Builds one report line per tested level; `over` is written as Python's True/False.
void print_level(std::int64_t level, std::int64_t leaf_level, py::handle n_rounds,
                 const LevelLoad& l, const Memory& m, bool over) {
    const std::string line =
        "Resampling level calculation: [level " + std::to_string(level) + " of " +
        std::to_string(leaf_level) + "], n_rounds=" + nimbrel::repr(n_rounds) +
        ", n_samples_upper_bound=" + nimbrel::repr(l.n_samples_upper_bound) +
        ", n_features=" + nimbrel::repr(m.n_features) +
        ", n_features_expected=" + nimbrel::repr(m.n_features_expected) +
        ", max_in_mem_samples=" + nimbrel::repr(m.max_in_mem_samples) +
        ", max_sampled_idxs=" + nimbrel::repr(l.max_sampled_idxs) +
        ", sum_build_indexes=" + nimbrel::repr(l.sum_build_indexes) +
        " [buffer EXCLUDED], len_buffer_build_indexes=" +
        std::to_string(l.len_buffer_build_indexes) +
        " [buffer EXCLUDED], max_tree_level_prefetch_samples=" + nimbrel::repr(l.prefetch) + "=min(" +
        nimbrel::str(l.max_sampled_idxs) + ", " + nimbrel::str(l.sum_build_indexes) +
        "), max_tree_level_prefetch_samples > max_in_mem_samples=" + (over ? "True" : "False");
    py::print(line);
}

// Strictly greater: a prefetch equal to the budget still fits, e.g. 5000 against 5000 is not over.
bool over_budget(const LevelLoad& l, const Memory& m) {
    return compare(l.prefetch, m.max_in_mem_samples, Py_GT);
}

// Walks the levels from the root down and returns the level just above the first one over budget.
// Example: with leaf_level 4, levels 0 and 1 fit and level 2 is over, so 1 is returned. If no
// tested level is over, leaf_level − 1 is returned.
py::object resampling_level(const Imports& d, const Args& a) {
    py::object self = a["self"];
    const py::object n_rounds = a["n_rounds"];
    const py::object tree_idx = a["tree_idx"];
    const bool verbose = a.truthy("verbose");
    const Memory m = memory(d, self);
    // Only levels 0 through leaf_level − 1 are tested; the loop never measures leaf_level itself.
    const std::int64_t leaf_level = self.attr("get_max_level")().cast<std::int64_t>();
    py::object tree = tree_at(self, tree_idx);
    for (std::int64_t level = 0; level < leaf_level; ++level) {
        const LevelLoad l = level_load(d, self, tree, tree_idx, level, n_rounds);
        const bool over = over_budget(l, m);
        if (verbose) print_level(level, leaf_level, n_rounds, l, m, over);
        if (over) {
            // At the root there is no shallower level to fall back to, so the search fails
            // instead.
            if (level == 0) {
                raise(PyExc_ValueError,
                      "Training data for resampling cannot fit in coreset tree root level=" +
                          nimbrel::repr(py::int_(level)));
            }
            if (verbose) {
                py::print("Resampling level calculation: returning level " +
                          std::to_string(level - 1) + " (tree traversal)");
            }
            return py::int_(level - 1);
        }
    }
    if (verbose) {
        py::print("Resampling level calculation: returning level " +
                  std::to_string(leaf_level - 1) + " (default maximum)");
    }
    return py::int_(leaf_level - 1);
}

// Finds the nodes that re-sampled rounds draw from, and how many draws each node makes per round.
// The level used is the deeper of the one asked for and the one the budget search allows.
py::object resample_nodes(const Imports& d, const Args& a) {
    py::object self = a["self"];
    const py::object tree_idx = a["tree_idx"];
    const py::object n_rounds = a["n_rounds"];
    const py::object level_obj = a["level"];
    py::object tree = tree_at(self, tree_idx);
    // level_in turns the caller's level into an integer for this tree. The original object is
    // kept, because the budget below is looked up with it.
    const std::int64_t level = level_in(tree, level_obj);
    // The search runs for the same n_rounds, so its budget matches the one tested below.
    const std::int64_t found = self.attr("_get_resampling_level")("tree_idx"_a = tree_idx,
                                                                  "n_rounds"_a = n_rounds)
                                   .cast<std::int64_t>();
    if (level > found) {
        // The level search stops at the first level over budget; a deeper
        // level asked for by the caller is held to the same budget, or its
        // rows for all rounds would be fetched at once whatever they weigh.
        const Memory m = memory(d, self);
        const LevelLoad l = level_load(d, self, tree, tree_idx, level, n_rounds);
        if (over_budget(l, m)) {
            raise(PyExc_ValueError,
                  format("Training data for resampling cannot fit in memory at coreset tree "
                         "level={}: its {} re-sampled rounds may fetch up to {} samples, above "
                         "the budget of {} samples",
                         level, n_rounds - py::int_(1), l.prefetch, m.max_in_mem_samples));
        }
    }
    // Example: search result 2 with level 1 asked gives level 2; level 3 asked and within budget
    // gives level 3.
    const std::int64_t resampling_level = std::max(found, level);
    py::object fit_params = self.attr("fit_params");
    // If fit_params addresses nodes explicitly, those nodes are resolved down to the resampling
    // level; otherwise the nodes of that level are taken together with the buffer.
    py::list nodes = fit_params.contains(kNodesKey)
                         ? addressed_nodes(d, tree, fit_params[kNodesKey], resampling_level)
                         : level_nodes_with_buffer(tree, resampling_level);
    // The per-round budget of the level asked for, shared by the nodes
    // found (on that level or deeper) as a level's coreset shares its draws.
    py::object budget = self.attr("_get_level_specific_n_samples_upper_bound")(tree_idx, level_obj);
    check_represented(nodes, budget, "each resampling round");
    // The sizes come from round_sizes, which splits the budget over the same node list, so index i
    // of each list describes the same node.
    return py::make_tuple(nodes, d["round_sizes"](nodes, budget));
}

// The resampling data of no re-sampled round.
py::dict empty_data(const Imports& d) {
    // These are the same six keys that training_data fills. The index arrays are int64, so callers
    // see the same dtypes whether or not any round was drawn; X is 0×0.
    const py::object& np = d["np"];
    py::dict out;
    out["idxs_unq"] = np.attr("empty")(0, "dtype"_a = np.attr("int64"));
    out["X_unq"] = np.attr("empty")(py::make_tuple(0, 0));
    out["y_unq"] = np.attr("empty")(0);
    out["idxs_all"] = np.attr("empty")(0, "dtype"_a = np.attr("int64"));
    out["weights_all"] = np.attr("empty")(0);
    out["iter_idxs"] = np.attr("empty")(0, "dtype"_a = np.attr("int64"));
    return out;
}

// Fetches and encodes the draws of every re-sampled round in one pass. Rounds are numbered 0 ..
// n_iter − 2 in iter_idxs, and _get_resample_iteration_data later slices one round out of the
// result.
py::object training_data(const Imports& d, const Args& a) {
    py::object self = a["self"];
    // The flag is set before the n_iter check, so it is set even when no round is drawn.
    py::setattr(self, "_ResampleMixin__resample_called", py::bool_(true));
    const py::object tree_idx = a["tree_idx"];
    const py::object level = a["level"];
    // With n_iter of 0 or 1 only the first round exists, and it uses no draws.
    if (!compare(a["n_iter"], py::int_(1), Py_GT)) return empty_data(d);
    const py::object rounds = a["n_iter"] - py::int_(1);
    const py::object& np = d["np"];

    // The node search is given n_iter, not `rounds`, because it subtracts the first round itself.
    const std::vector<py::object> ns = unpack(
        self.attr("_get_resample_nodes")("tree_idx"_a = tree_idx, "n_rounds"_a = a["n_iter"],
                                         "level"_a = level),
        2);
    py::list nodes, sizes;
    py::list all_sizes = ns[1];
    std::size_t i = 0;
    // Empty nodes are dropped along with their sizes; the counter i walks both lists in step so
    // that each kept size stays with its node.
    for (py::handle node : ns[0]) {
        if (!truthy(node.attr("is_empty")())) {
            nodes.append(node);
            sizes.append(all_sizes[i]);
        }
        ++i;
    }
    if (py::len(nodes) == 0) {
        raise(PyExc_ValueError,
              format("No node of coreset tree {} holds rows to resample from at level {}",
                     tree_idx, level));
    }
    // The draws of all rounds are held at once, as the fetched rows are: they
    // get the same memory, counted in values.
    py::object per_round = py::int_(0);
    // Adds up the per-round draws of all kept nodes, using Python integers.
    for (py::handle size : sizes) per_round = per_round + size;
    const Memory m = memory(d, self);
    // The room is the sample budget times at least one feature. Example: a budget of 100000 and 20
    // expected features give 2000000; 9 rounds of 5000 draws each (45000) fit.
    py::object room = m.max_in_mem_samples *
                      py::module_::import("builtins").attr("max")(py::int_(1), m.n_features_expected);
    if (compare(rounds * per_round, room, Py_GT)) {
        raise(PyExc_ValueError,
              format("The draws of {} re-sampled rounds (n_iter={}) of {} samples each cannot "
                     "fit in memory (room for {} values)",
                     rounds, a["n_iter"], per_round, room));
    }
    // The round count becomes a C++ integer only after the size check has passed.
    const std::int64_t n_rounds = int_arg<std::int64_t>(rounds, "n_iter");

    // Every node's draws of every round, as global sample indexes: leaves
    // give every round their own sample (only a leaf's sampled rows are
    // stored), the other nodes draw their share afresh in every round.
    py::list drawn =
        d["round_draws"](tree_at(self, tree_idx), nodes, sizes, py::int_(n_rounds));

    // Each round by index: its draws sorted, a sample drawn by several nodes
    // once with their weights summed.  Rows and weights are then paired by
    // the sample index itself, whatever order the nodes came in.
    py::list idx_rounds, w_rounds, r_rounds;
    // Example: a round that draws [7, 3, 7] with weights [1, 2, 4] gives unique [3, 7] and inverse
    // [1, 0, 1]; bincount then yields the weights [2, 5]. minlength keeps the weight array exactly
    // as long as the unique indexes, including an empty round.
    for (std::int64_t r = 0; r < n_rounds; ++r) {
        const std::vector<py::object> round = unpack(drawn[py::int_(r)], 2);
        const std::vector<py::object> u =
            unpack(np.attr("unique")(round[0], "return_inverse"_a = true), 2);
        py::object summed = np.attr("bincount")(u[1].attr("ravel")(), "weights"_a = round[1],
                                                "minlength"_a = py::len(u[0]));
        idx_rounds.append(u[0]);
        w_rounds.append(summed);
        // Each entry is the round number of one deduplicated draw, so the three concatenated
        // arrays below line up element by element.
        r_rounds.append(np.attr("full")(py::len(u[0]), r, "dtype"_a = np.attr("int64")));
    }
    py::object coreset_idxs_all = np.attr("concatenate")(idx_rounds);
    py::object weights_all = np.attr("concatenate")(w_rounds);
    py::object r_nums_all = np.attr("concatenate")(r_rounds);

    // One fetch and one encoding for all rounds.
    py::object unique = d["fast_1dim_unique"](coreset_idxs_all);
    py::object dset = self.attr("data_manager").attr("get_by_index")(unique);
    py::object encoded = self.attr("_prepare_encoded_data")(
        dset.attr("X"), dset.attr("y"), "weights"_a = py::none(), "model"_a = a["model"],
        "params"_a = a["params"],
        "preprocessing_params"_a = d["PreprocessingParams"].attr("from_dict")(a["preprocessing_info"]),
        "sparse_threshold"_a = a["sparse_threshold"]);
    const std::vector<py::object> data = unpack(encoded["data"], 4);
    // The first item of the encoded data gives positions into the fetched rows, so ind_unq holds
    // the sample indexes of the rows the encoding returned, in the order of X_unq.
    py::object ind_unq = np.attr("asarray")(dset.attr("ind"))[data[0]];
    // Keeps only the draws whose sample index is among ind_unq. The same mask is applied to the
    // indexes, weights and round numbers, so those three stay aligned.
    py::object kept = d["argisin"](coreset_idxs_all, ind_unq, "assume_unique"_a = false);

    py::dict out;
    out["idxs_unq"] = ind_unq;
    out["X_unq"] = data[1];
    out["y_unq"] = data[2];
    out["idxs_all"] = coreset_idxs_all[kept];
    out["weights_all"] = weights_all[kept];
    out["iter_idxs"] = r_nums_all[kept];
    return std::move(out);
}

// Cuts one round out of the resampling data. Each draw of the round is matched to its row by
// sample index. Example: idxs_unq [9, 4, 6] sorts with order [1, 2, 0] into [4, 6, 9]; draws [6,
// 9] land at pos [1, 2], which gives rows [2, 0], the rows that hold 6 and 9.
py::object iteration_data(const Imports& d, const Args& a) {
    py::dict data = a["data"];
    const py::object& np = d["np"];
    py::object X_unq = data[py::str("X_unq")];
    py::object y_unq = data[py::str("y_unq")];
    py::object idxs_unq = np.attr("asarray")(data[py::str("idxs_unq")]);
    py::object idxs_all = np.attr("asarray")(data[py::str("idxs_all")]);
    py::object weights_all = np.attr("asarray")(data[py::str("weights_all")]);
    py::object iter_idxs = np.attr("asarray")(data[py::str("iter_idxs")]);
    if (py::len(idxs_all) != py::len(weights_all) || py::len(idxs_all) != py::len(iter_idxs)) {
        raise(PyExc_ValueError,
              format("the resampling data holds {} drawn indexes, {} weights and {} round "
                     "numbers: they must be one per draw",
                     py::len(idxs_all), py::len(weights_all), py::len(iter_idxs)));
    }
    // The mask picks the draws whose round number equals `iteration`.
    py::object in_round = np.attr("equal")(iter_idxs, a["iteration"]);
    py::object drawn = idxs_all[in_round];
    py::object w_fit = weights_all[in_round];
    // Each draw finds its row by its sample index: rows and weights pair up
    // whatever the order of either.
    py::object order = np.attr("argsort")(idxs_unq, "kind"_a = "stable");
    py::object sorted_unq = idxs_unq[order];
    py::object pos = np.attr("searchsorted")(sorted_unq, drawn);
    const auto n_unq = static_cast<std::int64_t>(py::len(sorted_unq));
    bool held = true;
    // A round with no draws counts as held and yields empty selections. Clamping pos to n_unq − 1
    // keeps the lookup in range when a draw is above the largest held index; the equality test
    // then fails for that draw.
    if (py::len(drawn) > 0) {
        held = n_unq > 0 &&
               truthy(np.attr("all")(np.attr("equal")(
                   sorted_unq[np.attr("minimum")(pos, n_unq - 1)], drawn)));
    }
    if (!held) {
        raise(PyExc_ValueError,
              format("resampling round {} draws samples whose rows the resampling data does "
                     "not hold", a["iteration"]));
    }
    py::object rows = order[pos];
    // A DataFrame is indexed by position through iloc; any other X is indexed directly with the
    // row positions.
    py::object X_fit = py::isinstance(X_unq, d["pd"].attr("DataFrame"))
                           ? X_unq.attr("iloc")[rows]
                           : X_unq[rows];
    py::object y_fit = py::none();
    // A missing y stays None.
    if (!y_unq.is_none()) y_fit = np.attr("asarray")(y_unq)[rows];
    return py::make_tuple(X_fit, y_fit, w_fit);
}

}  // namespace

// Registers four instance methods and one static method. Each lambda captures d by value, so the
// imports stay reachable for as long as the methods exist.
void add_resample_operations(ClassBuilder& b, const ImportsPtr& d) {
    b.method(Signature("_get_resampling_level")
                 .arg("self")
                 .arg("n_rounds", "int")
                 .arg("tree_idx", "int")
                 .arg("verbose", py::bool_(false))
                 .returns("int"),
             [d](const Args& a) { return resampling_level(*d, a); },
             "The deepest tree level, from the root down, whose samples for all `n_rounds`\n"
             "rounds fit in memory at once (the level above the first one that does not);\n"
             "`verbose` prints the calculation.  The root over budget raises ValueError.");
    // The ten rounds include the first, so a fit with this count has nine re-sampled rounds.
    b.staticmethod(Signature("_n_resampling_rounds").returns("int"),
                   [](const Args&) -> py::object { return py::int_(10); },
                   "The number of rounds of a fit with resampling, the first one included.");
    b.method(Signature("_get_resample_nodes")
                 .arg("self")
                 .arg("n_rounds", "int")
                 .arg("tree_idx", "int")
                 .arg("level", "int")
                 .returns("Tuple[List[Node], List[int]]"),
             [d](const Args& a) { return resample_nodes(*d, a); },
             "(nodes, sizes): the nodes each re-sampled round draws from and how many\n"
             "samples from each: a leaf draws its own sample, the other nodes share the\n"
             "rest of the budget of `level` by the rows they represent (at least one\n"
             "draw, at most their pool).");
    // The default sparse_threshold is read from the imports at registration.
    b.method(Signature("_get_resample_training_data")
                 .arg("self")
                 .arg("tree_idx", "int")
                 .arg("n_iter", "int")
                 .arg("level", "int")
                 .arg("model", py::none())
                 .arg("params", py::none(), "dict")
                 .arg("preprocessing_info", py::none(), "dict")
                 .arg("sparse_threshold", (*d)["SPARSE_THRESHOLD"], "float")
                 .returns("dict"),
             [d](const Args& a) { return training_data(*d, a); },
             "The draws of every re-sampled round (rounds 0 .. n_iter - 2), fetched and\n"
             "encoded at once: {\"idxs_unq\", \"X_unq\", \"y_unq\", \"idxs_all\",\n"
             "\"weights_all\", \"iter_idxs\"}.  Within a round each sample appears once, its\n"
             "weights summed.");
    b.method(Signature("_get_resample_iteration_data")
                 .arg("self")
                 .arg("data", "dict")
                 .arg("iteration", "int")
                 .returns("Tuple[Any, Any, np.ndarray]"),
             [d](const Args& a) { return iteration_data(*d, a); },
             "(X, y, w) of one re-sampled round of resampling data, each row paired with\n"
             "the weight of its own sample index.");
}

}  // namespace nimbrel::mixin
