// The search for the number of clusters of the labelling heuristic: score a
// few candidates spaced geometrically between 2 and an upper bound, then zoom
// in on the integers around the best one by halving a window, two probes a
// step, on the assumption that the score rises or falls steadily there.
#include "cluster_labelling.hpp"

#include <cmath>
#include <vector>

namespace nimbrel::dtree_coreset {

// File-local names in a namespace of their own: the module compiles as one unit.
namespace optimal_k_parts {

using Ks = std::vector<long long>;

// A Python list of the candidates, so that {!r} in the verbose messages prints them as Python
// prints a list.
py::list as_list(const Ks& ks) {
    py::list out;
    for (long long k : ks) out.append(py::int_(k));
    return out;
}

// Candidates between 2 and k_max, spaced geometrically, truncated and without
// repeats.
Ks geometric_candidates(const Imports& d, long long k_max) {
    // ceil(log2(k_max)) points, and numpy's geomspace puts 2 and k_max themselves at the ends. For
    // k_max = 10, log2 10 ≈ 3.32 gives 4 points: 2, 3.42, 5.85 and 10, which truncate to 2, 3, 5
    // and 10. For k_max = 2, a single point gives just 2.
    const long long count = static_cast<long long>(std::ceil(std::log2(static_cast<double>(k_max))));
    Ks out;
    for (py::handle point : d["np"].attr("geomspace")(2, k_max, count)) {
        // py::int_ of the float truncates towards zero, so 5.85 becomes 5.
        const long long k = py::int_(py::reinterpret_borrow<py::object>(point)).cast<long long>();
        bool seen = false;
        // The points rise, so truncation can only repeat a value already kept. The list stays
        // ascending, which the phase-2 neighbour lookup relies on.
        for (long long c : out) seen = seen || c == k;
        if (!seen) out.push_back(k);
    }
    return out;
}

// Scores come from the instance's _score_k_candidate, looked up on each call, with verbose passed
// on as the caller gave it.
py::object score_k(py::handle self, long long k, py::handle verbose) {
    return self.attr("_score_k_candidate")(py::int_(k), "verbose"_a = verbose);
}

// Python's > on the two scores is false when either is NaN, so a NaN score never replaces the best
// so far.
bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }

py::object optimal_k_approximation(const Imports& d, const Args& a) {
    py::object self = a["self"];
    py::object verbose_arg = a["verbose"];
    const bool verbose = a.truthy("verbose");
    py::object print = d["print"];
    py::object X = self.attr("_X");
    py::object X_coreset = self.attr("_X_coreset");

    const long long n = static_cast<long long>(py::len(X));
    const long long k_min = 2;
    const long long sqrt_X = static_cast<long long>(std::ceil(std::sqrt(static_cast<double>(n))));
    const long long unique_coreset = count_distinct_rows(X_coreset);
    const long long unique_X = count_distinct_rows(X);
    // For n = 100 rows, with 30 distinct coreset rows and 95 distinct rows of X, this is
    // min(ceil(sqrt 100) = 10, 30, 95) = 10.
    const long long k_max = std::min({sqrt_X, unique_coreset, unique_X});
    // k_max falls below 1 only when one of the three counts is 0, for example when X has no rows.
    if (k_max < 1) raise(PyExc_ValueError, "No rows to cluster: the number of clusters is undefined");
    // With k_max = 1 there are no candidates, and the branch below returns before they would be
    // used.
    const Ks k_cands = k_max >= 2 ? geometric_candidates(d, k_max) : Ks();

    if (verbose) {
        print(format("---Phase 1 start: full_training_size={!r} (planned)self._coreset_size={!r} "
                     "(eventual)len(self._X_coreset)={!r} scoring_sample_size={!r} k_min={!r} "
                     "k_max={!r} (=min(sqrt_X={!r}, num_unique_X_coreset={!r}, num_unique_X={!r})) "
                     "k_cands={!r}",
                     n, self.attr("_coreset_size"), py::len(X_coreset),
                     self.attr("_cluster_scorer").attr("scoring_sample_size")(py::int_(n)), k_min,
                     k_max, sqrt_X, unique_coreset, unique_X, as_list(k_cands)));
    }
    // All rows alike: one cluster is the only clustering there is.
    if (k_max == 1) {
        if (verbose) print("---Single distinct row: best_k=1");
        self.attr("_optimal_k") = py::int_(1);
        return py::none();
    }

    // Phase 1: the best geometric candidate (ties keep the smaller; NaN never wins).
    long long best_idx = -1;
    // Starting from minus infinity, the first score that is not NaN wins. The strict > keeps the
    // earlier, smaller k on a tie.
    py::object best_score = py::float_(-INFINITY);
    for (std::size_t i = 0; i < k_cands.size(); ++i) {
        py::object cluster_score = score_k(self, k_cands[i], verbose_arg);
        if (verbose) {
            print(format("k_cand_idx={!r} k_cand={!r} cluster_score={!r}", i, k_cands[i],
                         cluster_score));
        }
        if (greater(cluster_score, best_score)) {
            best_idx = static_cast<long long>(i);
            best_score = cluster_score;
        }
    }
    // Reached when no score beat minus infinity: every score was NaN, or was minus infinity
    // itself.
    if (best_idx < 0) {
        raise(PyExc_ValueError,
              "No number of clusters could be compared: every candidate's score is NaN");
    }
    const long long best_cand = k_cands[best_idx];
    if (verbose) {
        print(format("---Phase 1 end: best_k_cand_idx={!r} best_k={} best_k_cand_score={!r}",
                     best_idx, best_cand, best_score));
    }

    // Phase 2 range: every integer between the neighbours of the phase-1 best.
    const long long last = static_cast<long long>(k_cands.size()) - 1;
    // Candidates ascend, so the window runs from the best's lower neighbour to its upper one. With
    // 2, 3, 5, 10 and best 5 it is 3..10; with best 2 it is 2..3; with best 10 it is 5..10; with
    // the single candidate 2 it is 2..2.
    const long long k_zoom_min = best_idx > 0 ? k_cands[best_idx - 1] : k_min;
    const long long k_zoom_max = best_idx < last ? k_cands[best_idx + 1] : k_cands[last];
    Ks zoom;
    for (long long k = k_zoom_min; k < k_zoom_max; ++k) zoom.push_back(k);
    // Pushed after the loop, so that a window of one value, such as 2..2, still holds that value.
    zoom.push_back(k_zoom_max);
    long long best_zoom_idx = -1;
    py::object best_zoom_score = py::float_(-INFINITY);
    for (std::size_t i = 0; i < zoom.size(); ++i) {
        // best_cand lies between the window's ends. Its phase-1 score becomes the bar that any
        // probe must strictly beat.
        if (zoom[i] == best_cand) {
            best_zoom_idx = static_cast<long long>(i);
            best_zoom_score = best_score;  // carried over, not scored again
            break;
        }
    }
    if (best_zoom_idx < 0) raise(PyExc_ValueError, "best_k_cand_zoom_idx not found");
    if (verbose) {
        print(format("---Phase 2 start: k_zoom_min={!r} k_zoom_max={!r} best_k_cand_zoom_idx={!r} "
                     "k_zoom_cands[best_k_cand_zoom_idx]={!r} k_zoom_cands={!r}",
                     k_zoom_min, k_zoom_max, best_zoom_idx, zoom[best_zoom_idx], as_list(zoom)));
    }

    // Phase 2 zoom: probe halfway to each end of the window, keep the better
    // half (a tie keeps the lower one).  Probes always lie inside the window.
    long long idx_low = 0;
    // Trace on 3..10 (indices 0..7) with pivot 2 (k = 5): the probes are (0+2)/2 = 1 (k = 4) and
    // (2+7)/2 = 4 (k = 7). If k = 4 scores at least as well, the window becomes 0..1 around pivot
    // 1; otherwise it becomes 3..7 around pivot 4. Each step drops the pivot and one side, so the
    // loop ends. When the pivot sits at a window end, one probe lands on the pivot and scores it
    // again.
    long long idx_high = static_cast<long long>(zoom.size()) - 1;
    long long idx_pivot = best_zoom_idx;
    while (idx_low <= idx_high) {
        const long long pivot_low = (idx_low + idx_pivot) / 2;
        const long long k_low = zoom.at(pivot_low);
        py::object score_low = score_k(self, k_low, verbose_arg);
        const long long pivot_high = (idx_pivot + idx_high) / 2;
        const long long k_high = zoom.at(pivot_high);
        py::object score_high = score_k(self, k_high, verbose_arg);
        if (verbose) {
            print(format("[{}_{}_({})_{}_{}] [{}_{}_({})_{}_{}] idx_low={!r} idx_pivot_low={!r} "
                         "k_cand_low={!r} k_cand_low_cluster_score={!r}   |   idx_pivot={!r}   |   "
                         "best_k_cand_zoom_score={!r}   |   idx_high={!r} idx_pivot_high={!r} "
                         "k_cand_high={!r} k_cand_high_cluster_score={!r}",
                         idx_low, pivot_low, idx_pivot, pivot_high, idx_high, zoom.at(idx_low),
                         k_low, zoom.at(idx_pivot), k_high, zoom.at(idx_high), idx_low, pivot_low,
                         k_low, score_low, idx_pivot, best_zoom_score, idx_high, pivot_high,
                         k_high, score_high));
        }
        // A NaN on either side makes >= false, so the step moves to the upper half.
        if (compare(score_low, score_high, Py_GE)) {
            if (greater(score_low, best_zoom_score)) {
                best_zoom_idx = pivot_low;
                best_zoom_score = score_low;
            }
            // The new window ends just below the old pivot, and the lower probe becomes the pivot.
            // A probe takes best_zoom_idx only when it strictly beats the best score so far.
            idx_high = idx_pivot - 1;
            idx_pivot = pivot_low;
        } else {
            if (greater(score_high, best_zoom_score)) {
                best_zoom_idx = pivot_high;
                best_zoom_score = score_high;
            }
            // Mirrors the lower case: the window now starts just above the old pivot.
            idx_low = idx_pivot + 1;
            idx_pivot = pivot_high;
        }
    }
    const long long best_k = zoom.at(best_zoom_idx);
    if (verbose) {
        print(format("---Phase 2 end: best_k_cand_zoom_idx={!r} best_k={!r} "
                     "best_k_cand_zoom_score={!r}",
                     best_zoom_idx, best_k, best_zoom_score));
    }
    // Stored on the instance, as in the one-row case; the method itself returns None.
    self.attr("_optimal_k") = py::int_(best_k);
    return py::none();
}

}  // namespace optimal_k_parts

void add_optimal_k_search(ClassBuilder& b, const ImportsPtr& d) {
    const py::object no = py::bool_(false);
    b.method(Signature("approximate_optimal_k").arg("self").arg("verbose", no),
             [](const Args& a) -> py::object {
                 py::object self = a["self"];
                 check_coreset_prepared(self);
                 // Any value other than None in _optimal_k, such as the one the search leaves
                 // behind, blocks a second run.
                 if (!self.attr("_optimal_k").is_none()) {
                     raise(PyExc_ValueError, "Optimal k already approximated.");
                 }
                 // Called through the instance, so the _optimal_k_approximation registered below
                 // does the work.
                 self.attr("_optimal_k_approximation")("verbose"_a = a["verbose"]);
                 return py::none();
             },
             "Find the number of clusters (from 2 up to the smallest of sqrt(n) and the\n"
             "numbers of distinct rows of X and of the coreset) with the best score: a few\n"
             "geometric candidates first, then a binary zoom around the best; once. All rows\n"
             "alike give 1.")
        .method(Signature("_optimal_k_approximation").arg("self").arg("verbose", no),
                [d](const Args& a) { return optimal_k_parts::optimal_k_approximation(*d, a); });
}

}  // namespace nimbrel::dtree_coreset
