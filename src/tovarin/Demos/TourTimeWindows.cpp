// Tour instances with time windows: a random symmetric distance table and,
// for some cities, a window of length 2 that opens between 8 and 11.
#include "bind/python/checks.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/demos/random_graphs.hpp"

namespace py = pybind11;
using namespace tovarin;
using namespace pybind11::literals;

namespace {

// The candidate distances for create_random_graph, as a Python list of floats that is built anew
// for each graph.
py::list distance_values() {
    py::list values;
    for (double v : {0.2, 0.3, 0.4, 0.5, 0.6, 0.7}) values.append(v);
    return values;
}

// Per instance the draws run in a fixed order: the distance table, the cities that get a window,
// then one opening time for each of them. Changing that order changes what a seed produces.
py::object generate_P(const bind::ModuleGlobals& g, py::object n, py::object num_cities,
                      py::object num_cities_with_time_window) {
    const std::int64_t count = bind::as_int64(n);
    py::list rows;
    for (std::int64_t k = 0; k < count; ++k) {
        // Goes through the module's own create_random_graph, so a replacement set on the module is
        // used here too.
        py::object distances = g["create_random_graph"](num_cities);
        // Multiplying repeats the list as in Python: [-1] * 4 gives four times -1. The two
        // products are separate lists, so writing starts leaves ends alone.
        py::object unset = py::list(py::make_tuple(-1));
        py::object starts = unset * num_cities;
        py::object ends = unset * num_cities;
        py::object random = g["np"].attr("random");
        // Drawing without replacement gives distinct cities, so exactly the requested number of
        // windows is set; numpy raises if more are asked for than there are cities.
        py::object indices =
            random.attr("choice")(num_cities, "size"_a = num_cities_with_time_window, "replace"_a = false);
        for (py::handle i : indices) {
            // The upper bound of randint is exclusive, so starts run from 8 to 11. A start of 10
            // stores 10 and 12 at index i.
            py::object start = random.attr("randint")(8, 12);
            starts[i] = start;
            ends[i] = start + py::int_(2);
        }
        py::list row;
        // The cells must stay in the order of the column names passed below, since pandas matches
        // them by position.
        for (py::handle cell : {distances, num_cities, starts, ends}) row.append(cell);
        rows.append(row);
    }
    return g["pd"].attr("DataFrame")(rows, "columns"_a = py::make_tuple("distances", "num_cities",
                                                                       "time_window_start", "time_window_end"));
}

}  // namespace

TOVARIN_MODULE(TourTimeWindows, m) {
    m.doc() = "Tour instances with time windows: random symmetric distance tables and, for some cities, a "
              "window of length 2 opening between 8 and 11.";

    bind::import_as(m, "pandas", "pd");
    bind::import_as(m, "numpy", "np");

    // The lambdas copy g, so it may go out of scope when the module is set up.
    bind::ModuleGlobals g(m);
    m.def(
        "create_random_graph",
        [g](py::object num_cities) { return bind::random_symmetric_table(g["np"], num_cities, distance_values()); },
        py::arg("num_cities"),
        "A random symmetric distance table between cities.\n"
        "\n"
        "Args:\n"
        "    num_cities (int): the number of cities, at least 0.\n"
        "\n"
        "Returns:\n"
        "    numpy.ndarray: float64, num_cities x num_cities, zero diagonal; each pair gets one of 0.2, 0.3, ...,\n"
        "        0.7 drawn from numpy's global generator, the same at [i, j] and [j, i].");
    m.def(
        "generate_P",
        [g](py::object n, py::object num_cities, py::object num_cities_with_time_window) {
            return generate_P(g, n, num_cities, num_cities_with_time_window);
        },
        py::arg("n"), py::arg("num_cities"), py::arg("num_cities_with_time_window"),
        "A table of random tour instances with time windows.\n"
        "\n"
        "In each instance, num_cities_with_time_window cities drawn without replacement get a window [start,\n"
        "start + 2] with start from 8 to 11; every other city has -1 in both window lists.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of instances.\n"
        "    num_cities (int): the number of cities of every instance.\n"
        "    num_cities_with_time_window (int): how many cities get a window, at most num_cities.\n"
        "\n"
        "Returns:\n"
        "    pandas.DataFrame: n rows with the columns distances, num_cities, time_window_start and\n"
        "        time_window_end.");
}
