// Tour instances for several agents: the number of cities, the number of
// agents and a random symmetric table of whole-number distances.
#include "bind/python/checks.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/demos/random_graphs.hpp"

namespace py = pybind11;
using namespace tovarin;
using namespace pybind11::literals;

namespace {

// Builds a pandas table of random tour instances, one row each. generate_P calls
// create_random_graph by its module name for every row, and that function hands numpy and the
// values 4 to 10 to bind::random_symmetric_table. The drawing goes through numpy's global
// generator, so seeding it beforehand makes a table repeatable.
py::list distance_values() {
    py::list values;
    for (int v = 4; v <= 10; ++v) values.append(v);
    return values;
}

py::object generate_P(const bind::ModuleGlobals& g, py::object n, py::object num_cities, py::object num_agents) {
    // Converted once before the loop; zero or a negative count skips the loop and gives a table
    // with the three columns and no rows.
    const std::int64_t count = bind::as_int64(n);
    py::list rows;
    for (std::int64_t k = 0; k < count; ++k) {
        // Called inside the loop so that each instance gets its own draw; one call before it would
        // give all rows the same distances.
        py::object distances = g["create_random_graph"](num_cities);
        py::list row;
        // The cell order must match the column names below, which pandas pairs by position.
        // num_agents goes in unconverted and unchecked.
        for (py::handle cell : {py::handle(num_cities), py::handle(num_agents), py::handle(distances)})
            row.append(cell);
        rows.append(row);
    }
    return g["pd"].attr("DataFrame")(rows, "columns"_a = py::make_tuple("num_cities", "num_agents", "distances"));
}

}  // namespace

TOVARIN_MODULE(MultiAgentTour, m) {
    m.doc() = "Tour instances for several agents: random symmetric tables of distances 4 to 10 between the "
              "cities.";

    bind::import_as(m, "pandas", "pd");
    bind::import_as(m, "numpy", "np");

    // The lambdas copy g because they outlive this block; a capture by reference would dangle.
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
        "    numpy.ndarray: float64, num_cities x num_cities, zero diagonal; each pair gets one whole number from\n"
        "        4 to 10 drawn from numpy's global generator, the same at [i, j] and [j, i].");
    m.def(
        "generate_P",
        [g](py::object n, py::object num_cities, py::object num_agents) {
            return generate_P(g, n, num_cities, num_agents);
        },
        py::arg("n"), py::arg("num_cities"), py::arg("num_agents"),
        "A table of random tour instances for several agents.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of instances.\n"
        "    num_cities (int): the number of cities of every instance.\n"
        "    num_agents (int): the number of agents of every instance, stored as given.\n"
        "\n"
        "Returns:\n"
        "    pandas.DataFrame: n rows with the columns num_cities, num_agents and distances (a new\n"
        "        create_random_graph(num_cities) per instance).");
}
