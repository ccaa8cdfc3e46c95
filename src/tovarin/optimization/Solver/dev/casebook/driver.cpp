// test_solvers: for every solver that the operating system allows, a
// user-front model of its test problem, optimised at 90 and then at 2
// seconds, with the time and the objective values of each run printed.
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/dev/casebook/parts.hpp"

namespace tovarin::casebook {

namespace {

// One row of the run table. The two function fields are names, looked up among the module's
// globals only when the row's turn comes, so a misspelt one fails at that point and not for a
// skipped solver.
struct Block {
    const char* solver;
    const char* label;
    const char* model_name;
    bool names_solver;            // the model gets solver=<solver>
    const char* decision_vars_func;
    const char* pyomo_func;       // nullptr: the system's own solver, with an objective
    int sense;
};

// The order of the rows is the order of the runs and must match block_instance in test_solvers.
constexpr Block kBlocks[] = {
    {"scip", "Scip: ", "test", true, "get_decision_vars_scip", "demo_scip", -1},
    {"tovarin", "Tovarin: ", "tower_placements", false, "get_decision_vars_tovarin", nullptr, 1},
    {"couenne", "Couenne: ", "test", true, "get_decision_vars_couenne", "demo_couenne", -1},
    {"bonmin", "Bonmin: ", "test", true, "get_decision_vars_bonmin", "demo_bonmin", 1},
    {"highs", "Highs: ", "test", true, "get_decision_vars_highs", "demo_highs", -1},
    {"ipopt", "Ipopt: ", "test", true, "get_decision_vars_ipopt", "demo_ipopt", 1},
};

py::dict instance(std::initializer_list<std::pair<const char*, py::object>> entries) {
    py::dict out;
    for (const auto& [key, value] : entries) out[key] = value;
    return out;
}

// The account key, read from the environment at each run: the placeholder
// when unset. A key of the wrong length is refused by its length alone, so
// that the value never reaches a message.
py::str casebook_key() {
    // Only an unset variable gives None. One that is set but empty goes on to the length check
    // like any other value.
    py::object value = py::module_::import("os").attr("environ").attr("get")(settings::casebook_key_variable);
    if (value.is_none()) return py::str(settings::casebook_key_placeholder);
    py::str key(value);
    const auto length = static_cast<long>(py::len(key));
    if (length != settings::casebook_key_length)
        bind::raise(PyExc_ValueError, bind::cat(settings::casebook_key_variable,
                                                " must hold an account key of 30 characters, but it holds ",
                                                py::int_(length), "."));
    return key;
}

// Asks for the allowed names afresh for each row. PySequence_Contains answers 1 or 0, or -1 with a
// Python error set, which must be thrown and not taken for a no.
bool allowed(const ModuleGlobals& g, const char* solver) {
    py::object names = g["get_allowed_solvers"]();
    const int found = PySequence_Contains(names.ptr(), py::str(solver).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

}  // namespace

// Nothing here catches an error, so a failure in one solver's model stops the solvers after it.
void test_solvers(const ModuleGlobals& g) {
    // These stand in another order than kBlocks; the named references below tie each to its
    // solver. Bonmin's problem takes no parameters, hence the empty dict.
    const py::dict instances[] = {
        instance({{"sizeOfQ", py::float_(50.0)}, {"maxPoints", py::int_(10)}, {"d", py::float_(2.5)}, {"z", py::float_(1.0)}}),
        py::dict(),
        instance({{"numItems", py::int_(300000)}, {"capacity", py::float_(600000.0)}}),
        instance({{"num_vars", py::int_(100)}}),
        instance({{"numVars", py::int_(200000)}}),
    };
    const py::dict& p_couenne = instances[0];
    const py::dict& p_bonmin = instances[1];
    const py::dict& p_highs = instances[2];
    const py::dict& p_scip = instances[3];
    const py::dict& p_ipopt = instances[4];
    // Read once, before anything runs: a bad setting stops the run here.
    const py::str key = casebook_key();

    // Matched to kBlocks by position, so a new row needs an entry in both. The tovarin entry is a
    // null handle, because that row draws its instance from P_test.
    const py::handle block_instance[] = {p_scip, py::handle(), p_couenne, p_bonmin, p_highs, p_ipopt};
    for (std::size_t b = 0; b < std::size(kBlocks); ++b) {
        const Block& block = kBlocks[b];
        if (!allowed(g, block.solver)) continue;
        py::object model = block.names_solver
                               ? g["Model"](py::arg("key") = key, py::arg("model_name") = block.model_name,
                                            py::arg("solver") = block.solver)
                               : g["Model"](py::arg("key") = key, py::arg("model_name") = block.model_name);
        // Declared inside the loop so that it is null again for each row; it is filled only for
        // the row without a pyomo function.
        py::object P_test;
        if (block.pyomo_func) {
            model.attr("compile")(py::arg("decision_vars_func") = g[block.decision_vars_func],
                                  py::arg("pyomo_func") = g[block.pyomo_func], py::arg("sense") = block.sense);
        } else {
            // The 30 applies to compile alone; the 90 and 2 go to optimize.
            model.attr("compile")(py::arg("decision_vars_func") = g[block.decision_vars_func],
                                  py::arg("obj_func") = g["tower_placement"], py::arg("sense") = block.sense,
                                  py::arg("time_limit") = 30);
            // Generated once, before the time limits, so both runs solve the same row 0 and can be
            // compared.
            P_test = g["tovarin"].attr("Demos").attr("TowerPlacement").attr("generate_P")(py::arg("n") = 20,
                                                                                          py::arg("size") = 10);
        }
        // Both limits reuse the model compiled above, so compilation is not in the printed times.
        for (int time_limit : {90, 2}) {
            py::object start_time = g["time"].attr("perf_counter")();
            // P_test is tested as a pointer and comes first, so the null handle of the tovarin row
            // is never borrowed.
            py::object p = P_test ? py::object(P_test.attr("iloc")[py::int_(0)])
                                  : py::reinterpret_borrow<py::object>(block_instance[b]);
            py::object data = model.attr("optimize")(py::arg("p") = p, py::arg("num_solutions") = 1,
                                                     py::arg("time_limit") = time_limit);
            py::object elapsed = g["time"].attr("perf_counter")() - start_time;
            py::object values = data.attr("pyomo_values");
            // For the first row the line reads "Scip: ", the seconds, ", objective value: " and
            // the values.
            g.lookup("print")(bind::cat(block.label, elapsed, ", objective value: ", values));
        }
        g.lookup("print")();
    }
}

}  // namespace tovarin::casebook
