// Assembly of the preference pairs: rows repeated once per alternative by
// one gather, the alternatives stacked, one objective value per pair.
#include "tovarin/optimization/Finetuning/TuningNets/pairs.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"

#include <vector>

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

// len(A[i]) of the instances asked for, each looked up once; an index past
// A's end fails as A's own indexing does.
class AlternativeCounts {
public:
    explicit AlternativeCounts(py::handle A) : A_(A) {}

    std::int64_t at(std::int64_t i) {
        while (static_cast<std::int64_t>(known_.size()) <= i) {
            py::object entry = A_[py::int_(known_.size())];
            known_.push_back(static_cast<std::int64_t>(py::len(entry)));
        }
        return known_[static_cast<std::size_t>(i)];
    }

    // The counts of instances 0 to rows - 1.
    py::array_t<std::int64_t> first(std::int64_t rows) {
        py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(rows));
        std::int64_t* out = counts.mutable_data();
        for (std::int64_t i = 0; i < rows; ++i) out[i] = at(i);
        return counts;
    }

private:
    py::handle A_;
    std::vector<std::int64_t> known_;
};

// numpy's own error for an input without instances.
void fail_empty(const ModuleGlobals& g, const char* joiner) { g["np"].attr(joiner)(py::list()); }

// Row i of rows, once per alternative of instance i.
py::object repeat_rows(const ModuleGlobals& g, py::handle rows, AlternativeCounts& counts) {
    const std::int64_t count = static_cast<std::int64_t>(py::len(rows));
    if (count == 0) fail_empty(g, "vstack");
    py::object np = g["np"];
    py::object index = np.attr("repeat")(np.attr("arange")(count), counts.first(count));
    return rows[index];
}

// Every alternative of every entry as one flattened row; (0, n) with none.
py::object alternative_rows(const ModuleGlobals& g, py::handle A, py::handle X, AlternativeCounts& counts) {
    py::object np = g["np"];
    py::list blocks;
    const std::int64_t entries = static_cast<std::int64_t>(py::len(A));
    for (std::int64_t i = 0; i < entries; ++i) {
        const std::int64_t count = counts.at(i);
        if (count > 0) blocks.append(np.attr("asarray")(A[py::int_(i)]).attr("reshape")(count, -1));
    }
    if (blocks.empty()) return np.attr("zeros")(py::make_tuple(0, X.attr("shape")[py::int_(1)]));
    return np.attr("vstack")(blocks);
}

py::object flat_values(const ModuleGlobals& g, py::handle entry) {
    return g["np"].attr("array")(entry).attr("flatten")();
}

// The first value of entry i, once per alternative of instance i.
py::object chosen_values(const ModuleGlobals& g, py::handle obj_x, AlternativeCounts& counts) {
    const std::int64_t entries = static_cast<std::int64_t>(py::len(obj_x));
    if (entries == 0) fail_empty(g, "concatenate");
    py::list firsts;
    for (std::int64_t i = 0; i < entries; ++i) firsts.append(flat_values(g, obj_x[py::int_(i)])[py::int_(0)]);
    py::object np = g["np"];
    return np.attr("repeat")(np.attr("array")(firsts), counts.first(entries));
}

// Value j of entry i for alternative j, or its one value for every
// alternative of the instance.
py::object alternative_values(const ModuleGlobals& g, const char* name, py::handle obj_a, AlternativeCounts& counts) {
    py::object np = g["np"];
    py::list pieces;
    const std::int64_t entries = static_cast<std::int64_t>(py::len(obj_a));
    for (std::int64_t i = 0; i < entries; ++i) {
        py::object values = flat_values(g, obj_a[py::int_(i)]);
        const std::int64_t size = as_int64(values.attr("size")), count = counts.at(i);
        if (size == 1 && count != 1) {
            pieces.append(np.attr("repeat")(values, count));
            continue;
        }
        if (size != count)
            g.fail(cat("'", name, "' entry ", py::int_(i), " must hold 1 value or one per alternative (",
                       py::int_(count), "), but holds ", py::int_(size), "."));
        pieces.append(values);
    }
    return np.attr("concatenate")(pieces);
}

}  // namespace

Pairs assemble_pairs(const ModuleGlobals& g, const char* obj_a_name, py::handle P, py::handle X, py::handle mask,
                     py::handle A, py::handle obj_x, py::handle obj_a) {
    AlternativeCounts counts(A);
    Pairs pairs;
    pairs.P = repeat_rows(g, P, counts);
    pairs.X = repeat_rows(g, X, counts);
    pairs.mask = repeat_rows(g, mask, counts);
    pairs.A = alternative_rows(g, A, X, counts);
    pairs.obj_x = chosen_values(g, obj_x, counts);
    pairs.obj_a = alternative_values(g, obj_a_name, obj_a, counts);
    return pairs;
}

}  // namespace tovarin::tuning
