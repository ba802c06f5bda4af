// RefinementMixin: the data refinement rounds tune a trained model on (the
// uniform random samples kept beside the leaves' coresets), cut down in
// proportion to the rows each node represents when they exceed memory, and the
// number of refinement rounds.
#include "mixin.hpp"

namespace nimbrel::mixin {
namespace {


// Marks the service, selects nodes, pools their random sample indexes, thins the pool when it
// exceeds the memory budget, then fetches and encodes those rows.
py::object refinement_data(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object tree = tree_at(self, a["tree_idx"]);
    // Python's private-name mangling turns __refine_called inside RefinementMixin into this name,
    // so that class's own code reads it as self.__refine_called; it is set before any check, so it
    // stays true even if this call then raises.
    py::setattr(self, "_RefinementMixin__refine_called", py::bool_(true));
    const py::object& np = d["np"];
    // Used as floor_level, so each address in the fit parameter stands for the leaves beneath it.
    const std::int64_t leaf_level = self.attr("get_max_level")().cast<std::int64_t>();
    py::object fit_params = self.attr("fit_params");
    py::list nodes = fit_params.contains(kNodesKey)
                         ? addressed_nodes(d, tree, fit_params[kNodesKey], leaf_level)
                         : level_nodes_with_buffer(tree, leaf_level);
    py::list pools;
    std::int64_t n_pooled = 0;
    for (py::handle node : nodes) {
        pools.append(node.attr("random_sample_indexes"));
        n_pooled += static_cast<std::int64_t>(py::len(node.attr("random_sample_indexes")));
    }
    // Covers both no nodes and nodes with empty pools; np.concatenate of an empty list would
    // otherwise fail with a less telling error.
    if (n_pooled == 0) {
        raise(PyExc_ValueError,
              "The nodes refinement reads hold no random samples: build the service with "
              "chunk_sample_ratio above 0 to keep a share of every chunk for refinement");
    }
    py::object ref_idxs = np.attr("concatenate")(pools);
    py::object max_samples = d["evaluate_max_batch_size"](
        "n_features"_a = self.attr("data_manager").attr("n_features_expected"));
    // Example: a budget of 1000 over nodes representing 300 and 700 rows gives shares 300 and 700;
    // if the first kept only 200 samples it gives 200, so the drawn total can fall below the
    // budget.
    if (compare(py::int_(n_pooled), max_samples, Py_GT)) {
        // Drawn through the service's generator, so a seeded service refines
        // the same way every time; numpy's global stream is left alone.  No
        // node gives more samples than it kept.
        py::list sizes = budget_shares(nodes, max_samples, "the refinement data");
        py::object rng = self.attr("rng");
        py::list parts;
        // budget_shares returns one size per node in the order of `nodes`, so k pairs each size
        // with its node.
        std::size_t k = 0;
        for (py::handle node : nodes) {
            py::object pool = node.attr("random_sample_indexes");
            py::object size = py::module_::import("builtins")
                                  .attr("min")(sizes[k++], py::int_(py::len(pool)));
            // numpy's Generator.choice without replacement refuses a size above the pool's length,
            // which the min above rules out; no index is drawn twice.
            parts.append(rng.attr("choice")(pool, "size"_a = size, "replace"_a = false));
        }
        ref_idxs = np.attr("concatenate")(parts);
    }
    py::object dset = self.attr("data_manager").attr("get_by_index")(ref_idxs);
    py::object encoded = self.attr("_prepare_encoded_data")(
        dset.attr("X"), dset.attr("y"), "weights"_a = py::none(), "params"_a = a["params"],
        "model"_a = a["model"],
        "preprocessing_params"_a = d["PreprocessingParams"].attr("from_dict")(a["preprocessing_info"]),
        "sparse_threshold"_a = a["sparse_threshold"]);
    // The encoded "data" must hold four items; the first is dropped and the other three are
    // returned.
    const std::vector<py::object> data = unpack(encoded["data"], 4);
    return py::make_tuple(data[1], data[2], data[3]);
}

// Example: coreset_size 1234 and n_instances 100000 give 123400 / 100000 = 1.234, floor 1, so 9
// rounds; coreset_size 20000 of 50000 gives 40, so 10 - 40 is clamped to 1.
py::object refinement_rounds(const Imports& d, const Args& a) {
    const py::object coreset_size = a["coreset_size"];
    const py::object n_instances = a["n_instances"];
    // Guards the division below; truthy is false for 0, which would otherwise raise
    // ZeroDivisionError.
    if (!truthy(n_instances)) {
        raise(PyExc_ValueError,
              "n_instances must not be 0: the number of refinement rounds depends on the "
              "coreset size as a share of the instances it stands for");
    }
    py::object percent = d["math"].attr("floor")((coreset_size * py::int_(100)) / n_instances);
    py::object rounds = py::int_(10) - percent;
    return compare(rounds, py::int_(1), Py_GT) ? rounds : py::int_(1);
}

}  // namespace

// _n_refinement_rounds is a staticmethod, so it takes no self; sparse_threshold's default is read
// from `d` once, when the class is built.
void add_refinement_operations(ClassBuilder& b, const ImportsPtr& d) {
    b.method(Signature("_get_refinement_data")
                 .arg("self")
                 .arg("tree_idx", "int")
                 .arg("model", py::none())
                 .arg("params", py::none(), "dict")
                 .arg("preprocessing_info", py::none(), "dict")
                 .arg("sparse_threshold", (*d)["SPARSE_THRESHOLD"], "float")
                 .returns("Tuple[Any, Any, Any]"),
             [d](const Args& a) { return refinement_data(*d, a); },
             "(X, y, w): the random samples of the leaves (of the nodes of\n"
             "\"training_nodes_levels_indexes\" when the fit names some, else of every leaf\n"
             "and the buffer), encoded as training data; over the memory budget, each node\n"
             "gives a share proportional to the rows it represents.");
    b.staticmethod(Signature("_n_refinement_rounds")
                       .arg("coreset_size", "int")
                       .arg("n_instances", "int")
                       .returns("int"),
                   [d](const Args& a) { return refinement_rounds(*d, a); },
                   "max(10 - floor(100 * coreset_size / n_instances), 1): fewer rounds the\n"
                   "larger the coreset is against the instances it stands for.");
}

}  // namespace nimbrel::mixin
