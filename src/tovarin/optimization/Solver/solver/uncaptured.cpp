// Pyomo's interfaces of HiGHS and SCIP capture a solver's output by
// pointing descriptors 1 and 2 at a pipe for the whole solve, and Gurobi's
// for the start of its environment: every process started meanwhile, by
// any thread, inherited that pipe and held the solve's end until it let go
// (a process pool used on another thread held it past Pyomo's patience, and
// the solutions found were lost), and what other threads wrote to those
// descriptors went into the capture and was dropped with it. So a solve of
// the front redirects nothing: on the thread inside a solve, the
// capture_output those three modules call captures nothing (any other
// thread gets Pyomo's own), and each solver is quietened by its own options.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/process_wide.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <functional>
#include <string_view>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// Solves under way on this thread (a get_x may solve again).
thread_local int solves_on_this_thread = 0;

// What capture_output(output=None, capture_fd=False) gives a solve of the
// front: a context that redirects nothing and whose value is the output
// stream the caller gave, or a stream of its own that stays empty (Pyomo
// reads what it captured from it).
py::object capturing_nothing(const py::args& args, const py::kwargs& kwargs) {
    py::object output = kwargs.contains("output") ? py::object(kwargs["output"])
                        : args.size() > 0          ? py::object(args[0])
                                                   : py::object(py::none());
    if (output.is_none()) output = py::module_::import("io").attr("StringIO")();
    return py::module_::import("contextlib").attr("nullcontext")(output);
}

// Puts the wrapper in place of the module's capture_output: Pyomo's own for
// every thread but one inside a solve of the front.
void wrap_capture(const ModuleGlobals& g, const ForeignName& name) {
    std::optional<py::object> original = foreign_name(g, name);
    if (!original) return;
    const std::string_view path = name.path;
    py::module_ module = py::module_::import(std::string(path.substr(0, path.find(':'))).c_str());
    py::cpp_function wrapper(
        [original = *original](py::args args, py::kwargs kwargs) -> py::object {
            if (solves_on_this_thread > 0) return capturing_nothing(args, kwargs);
            return (*original)(*args, **kwargs);
        },
        py::name("capture_output"));
    module.attr("capture_output") = wrapper;
}

// Once per process, whichever thread solves first.
void wrap_captures_once(const ModuleGlobals& g) {
    process_wide("solver.uncaptured", [&g] {
        for (const ForeignName* name : {&kHighsCapture, &kScipCapture, &kGurobiCapture}) wrap_capture(g, *name);
        return py::object(py::bool_(true));
    });
}

// HiGHS's own stop: its interrupt callbacks, which Pyomo subscribes for
// its runs (subscribed here where it did not, which HiGHS allows while it
// runs: the run only reads which callbacks are active), end the run once
// cancelSolve asks them to.
std::function<void()> cancelling(py::handle highs) {
    return [highs = py::reinterpret_borrow<py::object>(highs)] {
        highs.attr("HandleUserInterrupt") = true;
        highs.attr("cancelSolve")();
    };
}

// Pyomo runs HiGHS through the object's run(), after loading the model: the
// run alone is handed to a thread of its own (run_handed_over).
void hand_over_its_runs(const ModuleGlobals& g, py::handle highs) {
    replace_method(g, highs, "run", kHighsRun, [g](py::object self, py::object original, py::args args,
                                                   py::kwargs kwargs) {
        return run_handed_over(g, original, args, kwargs, cancelling(self));
    });
}

// A HiGHS object prints as it is made: two banner lines (once per process)
// when highspy's constructor enables its callbacks, and what it notes while
// Pyomo loads the model into it, all before any option Pyomo passes on can
// apply. So on a thread inside a solve of the front, its output is off from
// the moment its callbacks are enabled: nothing of HiGHS's reaches the
// process's output, with no descriptor redirected on the way.
void quieten_new_highs_objects(const ModuleGlobals& g) {
    process_wide("solver.quiet_highs", [&g] {
        std::optional<py::object> original = foreign_name(g, kHighsStart);
        if (!original) return py::object(py::bool_(false));
        py::object highs = py::module_::import("highspy.highs").attr("Highs");
        add_method(
            highs, "enableCallbacks",
            [g, original = *original](py::object self, py::args args, py::kwargs kwargs) {
                if (solves_on_this_thread > 0) self.attr("setOptionValue")("output_flag", false);
                py::object enabled = (*original)(self, *args, **kwargs);
                if (solves_on_this_thread > 0) hand_over_its_runs(g, self);
                return enabled;
            },
            "Enables callbacks, restarting them if they were previously enabled (HiGHS's output off first on a\n"
            "thread inside a solve of tovarin's solver front, whose runs then go to a thread of their own).");
        return py::object(py::bool_(true));
    });
}

}  // namespace

Uncaptured::Uncaptured(const ModuleGlobals& g) {
    wrap_captures_once(g);
    ++solves_on_this_thread;
}

Uncaptured::~Uncaptured() { --solves_on_this_thread; }

void quiet_options(const ModuleGlobals& g, py::handle opt, Road road) {
    py::object options = opt.attr("options");
    switch (road) {
    case Road::highs:
        quieten_new_highs_objects(g);
        options["output_flag"] = false;
        // No pool of HiGHS threads: none for a fork to leave behind, and
        // none kept by each of the front's run threads.
        options["threads"] = 1;
        break;
    case Road::scip:
        options["display/verblevel"] = 0;
        // SCIP's own catch would take the signal from the interpreter, and
        // say so on the terminal: the front stops it through its interrupt.
        options["misc/catchctrlc"] = false;
        break;
    case Road::gurobi_pool:
        // Quietened by its environment of its own (QuietGurobi).
    case Road::coin_program:
        // A program's output comes over pipes of its run, shown only where
        // Pyomo's tee asks for it (programs.cpp).
        break;
    }
}

}  // namespace tovarin::solver
