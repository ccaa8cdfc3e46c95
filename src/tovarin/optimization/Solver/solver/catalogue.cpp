// Which solvers each system allows, where their programs live beside the
// module, and how each solver is told its time limit.
#include "bind/python/checks.hpp"
#include "bind/store/files.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <utility>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

constexpr const char* kSystemFolders[] = {"Windows", "Linux", "MAC"};
// Every program of the coin folder gets its execute bits together, CBC too.
constexpr const char* kCoinPrograms[] = {"bonmin", "cbc", "couenne", "ipopt"};

bool named(py::handle solver, const char* name) { return equals(solver, py::str(name)); }

// The folder of the module file, made absolute.
py::object current_dir(const ModuleGlobals& g) {
    return g["Path"](g["os"].attr("path").attr("abspath")(g["__file__"])).attr("parent");
}

py::object real_path(const ModuleGlobals& g, py::handle path) {
    return g["Path"](g["os"].attr("path").attr("realpath")(path));
}

// Whether the folder holding `path` lies in one of the solver folders shipped
// beside the module (links resolved on both sides).
bool in_solver_folders(const ModuleGlobals& g, py::handle path) {
    py::object folder = real_path(g, path.attr("parent"));
    py::object here = current_dir(g);
    for (const char* name : kSystemFolders) {
        if (py::bool_(folder.attr("is_relative_to")(real_path(g, here / py::str(name))))) return true;
    }
    return false;
}

py::object get_allowed_solvers(const ModuleGlobals& g) {
    py::object os_name = g["platform"].attr("system")();
    py::object table = g["_SOLVERS_BY_OS"];
    if (!table.contains(os_name)) raise(PyExc_NotImplementedError, cat("Unsupported operating system: ", os_name));
    return table[os_name];
}

py::object pick_os_dir_and_suffix(const ModuleGlobals& g) {
    py::object system = g["platform"].attr("system")();
    py::object machine = g["platform"].attr("machine")().attr("lower")();
    if (equals(system, py::str("Windows"))) return py::make_tuple("Windows", ".exe");
    if (equals(system, py::str("Darwin"))) return py::make_tuple("MAC", "");
    if (equals(system, py::str("Linux"))) {
        bool is_arm = false;
        for (const char* mark : {"aarch64", "arm", "arm64"}) is_arm = is_arm || machine.contains(py::str(mark));
        if (is_arm) g["error"]("tovarin is currently not compiled for Linux ARM", py::arg("terminate") = true);
        return py::make_tuple("Linux", "");
    }
    raise(PyExc_RuntimeError, cat("Unsupported OS: ", system));
}

// Adds the execute bits to a program of the solver folders that the process
// may not run. Users' own files, links and folders are never changed.
void ensure_executable(const ModuleGlobals& g, py::handle given) {
    py::object path = g["Path"](given);
    py::object os = g["os"];
    py::object stat = g["stat"];
    py::object entry;
    // The entry first: where no program was shipped (every solve that falls
    // back to a library) one lstat settles it, where the folder test
    // resolves every level of four paths.
    try {
        entry = os.attr("lstat")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) return;
        if (!in_solver_folders(g, path)) return;
        throw;
    }
    if (!in_solver_folders(g, path)) return;
    py::object mode = entry.attr("st_mode");
    if (!py::bool_(stat.attr("S_ISREG")(mode))) return;
    if (py::bool_(os.attr("access")(path, os.attr("X_OK")))) return;
    os.attr("chmod")(path, stat.attr("S_IMODE")(mode) | py::int_(0111));
}

// The number as the interpreter prints an int or a float, whatever a
// subclass's own str() would say: the text goes into option files.
py::object number_text(py::handle number) {
    PyObject* type = is_int(number) ? reinterpret_cast<PyObject*>(&PyLong_Type)
                                    : reinterpret_cast<PyObject*>(&PyFloat_Type);
    return py::reinterpret_borrow<py::object>(type).attr("__repr__")(number);
}

// Where Couenne reads its option file: the private folder its program runs
// in, or the working folder for a solver object made elsewhere.
py::object options_file(py::handle opt) {
    py::object folder = attribute_or(opt, kOptionsFolder, py::none());
    if (folder.is_none()) return py::str(kCouenneOptions);
    return py::module_::import("os").attr("path").attr("join")(folder, kCouenneOptions);
}

// The COIN-OR programs share a road but not their option names: Couenne,
// built on Bonmin, reads Bonmin's (from its option file too), Ipopt its own
// limit as text.
void set_coin_time_limit(py::handle opt, py::handle solver, py::object options, py::handle time_limit) {
    if (named(solver, "ipopt")) {
        options["max_cpu_time"] = number_text(time_limit);
        return;
    }
    options["bonmin.time_limit"] = time_limit;
    options["max_cpu_time"] = time_limit;
    if (!named(solver, "couenne")) return;
    py::object t = number_text(time_limit);
    std::string content = cat("time_limit ", t, "\nmax_cpu_time ", t, "\n");
    // A link of that name is replaced, never written through.
    replace_file(options_file(opt), py::bytes(content), py::none(), py::none(), Replacing{.replace_link = true});
}

void set_time_limit(const ModuleGlobals& g, py::handle opt, py::handle solver, py::handle given) {
    if (!time_limit_accepted(g, given)) return;
    py::object time_limit = *plain_time_limit(given);
    if (runs_a_program(opt)) py::setattr(opt, kProgramTimeLimit, time_limit);
    py::object options = opt.attr("options");
    // A name no road serves gets no solver's options.
    const std::optional<Road> road = road_of(solver);
    if (!road) return;
    switch (*road) {
    case Road::gurobi_pool:
        // TimeLimit, set on the Gurobi route with the other parameters.
        break;
    case Road::coin_program:
        set_coin_time_limit(opt, solver, options, time_limit);
        break;
    case Road::highs:
        options["time_limit"] = time_limit;
        break;
    case Road::scip:
        options["limits/time"] = time_limit;
        break;
    }
}

bool exists(py::handle path) { return py::bool_(path.attr("exists")()); }

// Pyomo's own availability check, a missing solver refused with Pyomo's
// ApplicationError taken for a no. Never asked with exception_flag=False:
// then Pyomo's program solvers take the root logger's handlers away while
// they look for their program (a LoggingIntercept), and a record that
// another thread logs meanwhile is lost.
bool pyomo_finds(py::handle opt) {
    try {
        return truthy(opt.attr("available")(py::arg("exception_flag") = true));
    } catch (py::error_already_set& caught) {
        if (!caught.matches(py::module_::import("pyomo.common.errors").attr("ApplicationError"))) throw;
        return false;
    }
}

// Whether the solver can run here. A program whose version query could not
// even start it, for want of resources, is there all the same: its solve
// then names the failure of its own start, where a missing program would be
// reported as not available.
bool available(py::handle opt) {
    return pyomo_finds(opt) || !attribute_or(opt, kProgramStartFailure, py::none()).is_none();
}

// The solver object for a served solver with the solver folder of the
// running system, unchecked (Gurobi's: its persistent interface).
std::pair<py::object, py::object> solver_object(const ModuleGlobals& g, py::handle solver) {
    py::object here = current_dir(g);
    py::tuple picked = unpack_pair(g["_pick_os_dir_and_suffix"]());
    py::object os_dir = picked[0], exe = picked[1];
    py::object factory = g["SolverFactory"];
    py::object ensure = g["_ensure_executable"];
    py::object opt;
    switch (road_of(solver).value()) {
    case Road::gurobi_pool:
        opt = factory("gurobi_persistent");
        break;
    case Road::coin_program: {
        py::object coin = here / os_dir / py::str("coin");
        py::object exe_path = coin / (py::str(solver) + exe);
        if (py::bool_(py::module_::import("sys").attr("platform").attr("startswith")("linux"))) {
            for (const char* program : kCoinPrograms) ensure(coin / py::str(program));
        }
        opt = exists(exe_path) ? factory(solver, py::arg("executable") = py::str(exe_path)) : factory(solver);
        query_versions_through_own_start(g, opt, "-v");
        break;
    }
    case Road::highs:
        opt = factory(solver);
        quiet_options(g, opt, Road::highs);
        break;
    case Road::scip: {
        py::object exe_path;
        if (equals(g["os"].attr("name"), py::str("nt"))) {
            exe_path = here / os_dir / py::str("scip") / py::str("bin") / (py::str(solver) + exe);
        } else {
            py::object folder = here / os_dir / py::str("scip");
            if (equals(os_dir, py::str("Linux"))) folder = folder / py::str("bin");
            exe_path = folder / (py::str(solver) + exe);
            ensure(exe_path);
        }
        if (exists(exe_path)) {
            opt = factory(solver, py::arg("executable") = py::str(exe_path));
            query_versions_through_own_start(g, opt, "--version");
        } else {
            opt = factory(solver);
            query_versions_through_own_start(g, opt, "--version");
            // No SCIP program anywhere: the SCIP library that pyscipopt brings,
            // driven in-process.
            if (!available(opt)) {
                opt = factory("scip_direct");
                quiet_options(g, opt, Road::scip);
                solve_scip_without_gil(g, opt);
            }
        }
        break;
    }
    }
    return {opt, os_dir};
}

}  // namespace

std::optional<Road> road_of(py::handle solver) {
    for (const auto& [name, road] : kServedSolvers)
        if (named(solver, name)) return road;
    return std::nullopt;
}

bool time_limit_accepted(const ModuleGlobals& g, py::handle time_limit) {
    if (plain_time_limit(time_limit)) return true;
    g.error(cat("'time_limit' must be a finite int or float greater than 0, but got ", py::repr(time_limit)));
    return false;
}

// Made on a thread of the front's (run_handed_over): Pyomo's SolverFactory
// swallows what a signal handler raises while it makes the object, and
// answers with an unknown solver.
py::object make_solver(const ModuleGlobals& g, py::handle solver) {
    py::tuple made = run_handed_over(
        g,
        [&] {
            auto [opt, os_dir] = solver_object(g, solver);
            return py::object(py::make_tuple(opt, os_dir, py::bool_(available(opt))));
        },
        nothing_to_stop);
    if (truthy(made[2])) return made[0];
    g.error(cat("Solver ", solver, " not available [", made[1], "]. Please contact ", settings::support_address));
    return made[0];
}

bool installed(const ModuleGlobals& g, const ServedSolver& served) {
    try {
        switch (served.road) {
        case Road::gurobi_pool:
            // Asked on an environment of its own with the console log off
            // (QuietGurobi), closed at once: solver_object's would print
            // the licence line.
            return QuietGurobi(g).available();
        case Road::coin_program:
        case Road::highs:
        case Road::scip:
            break;
        }
        return available(solver_object(g, py::str(served.name)).first);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

void define_catalogue(py::module_& m, const ModuleGlobals& g) {
    m.def("get_allowed_solvers", [g]() { return get_allowed_solvers(g); },
          "The solver names allowed on the running operating system.\n\n"
          "All but \"tovarin\" are solvers that solve_pyomo_model takes. \"tovarin\" names the package's own search\n"
          "instead: an objective function alone searched by the tabu search (tovarin.optimization.Solver.TabuSearch),\n"
          "as a user-front model compiled with an objective function and no Pyomo builder runs it\n"
          "(tovarin.optimization.Model). solve_pyomo_model refuses it: \"Solver 'tovarin' not available. ...\".\n\n"
          "The list is the catalogue's own, so that a change to it shows in the next call.\n\n"
          "Returns:\n"
          "    list: the solver names, str each, \"tovarin\" among them.\n\n"
          "Raises:\n"
          "    NotImplementedError: on an operating system the catalogue does not list.");
    m.def("_pick_os_dir_and_suffix", [g]() { return pick_os_dir_and_suffix(g); },
          "The solver folder of the running system and the suffix of its programs.");
    m.def("_ensure_executable", [g](py::object path) { ensure_executable(g, path); }, py::arg("path"),
          "Adds the missing execute bits to a solver program kept beside the module.");
    m.def("_set_time_limit",
          [g](py::object opt, py::object solver, py::object time_limit) { set_time_limit(g, opt, solver, time_limit); },
          py::arg("opt"), py::arg("solver"), py::arg("time_limit"),
          "Writes the solver's time-limit options (and, for couenne, the file\n"
          "\"couenne.opt\" in the solver object's private run folder, or in the\n"
          "working folder for an object made elsewhere).");
}

}  // namespace tovarin::solver
