// The SCIP library driven in-process (Pyomo's scip_direct over pyscipopt)
// solves without the GIL where that is safe, so that the process's other
// threads run while it solves: pyscipopt's optimize() holds the GIL for the
// whole solve, its optimizeNogil() gives it up. Pyomo calls optimize() on
// the SCIP model its _create_solver_model returns; the solver object
// returns, in its place, a stand-in whose optimize() runs optimizeNogil()
// where it may, and which passes every other attribute, read or written, on
// to the model.
//
// pyscipopt's plugin callbacks take the GIL themselves. Its message relays
// do not: redirectOutput() makes the model's message handler one, and SCIP's
// error printer (process-wide) another, and such a relay running during a
// GIL-free solve runs Python without the GIL. So the solve gives the GIL up
// only where neither can run: no redirectOutput() through the stand-in, and
// an error printer that is not pyscipopt's relay.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/gc_pause.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <functional>
#include <string>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

constexpr const char* kModel = "_model";
// Set on the stand-in once its model's messages go to Python.
constexpr const char* kRelaysMessages = "_relays_messages";
constexpr const char* kErrorPrinting = "SCIPmessagePrintError";
constexpr const char* kPlainWay = "with SCIP hold the GIL";

using PrintError = void (*)(const char* format, ...);

// sys.stderr replaced by `stand_in` from construction to destruction,
// however the scope ends.
class StderrReplaced {
public:
    explicit StderrReplaced(py::handle stand_in)
        : sys_(py::module_::import("sys")), kept_(sys_.attr("stderr")) {
        sys_.attr("stderr") = stand_in;
    }
    StderrReplaced(const StderrReplaced&) = delete;
    StderrReplaced& operator=(const StderrReplaced&) = delete;
    ~StderrReplaced() { PyObject_SetAttrString(sys_.ptr(), "stderr", kept_.ptr()); }

private:
    py::module_ sys_;
    py::object kept_;
};

// Whether SCIP's error printer is pyscipopt's relay, which writes to
// sys.stderr: an empty error message is printed with sys.stderr a probe
// that notes any write. The GIL is held throughout and no Python code runs
// (the probe and the relay are compiled, and the collector, whose
// finalizers could run some, is off), so no other thread ever sees the
// probe. Where SCIP's printing cannot be found, the printer counts as one.
bool error_printer_relays(const ModuleGlobals& g) {
    static auto print =
        reinterpret_cast<PrintError>(library_function(g, kScipModule, "the SCIP", kErrorPrinting, kPlainWay));
    if (print == nullptr) return true;
    py::list written;
    py::object probe = py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = written.attr("append"));
    {
        GcPause no_finalizers;
        StderrReplaced replaced(probe);
        print("%s", "");
    }
    return py::len(written) > 0;
}

py::object held_model(py::handle stand_in) { return stand_in.attr("__dict__")[kModel]; }

bool relays_messages(py::handle stand_in) {
    return py::reinterpret_borrow<py::dict>(stand_in.attr("__dict__")).contains(kRelaysMessages);
}

// SCIP's own stop: its interrupt, which it refuses, printing an error of its
// own, while it sets its search up (the init solve stage). The solve moves
// on meanwhile, so a look at the stage holds only for stages whose next step
// SCIP also takes an interrupt in: the search and after it. A stop asked
// during presolving takes effect as the search begins, at a later slice's
// stop (run_handed_over asks again at each).
constexpr int kScipStageSolving = 9;
constexpr int kScipStageSolved = 10;

std::function<void()> interrupting(py::handle scip_model) {
    return [scip_model = py::reinterpret_borrow<py::object>(scip_model)] {
        const int stage = scip_model.attr("getStage")().cast<int>();
        if (stage == kScipStageSolving || stage == kScipStageSolved) scip_model.attr("interruptSolve")();
    };
}

// Either way pyscipopt runs the solve in its own code, on the run's thread.
// A solve that keeps the GIL holds the waiting thread back from its look
// until SCIP's Python relay gives the GIL up.
py::object optimize_held_model(const ModuleGlobals& g, py::handle stand_in) {
    ExitWaits exit_waits;
    py::object scip_model = held_model(stand_in);
    const bool gil_free = foreign_name(g, kScipNogil) && !relays_messages(stand_in) && !error_printer_relays(g);
    return run_handed_over(g, scip_model.attr(gil_free ? "optimizeNogil" : "optimize"), py::tuple(), py::dict(),
                           interrupting(scip_model));
}

py::object gil_free_model_class(const ModuleGlobals& g) {
    return made_once([&g] {
        py::object cls = make_unlisted_class(g["__name__"], "GilFreeScipModel");
        add_method(
            cls, "__init__",
            [](py::handle self, py::object scip_model) { self.attr("__dict__")[kModel] = scip_model; },
            py::arg("scip_model"), "Stands in for a pyscipopt Model during Pyomo's solve.");
        add_method(
            cls, "__getattr__", [](py::handle self, py::str name) { return held_model(self).attr(name); },
            py::arg("name"), "The model's own attribute.");
        add_method(
            cls, "__setattr__",
            [](py::handle self, py::str name, py::object value) { py::setattr(held_model(self), name, value); },
            py::arg("name"), py::arg("value"), "Sets the model's own attribute.");
        add_method(
            cls, "redirectOutput",
            [](py::handle self) {
                self.attr("__dict__")[kRelaysMessages] = true;
                return held_model(self).attr("redirectOutput")();
            },
            "Sends the model's messages to Python; its solves then keep the GIL.");
        add_method(cls, "optimize", [g](py::handle self) { return optimize_held_model(g, self); },
                   "Solves the model, without the GIL unless a Python relay of SCIP's messages could run.");
        return cls;
    });
}

// What Pyomo's _create_solver_model made, the SCIP model in it replaced by
// its stand-in. Pyomo builds the SCIP model in it in Python, at length.
py::object made_with_stand_in(const ModuleGlobals& g, py::handle original, const py::args& args,
                              const py::kwargs& kwargs) {
    py::object made = call_parking_at_exit(original, args, kwargs);
    const bool model_first = PyTuple_Check(made.ptr()) && py::len(made) > 0 &&
                             isinstance_of(made[py::int_(0)], py::module_::import("pyscipopt").attr("Model"));
    if (!model_first) {
        tell_missing_name(g, kScipModelMaking.distribution,
                          cat("the SCIP model first in what ", kScipModelMaking.path, " returns"),
                          kScipModelMaking.plain_way);
        return made;
    }
    py::list parts = builtin("list")(made);
    parts[0] = gil_free_model_class(g)(parts[0]);
    return py::tuple(parts);
}

}  // namespace

void solve_scip_without_gil(const ModuleGlobals& g, py::handle opt) {
    if (!foreign_name(g, kScipNogil)) return;
    replace_method(g, opt, "_create_solver_model", kScipModelMaking,
                   [g](py::object owner, py::object original, py::args args, py::kwargs kwargs) {
                       if (owner.is_none()) return original(*args, **kwargs);
                       return made_with_stand_in(g, original, args, kwargs);
                   });
}

}  // namespace tovarin::solver
