// Heuristic.optimize: the improver's solutions, the ranked starts, or a
// multi-start tabu search over the user's neighbour code until one shared
// deadline. Values are compared by Python's own rules, never as doubles.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/Heuristic/parts.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <deque>
#include <utility>

namespace tovarin::heuristic {
using namespace tovarin::bind;

namespace {

// An exact int as a count; values beyond 64 bits are clamped, which no
// count of moves or solutions can tell apart.
long long clamped(py::handle value) {
    // The call returns -1 for a true -1, an error and an overflow alike, so the pending exception
    // and the overflow sign tell them apart. 2**70 gives LLONG_MAX, -2**70 gives LLONG_MIN.
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return n;
}

// Holds what one optimize call needs to value, identify, compare and time solutions. The
// objective, c and maximize are looked up on the model at each use, while p, the clock and the
// orjson options are fixed at construction.
class Search {
public:
    Search(const ModuleGlobals& g, py::object self, py::object p)
        : self_(std::move(self)), p_(std::move(p)), clock_(g["time"].attr("perf_counter")) {
        py::object orjson = g["orjson"];
        dumps_ = orjson.attr("dumps");
        // Sorted keys make {"a": 1, "b": 2} and {"b": 2, "a": 1} the same key, and the numpy
        // option lets solutions that hold arrays be serialised.
        key_option_ = orjson.attr("OPT_SORT_KEYS") | orjson.attr("OPT_SERIALIZE_NUMPY");
    }

    py::object value(py::handle x) const {
        return self_.attr("python_objective_function").attr("evaluate")(p_, self_.attr("c"), x,
                                                                       py::arg("smooth") = true);
    }

    // orjson matches keyword names by identity with its own interned
    // strings, so the option goes by position: dumps(x, default, option).
    py::object key(py::handle x) const { return dumps_(x, py::none(), key_option_); }

    // a better than b under the model's sense, read afresh every time.
    bool better(py::handle a, py::handle b) const {
        return compare(a, b, truthy(self_.attr("maximize")) ? Py_GT : Py_LT);
    }

    bool past(py::handle stop_at) const { return compare(clock_(), stop_at, Py_GE); }

    // sorted(pairs, key=itemgetter(1), reverse=maximize): stable, best first.
    py::list best_first(py::handle pairs) const {
        // Sorting by the value alone keeps Python from comparing the solutions themselves on a
        // tie, which raises TypeError for dicts.
        py::object by_value = py::module_::import("operator").attr("itemgetter")(1);
        return builtin("sorted")(pairs, py::arg("key") = by_value, py::arg("reverse") = self_.attr("maximize"));
    }

    py::object clock() const { return clock_(); }

private:
    py::object self_;
    py::object p_;
    py::object clock_;
    py::object dumps_;
    py::object key_option_;
};

// The first max(1, num_solutions) pairs.
py::list leading(const py::list& pairs, py::handle num_solutions) {
    // Zero and negative requests are raised to 1, and the request is then cut to the pairs there
    // are: with three pairs, 0 gives one and 5 gives three, while an empty list stays empty.
    const long long wanted = std::max(1LL, clamped(num_solutions));
    const std::size_t keep = std::min<std::size_t>(pairs.size(), static_cast<unsigned long long>(wanted));
    py::list out;
    for (std::size_t k = 0; k < keep; ++k) out.append(pairs[k]);
    return out;
}

py::list pair_list(const Search& s, py::handle solutions) {
    py::list pairs;
    for (py::handle x : solutions) pairs.append(py::make_tuple(x, s.value(x)));
    return pairs;
}

// Walks from the starts in turn, best first, moving to one neighbour at a time and remembering the
// best solution of the walk. Each walk that begins adds one pair to best_pool, which is then
// reduced to one entry per key, ranked and cut to num_solutions.
py::list tabu_mode(const ModuleGlobals& g, py::handle self, const Search& s, py::handle p, py::handle list_of_x,
                   py::handle stop_at, py::handle num_solutions, py::handle tabu_size_arg,
                   py::handle max_neigh_eval_arg) {
    const long long max_neigh_eval = clamped(max_neigh_eval_arg);
    // A negative size would become a huge unsigned one here, which is why the check in optimize
    // has to come first.
    const auto tabu_size = static_cast<unsigned long long>(clamped(tabu_size_arg));  // >= 1, checked

    py::dict cache;
    py::list seeds;
    for (py::handle x : list_of_x) {
        py::object k = s.key(x);
        if (!cache.contains(k)) cache[k] = s.value(x);
        seeds.append(py::make_tuple(x, cache[k]));
    }

    py::list best_pool;
    for (py::handle seed : s.best_first(seeds)) {
        // The starts share one deadline, so the ranking lets the better ones go first. Starts not
        // reached add nothing to the pool, and if the start code has used up the time, the result
        // is an empty list.
        if (s.past(stop_at)) break;
        std::deque<py::object> tabu_q;
        py::set tabu_s;
        py::object x0 = seed[py::int_(0)];
        py::object current_x = g["copy"].attr("deepcopy")(x0);
        py::object best_x = current_x;
        py::object current_val = seed[py::int_(1)];
        py::object best_val = current_val;
        while (!s.past(stop_at)) {
            py::object neighs = self.attr("_neighbors")(p, self.attr("c"), current_x);
            if (!truthy(neighs)) {
                g["warning"](1, "No neighbors");
                break;
            }
            g["random"].attr("shuffle")(neighs);
            py::object candidate = py::none();
            py::object inf = g["np"].attr("inf");
            // The worst possible value, so that the first ordinary neighbour becomes the
            // candidate. One whose value is NaN, or this same infinity, does not.
            py::object cand_val = truthy(self.attr("maximize")) ? -inf : inf;
            long long eval_cnt = 0;
            for (py::handle nx : neighs) {
                // When max_neigh_eval is 0 or less, or the time is up before the first neighbour,
                // there is no candidate and the walk ends with what it has. A candidate found
                // before the deadline is still moved to.
                if (eval_cnt >= max_neigh_eval || s.past(stop_at)) break;
                py::object nk = s.key(nx);
                // Forbidden neighbours are passed over unvalued, even one that would beat
                // best_val, and do not count towards max_neigh_eval; neighbours with a cached
                // value do count.
                if (tabu_s.contains(nk)) continue;
                py::object v = py::none();
                if (PyObject* cached = PyDict_GetItemWithError(cache.ptr(), nk.ptr()))
                    v = py::reinterpret_borrow<py::object>(cached);
                else if (PyErr_Occurred())
                    throw py::error_already_set();
                if (v.is_none()) {
                    v = s.value(nx);
                    cache[nk] = v;
                }
                ++eval_cnt;
                // A neighbour that beats the walk's best is taken at once. When maximising with
                // best_val 10 and neighbours worth 7, 12 and 15 in that order, the move goes to 12
                // and 15 is not looked at.
                if (s.better(v, best_val)) {
                    candidate = py::reinterpret_borrow<py::object>(nx);
                    cand_val = v;
                    break;
                }
                // Otherwise the best neighbour examined is kept, the first one on a tie. It need
                // not improve on current_val: with best_val 10 and neighbours worth 7, 9 and 8,
                // the walk moves to 9, which lets it leave a local optimum.
                if (s.better(v, cand_val)) {
                    candidate = py::reinterpret_borrow<py::object>(nx);
                    cand_val = v;
                }
            }
            if (candidate.is_none()) break;
            current_x = candidate;
            current_val = cand_val;
            if (s.better(current_val, best_val)) {
                best_x = current_x;
                best_val = current_val;
            }
            // A key moved to stays forbidden while it is not the oldest of
            // a full queue: for tabu_size - 1 further moves.
            py::object ck = s.key(current_x);
            // With tabu_size 3 and moves to A, B and C, the set ends as B and C, so the fourth
            // move may return to A. The key must be added before the front is discarded: with size
            // 1 they are the same key, and the set ends empty.
            tabu_q.push_back(ck);
            if (tabu_q.size() > tabu_size) tabu_q.pop_front();
            tabu_s.add(ck);
            if (tabu_q.size() == tabu_size && PySet_Discard(tabu_s.ptr(), tabu_q.front().ptr()) < 0)
                throw py::error_already_set();
        }
        best_pool.append(py::make_tuple(best_x, best_val));
    }

    // One result per key, in first-seen order, keeping a copy of the first
    // solution seen under it as it was produced: arrays stay arrays and NaN
    // stays NaN, which the key alone could not give back.
    py::dict dedup;
    py::dict kept;
    for (py::handle pair : best_pool) {
        py::object x = pair[py::int_(0)];
        py::object v = pair[py::int_(1)];
        py::object k = s.key(x);
        if (!dedup.contains(k)) {
            dedup[k] = v;
            kept[k] = g["copy"].attr("deepcopy")(x);
        } else if (s.better(v, dedup[k])) {
            // Overwriting a value keeps its key's place in dedup, so equal results stay in
            // first-seen order through the stable sort.
            dedup[k] = v;
        }
    }
    py::list unique_best;
    for (auto item : dedup) unique_best.append(py::make_tuple(kept[item.first], item.second));
    return leading(s.best_first(unique_best), num_solutions);
}

py::object optimize(const ModuleGlobals& g, py::object self, py::object p, py::object time_limit,
                     py::object num_solutions, py::object tabu_size, py::object max_neigh_eval) {
    const std::array<std::pair<const char*, py::handle>, 3> counts = {
        {{"num_solutions", num_solutions}, {"tabu_size", tabu_size}, {"max_neigh_eval", max_neigh_eval}}};
    for (const auto& [name, value] : counts)
        if (!is_exact_int(value)) raise(PyExc_TypeError, argument_type_message(name, "int", value));
    g.check(compare(tabu_size, py::int_(1), Py_GE), cat("'tabu_size' must be an int >= 1, but got ", tabu_size));
    g["assert_error"](comparison(time_limit, py::int_(0), Py_GT), "'time_limit' must be positive.");

    Search s(g, self, p);
    // The deadline is set before the start code runs, so that time counts: with a time_limit of 10
    // and start code that takes 4 seconds, the tabu search has 6 left.
    py::object stop_at = s.clock() + time_limit;
    py::object list_of_x = self.attr("_heuristic")(p, self.attr("c"));
    g["assert_error"](list_of_x, "Solving terminated unexpectedly [4]");

    // Improvement code takes precedence: when it is set, the neighbour code is not run even if it
    // is present.
    if (py::len(self.attr("improve_func_code")) > 0) {
        py::object improved = self.attr("_improve")(p, self.attr("c"), list_of_x, time_limit);
        return pair_list(s, improved);
    }
    // load_from_string accepts any string, so a neighbour text of blanks can be stored; stripping
    // makes it count as no neighbour code.
    if (equals(self.attr("neighbor_func_code").attr("strip")(), py::str(""))) {
        return leading(s.best_first(pair_list(s, list_of_x)), num_solutions);
    }
    return tabu_mode(g, self, s, p, list_of_x, stop_at, num_solutions, tabu_size, max_neigh_eval);
}

}  // namespace

void define_search_methods(py::handle cls, const ModuleGlobals& g) {
    // The lambda captures g by value, since the ModuleGlobals passed in is a local of the module's
    // set-up and is gone by the time optimize is called.
    add_method(cls, "optimize",
               [g](py::object self, py::object p, py::object time_limit, py::object num_solutions,
                   py::object tabu_size, py::object max_neigh_eval) {
                   return optimize(g, self, p, time_limit, num_solutions, tabu_size, max_neigh_eval);
               },
               py::arg("p"), py::arg("time_limit"), py::arg("num_solutions") = 1, py::arg("tabu_size") = 100,
               py::arg("max_neigh_eval") = 200,
               "Searches good solutions of an instance with the stored code.\n\n"
               "With improvement code, returns its solutions in its order; without neighbour code, the best start\n"
               "solutions; otherwise the best of a tabu search from every start.\n\n"
               "Args:\n"
               "    p (dict): the instance.\n"
               "    time_limit (int or float): seconds > 0 for the whole call.\n"
               "    num_solutions (int, default 1): how many results at most.\n"
               "    tabu_size (int, default 100): the length of a start's tabu list, >= 1.\n"
               "    max_neigh_eval (int, default 200): the neighbours examined per move.\n\n"
               "Returns:\n"
               "    list[tuple[Any, Any]]: (solution, value) pairs, best first where the search ranks them.\n\n"
               "Raises:\n"
               "    TypeError: when num_solutions, tabu_size or max_neigh_eval is not an int.\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument; when the user's code\n"
               "        fails, after showing \"Solving terminated unexpectedly\" and filing a failure record.");
}

}  // namespace tovarin::heuristic
