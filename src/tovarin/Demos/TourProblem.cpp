// Tours through a chosen subset of 20 cities: instance tables, the tour test,
// the hidden real-world duration table and its simulator, and a data set of
// optimised tours each marked with its real-world duration.
#include "bind/python/checks.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"

#include <vector>

namespace py = pybind11;
using namespace tovarin;
using namespace pybind11::literals;

namespace {

// The message for a solution that fails is_valid_solution. kUnassigned covers the rarer case where
// the sums pass but some tour position holds no entry equal to 1.
constexpr const char* kInvalid = "Invalid!";
constexpr const char* kUnassigned = "Invalid solution: Not all positions have been assigned.";

// Braced doubles select this overload and braced ints the one below. The element type survives
// into the Python list, so numpy draws a float table from doubles and an integer table from ints.
py::list list_of(std::initializer_list<double> values) {
    py::list out;
    for (double v : values) out.append(v);
    return out;
}

py::list list_of(std::initializer_list<int> values) {
    py::list out;
    for (int v : values) out.append(v);
    return out;
}

// Wraps a table in the dict shape that readers index as c["duration"][from][to].
py::dict duration(py::object table) {
    py::dict d;
    d["duration"] = table;
    return d;
}

// The three tables, drawn in this order: assumed, large, real-world factors.
void draw_tables(py::module_& m) {
    // All three draws use numpy's global generator, so under a given seed both their order and
    // their sizes fix the tables. A draw inserted or moved here changes every table drawn after
    // it.
    py::object choice = m.attr("np").attr("random").attr("choice");
    py::object assumed = choice(list_of({3, 4}), "size"_a = py::make_tuple(20, 20));
    m.attr("c") = duration(assumed);
    m.attr("c_large") = duration(choice(list_of({3, 4, 5}), "size"_a = py::make_tuple(100, 100)));
    // The factors multiply cell by cell, so an assumed 4 with factor 0.75 becomes 3.0, and real
    // durations lie between 1.5 and 6.0. Each cell is drawn on its own: [i][j] and [j][i] may
    // differ, and the diagonal is not zero.
    py::object factors = choice(list_of({0.5, 0.75, 1.0, 1.25, 1.5}), "size"_a = py::make_tuple(20, 20));
    m.attr("c_real") = duration(assumed * factors);
}

// Builds one 0/1 vector of length cities per instance, drawing first the size and then the cities,
// an order that seeded results depend on. A count of zero or less skips the loop and gives a table
// with the column but no rows.
py::object generate(const bind::ModuleGlobals& g, py::handle n, py::handle sizes, int cities) {
    const std::int64_t count = bind::as_int64(n);
    py::object int_type = bind::builtin("int");
    py::list P;
    for (std::int64_t k = 0; k < count; ++k) {
        py::object random = g["np"].attr("random");
        py::object size = random.attr("choice")(sizes);
        py::object v = g["np"].attr("zeros")(cities, "dtype"_a = int_type);
        // Indexing with an array sets all drawn cities at once: a draw of [4, 17, 0] marks entries
        // 0, 4 and 17. Without replacement the indices are distinct, so the vector holds exactly
        // size ones; numpy raises when size exceeds cities.
        v[random.attr("choice")(cities, "size"_a = size, "replace"_a = false)] = py::int_(1);
        P.append(v);
    }
    py::dict columns;
    columns["cities"] = P;
    return g["pd"].attr("DataFrame")(columns);
}

// The indices i of p["cities"] whose entry == 1, in ascending order.
std::vector<std::int64_t> selected_cities(py::handle p) {
    // For cities = [0, 1, 0, 1, 1] the result is {1, 3, 4}. The place of a city in this vector is
    // its row in x["x"], so the ascending order matters to simulate_real_world.
    py::object cities = p["cities"];
    const auto length = static_cast<std::int64_t>(py::len(cities));
    std::vector<std::int64_t> selected;
    for (std::int64_t i = 0; i < length; ++i)
        if (bind::equals(cities[py::int_(i)], py::int_(1))) selected.push_back(i);
    return selected;
}

// sum(a) with the interpreter's builtin sum, == 1 with Python's comparison.
bool sums_to_one(py::handle builtin_sum, py::handle a) { return bind::equals(builtin_sum(a), py::int_(1)); }

// Compares row i and then column i with 1 and stops at the first mismatch. Only sums are tested:
// for n = 2 a matrix filled with 0.5 passes here, and simulate_real_world rejects it later because
// no entry equals 1. With no selected cities the answer is true and x is not read.
py::bool_ is_valid_solution(py::object p, py::object x) {
    const auto n = static_cast<std::int64_t>(selected_cities(p).size());
    py::object builtin_sum = bind::builtin("sum");
    // x["x"] is read only when there is a row to test.
    py::object X = n > 0 ? py::object(x["x"]) : py::none();
    // This is Python's bare colon, so the two lookups below are X[i, :] and X[:, i]. X must
    // therefore accept tuple indices, as a numpy array does and a nested list does not.
    const py::slice all{py::none(), py::none(), py::none()};
    for (std::int64_t i = 0; i < n; ++i) {
        if (!sums_to_one(builtin_sum, X[py::make_tuple(i, all)])) return py::bool_(false);
        if (!sums_to_one(builtin_sum, X[py::make_tuple(all, i)])) return py::bool_(false);
    }
    return py::bool_(true);
}

// Prints before raising, so the reason is on standard output even when the caller catches the
// ValueError.
[[noreturn]] void reject(const char* message) {
    py::print(message);
    bind::raise(PyExc_ValueError, message);
}

// Turns the assignment matrix into a list of city numbers by position, closes the list into a loop
// and adds up the legs from c_real. The validity test goes through the module attribute, not the
// C++ function directly.
py::object simulate_real_world(const bind::ModuleGlobals& g, py::object p, py::object x) {
    if (!py::bool_(g["is_valid_solution"](p, x))) reject(kInvalid);
    const std::vector<std::int64_t> selected = selected_cities(p);
    const auto n = static_cast<std::int64_t>(selected.size());
    py::object X = n > 0 ? py::object(x["x"]) : py::none();
    py::list position_to_city;
    // The outer loop walks positions (columns) and the inner one cities (rows). With selected
    // cities {2, 5, 9} and ones at (0, 1), (1, 2) and (2, 0), the tour is 9, 2, 5.
    for (std::int64_t t = 0; t < n; ++t)
        for (std::int64_t k = 0; k < n; ++k)
            if (bind::equals(X[py::int_(k)][py::int_(t)], py::int_(1))) {
                // Row k is only an index among the selected cities; selected[k] translates it to
                // the city number that c_real is indexed by.
                position_to_city.append(selected[k]);
                break;
            }
    // A position without a 1 is unassigned, also when none holds one; an
    // instance without cities fails on closing its empty tour.
    if (static_cast<std::int64_t>(py::len(position_to_city)) != n) reject(kUnassigned);
    // Repeating the first city turns 9, 2, 5 into 9, 2, 5, 9, so the loop below includes the leg
    // home without a special case.
    position_to_city.append(py::object(position_to_city)[py::int_(0)]);
    py::object total = py::float_(0.0);
    for (std::int64_t k = 0; k < n; ++k) {
        // The list has n + 1 entries, so k + 1 stays in range. The direction counts, as the table
        // need not be symmetric. A single city c gives one leg from c to c, which adds the
        // diagonal entry.
        py::object from = position_to_city[k], to = position_to_city[k + 1];
        total = total + py::object(g["c_real"]["duration"][from][to]);
    }
    return total;
}

// Marks e with the data set gathered so far; an exception that takes no
// attribute goes on as it is.
void mark_partial(py::error_already_set& e, py::handle dataset) {
    // The attribute goes onto the exception object that e holds, and create_dataset then rethrows
    // that same e, so Python code that catches it can read partial_dataset.
    try {
        py::setattr(e.value(), "partial_dataset", dataset);
    } catch (py::error_already_set&) {
    }
}

// The empty data set is created outside the try block, because a failure there leaves nothing to
// attach to the error.
py::object create_dataset(const bind::ModuleGlobals& g, py::object model, py::object P_train) {
    py::object dataset = g["Dataset"]();
    try {
        const auto rows = static_cast<std::int64_t>(py::len(P_train));
        for (std::int64_t i = 0; i < rows; ++i) {
            py::object p = P_train.attr("iloc")[py::int_(i)];
            py::object data = model.attr("optimize")(p, "num_solutions"_a = 1);
            // One solution was requested, so index 0 is the one to choose. It is set before
            // get_chosen_x is asked for the solution to simulate.
            data.attr("set_chosen_idx")(0);
            py::object rw_obj_value = g["simulate_real_world"](p, data.attr("get_chosen_x")());
            data.attr("set_rw_obj_value")(rw_obj_value);
            // Appending comes last, so a failure in row 3 leaves partial_dataset with the finished
            // rows 0 to 2 and no result lacking its real-world value.
            dataset.attr("append")(data);
        }
    } catch (py::error_already_set& e) {
        mark_partial(e, dataset);
        throw;
    }
    return dataset;
}

}  // namespace

TOVARIN_MODULE(TourProblem, m) {
    m.doc() = "Tours through a chosen subset of 20 cities: instance tables, the tour test, the hidden real-world "
              "duration table and its simulator, and a data set of optimised tours marked with their real-world "
              "durations.";

    bind::import_as(m, "numpy", "np");
    // Supplies Dataset, which create_dataset looks up among the module's globals.
    bind::star_import(m, "tovarin");
    bind::import_as(m, "pandas", "pd");
    // Reads np from the module, so it must follow the numpy import. It runs once at import, so
    // only a seed set before the import affects these tables.
    draw_tables(m);

    // Each lambda below captures g by value, since this local is gone once the module is set up.
    bind::ModuleGlobals g(m);
    m.def(
        "generate_P", [g](py::object n, py::object sizes) { return generate(g, n, sizes, 20); }, py::arg("n"),
        py::arg("sizes"),
        "A table of random tour instances over 20 cities.\n"
        "\n"
        "Per instance a size is drawn from sizes, then that many distinct cities are marked (numpy's global\n"
        "generator).\n"
        "\n"
        "Args:\n"
        "    n (int): the number of instances.\n"
        "    sizes (list of int): the candidate numbers of cities per instance, each at most 20.\n"
        "\n"
        "Returns:\n"
        "    pandas.DataFrame: the column \"cities\" and n rows, each a 0/1 int array of length 20.");
    // These instances match c_large in size. c_real is 20 x 20, so simulate_real_world can look up
    // only cities 0 to 19.
    m.def(
        "generate_P_large", [g](py::object n, py::object sizes) { return generate(g, n, sizes, 100); },
        py::arg("n"), py::arg("sizes"),
        "As generate_P, over 100 cities.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of instances.\n"
        "    sizes (list of int): the candidate numbers of cities per instance, each at most 100.\n"
        "\n"
        "Returns:\n"
        "    pandas.DataFrame: the column \"cities\" and n rows, each a 0/1 int array of length 100.");
    m.def("is_valid_solution", &is_valid_solution, py::arg("p"), py::arg("x"),
          "Tests whether a solution is a tour: a permutation matrix over the selected cities.\n"
          "\n"
          "Args:\n"
          "    p (dict or pandas.Series): the instance; p[\"cities\"] marks the n selected cities.\n"
          "    x (dict): the solution; x[\"x\"] assigns cities (rows) to tour positions (columns).\n"
          "\n"
          "Returns:\n"
          "    bool: whether each of the first n rows and columns of x[\"x\"] sums to exactly 1 (each row tested\n"
          "        before its column).");
    m.def(
        "simulate_real_world", [g](py::object p, py::object x) { return simulate_real_world(g, p, x); },
        py::arg("p"), py::arg("x"),
        "The real-world duration of the closed tour of x through the selected cities of p.\n"
        "\n"
        "The durations come from the module's hidden table c_real (looked up at each call), not from the assumed\n"
        "table c.\n"
        "\n"
        "Args:\n"
        "    p (dict or pandas.Series): an instance of 20 cities, as generate_P gives it.\n"
        "    x (dict): the solution; x[\"x\"] assigns cities (rows) to tour positions (columns).\n"
        "\n"
        "Returns:\n"
        "    float: the summed durations of the tour's legs, the closing leg included.\n"
        "\n"
        "Raises:\n"
        "    ValueError: a solution that is not a tour, after printing why.\n"
        "    IndexError: an instance without selected cities.");
    m.def(
        "get_initial_guess", [g]() { return g["c"]; },
        "The module's assumed duration table, the starting point for tuning the constants.\n"
        "\n"
        "Returns:\n"
        "    dict: the module attribute c itself (not a copy), c[\"duration\"] being a 20 x 20 table.");
    m.def(
        "create_dataset", [g](py::object model, py::object P_train) { return create_dataset(g, model, P_train); },
        py::arg("model"), py::arg("P_train"),
        "A data set of optimised tours, each marked with its real-world duration.\n"
        "\n"
        "Optimises each row of P_train with model (one solution), chooses it and records simulate_real_world(p,\n"
        "x) as its real-world objective value.\n"
        "\n"
        "Args:\n"
        "    model (tovarin.optimization.Model.Model): a compiled user-front model.\n"
        "    P_train (pandas.DataFrame): instances as generate_P gives them.\n"
        "\n"
        "Returns:\n"
        "    tovarin.optimization.Data.Dataset: one result per row of P_train.\n"
        "\n"
        "Raises:\n"
        "    An error that ends the loop passes through, carrying the results gathered before it as its attribute\n"
        "        partial_dataset.");
}
