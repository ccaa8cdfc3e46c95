// tovarin.optimization.Solver.solver: the catalogue of solvers, their
// programs and time limits (catalogue.cpp), what solver_params may hold
// (params.cpp), the in-process SCIP solve without the GIL (gil_free_scip.cpp),
// the refusals of models a solver cannot take and the reading
// of solutions (outcomes.cpp), the values a solve leaves unset
// (model_values.cpp), the Gurobi route (gurobi.cpp), the repeated solves of
// the other solvers (repeated.cpp, nogood.cpp), the solver programs they
// start (programs.cpp), the turns solves take (solve_turn.cpp), the solves
// that redirect nothing of the process (uncaptured.cpp), the names of other
// libraries the front builds on (foreign_names.cpp), the one way it
// changes a solver object's method (method_patch.cpp), the solvers' native
// runs handed to a thread of their own while the caller waits
// (handed_over.cpp) and the exit's wait for the solves of threads that are
// not daemons (exit_wait.cpp).
#pragma once
#include "bind/python/calls.hpp"
#include "bind/python/globals.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace tovarin::solver {
namespace py = pybind11;
using bind::ModuleGlobals;

// The option file Couenne reads from the folder it runs in.
inline constexpr const char* kCouenneOptions = "couenne.opt";
// The attribute of a Couenne solver object naming the private folder that
// its program runs in and its option file is written to.
inline constexpr const char* kOptionsFolder = "options_folder";
// The attribute of a solver object that runs a program holding the time
// limit that program was last given, which bounds it.
inline constexpr const char* kProgramTimeLimit = "program_time_limit";

// The attribute of a solver object that runs a program holding the seconds
// its version queries took (Pyomo's availability check runs them), which
// are not the solve's.
inline constexpr const char* kVersionQueryTime = "version_query_seconds";
// The attribute of a solver object that runs a program holding the errno of
// its last version query when that could not start the program for want of
// resources (the process limit reached, say), else None: the program is
// there, and its solve names the failure of its own start.
inline constexpr const char* kProgramStartFailure = "program_start_failure";

// How the front solves with a served solver: one optimisation and Gurobi's
// own solution pool, or solved again and again through a program of the
// COIN-OR family, HiGHS, or SCIP (its program, else the library in process).
enum class Road { gurobi_pool, coin_program, highs, scip };
struct ServedSolver {
    const char* name;
    Road road;
};

// The names solve_pyomo_model serves, in the order its messages list them,
// each on its road: a name cannot be served without one, and the build
// refuses a switch over the roads that leaves one out (-Werror=switch).
inline constexpr ServedSolver kServedSolvers[] = {
    {"gurobi", Road::gurobi_pool}, {"highs", Road::highs},         {"scip", Road::scip},
    {"couenne", Road::coin_program}, {"bonmin", Road::coin_program}, {"ipopt", Road::coin_program},
};

// The road of a served solver's name; nothing for any other name.
std::optional<Road> road_of(py::handle solver);

// The solver object for one of "couenne", "bonmin", "ipopt", "highs" and
// "scip", checked for availability (a failed check is reported and raises).
py::object make_solver(const ModuleGlobals& g, py::handle solver);
// Whether the served solver can run here; asks quietly, never raises.
bool installed(const ModuleGlobals& g, const ServedSolver& served);
// Makes `opt`, Pyomo's scip_direct, solve without the GIL where no Python
// plugin is included in the SCIP model (gil_free_scip.cpp).
void solve_scip_without_gil(const ModuleGlobals& g, py::handle opt);

// The time limit as a plain int or float when it is a finite number greater
// than 0 (numpy's included), at most the largest limit every solver takes.
std::optional<py::object> plain_time_limit(py::handle time_limit);
// Whether `time_limit` passes plain_time_limit; reports the refusal through
// error() and answers false otherwise.
bool time_limit_accepted(const ModuleGlobals& g, py::handle time_limit);

// Refuses solver_params that is not a dict, and names in a warning the keys
// that no solver reads, each once per process, with the known key that a
// near spelling of one most likely meant.
void check_solver_params(const ModuleGlobals& g, py::handle solver_params);
// The checked time limit of solver_params as plain_time_limit gives it;
// None when it is absent and not `required`. A missing or bad limit is
// reported and raises.
py::object checked_time_limit(const ModuleGlobals& g, py::handle solver_params, bool required);
// Whether `key` names one of Gurobi's own parameters.
bool is_gurobi_parameter(const ModuleGlobals& g, py::handle key);
// The number of solutions wanted: int(solver_params["PoolSolutions"]), 1
// when the key is absent. A bool, a value int() does not take and one below
// 1 are reported and raise.
py::object checked_pool_size(const ModuleGlobals& g, py::handle solver_params);
// gurobi_model.setParam(name, value), a number Gurobi does not take as given
// tried again as a float (as Pyomo does). Any refusal is reported in one
// line that names the parameter, and raises.
void set_gurobi_parameter(const ModuleGlobals& g, py::handle gurobi_model, py::handle name, py::handle value);

// get_x(*arguments) as the pair (x, x_complete). A failure of the caller's
// get_x is shown once with its own traceback and leaves as the reported
// sentinel; an interrupt and the sentinel itself pass unchanged.
py::tuple read_solution(const ModuleGlobals& g, py::handle solver, py::handle get_x, const py::tuple& arguments);
// The first line of str(value).
std::string first_line(py::handle value);
// The one line of a solve that ended without a solution, at level 1:
// "The <solver> solver found no solution (<reason>)."; the reason is
// termination_text of the solve's termination condition where it had one.
void tell_no_solution(const ModuleGlobals& g, py::handle solver, const std::string& reason);
// "termination condition: <condition>", `condition` a name of Pyomo's
// TerminationCondition (or one itself).
std::string termination_text(py::handle condition);
// The one line of a run whose solutions were all left out because get_x
// gave no solution dict for them (`skipped` of them), at level 1.
void tell_nothing_read(const ModuleGlobals& g, py::handle solver, long skipped);
// The termination condition Pyomo gives Gurobi's status code.
std::string gurobi_condition(const ModuleGlobals& g, py::handle status);
// What a solve that raised Pyomo's "no feasible solution" error ended with,
// read from the solver object: its termination condition as Pyomo names it
// ("noSolution" when the object does not tell), or nothing when the solver
// was given an empty problem (no variable in any constraint or objective).
std::optional<std::string> condition_without_solution(const ModuleGlobals& g, py::handle opt);
// What `solver` cannot take in this model, judged by its structure alone
// (products, nonlinear expressions, integer variables).
std::optional<std::string> what_cannot_take(const ModuleGlobals& g, py::handle solver, py::handle pyomo_model);
// The text of a solver's refusal when `caught` is one, as the Pyomo
// interface of some road raises it: an incompatible model, an expression it
// does not know, a model beyond its licence.
std::optional<std::string> refusal_text(const py::error_already_set& caught);
// Reports that `solver` cannot take `what`, with the installed solvers that
// can take the model, and raises the reported sentinel.
[[noreturn]] void refuse_model(const ModuleGlobals& g, py::handle solver, py::handle pyomo_model,
                               const std::string& what);

// Work of a solver's, done with the GIL on the thread that takes it over.
using Work = std::function<py::object()>;

// Does `work` (a solver's native run, or a step of another library that
// would swallow what a signal handler raises) on a thread of the front's
// own, and returns what it returns or raises what it raises, while the
// calling thread waits in slices of 0.1 s without the GIL. Between them the
// main thread runs the interpreter's pending signal handlers
// (check_signals): where one raises, `stop`, the solver's own stop, is
// called with the GIL, again at each slice until the work has ended, and
// what the handler raised leaves then. The work's thread acts within the
// caller's solve: its turn and its output rules hold there. At the exit,
// past the gate, or where no thread can be started (with one line), the
// work is done on the calling thread.
py::object run_handed_over(const ModuleGlobals& g, const Work& work, const std::function<void()>& stop);
// The same for run(*args, **kwargs).
py::object run_handed_over(const ModuleGlobals& g, py::handle run, const py::tuple& args, const py::dict& kwargs,
                           const std::function<void()>& stop);
// The stop of work that has none: a step that ends by itself.
void nothing_to_stop();

// From construction to destruction, a call of solve_pyomo_model that the
// exit waits for when its thread is no daemon (exit_wait.cpp).
class WaitedForAtExit {
public:
    WaitedForAtExit();
    WaitedForAtExit(const WaitedForAtExit&) = delete;
    WaitedForAtExit& operator=(const WaitedForAtExit&) = delete;
    ~WaitedForAtExit();

private:
    // The process that counted it; 0 where it is not counted.
    pid_t counted_in_;
};

// Has the exit wait, after every exit function, for the solves under way on
// threads that are not daemons; once, as the module loads.
void wait_for_solves_at_exit();

// The calling thread's turn to solve, held from construction to
// destruction: solves in one process run one at a time, whatever thread or
// module starts them; the thread holding the turn may take it again.
class SolveTurn {
public:
    // On the main thread the wait runs the interpreter's pending signal
    // handlers at least every 0.1 s; what one raises ends it.
    SolveTurn();
    SolveTurn(const SolveTurn&) = delete;
    SolveTurn& operator=(const SolveTurn&) = delete;
    ~SolveTurn();

    // From construction to destruction, the calling thread runs a native
    // run for a solve whose thread holds the turn (run_handed_over): a solve
    // begun here (from a Gurobi callback) goes on at once, as on that thread.
    class Lent {
    public:
        Lent();
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
        ~Lent();
    };

private:
    py::object lock_;
    bool held_ = true;
};

// The calling thread's solve, from construction to destruction, as one
// that Pyomo's interfaces of HiGHS, SCIP and Gurobi leave uncaptured: no
// descriptor or stream of the process is redirected, so nothing another
// thread writes or starts meanwhile is held or lost (uncaptured.cpp). The
// solvers are quietened by their own options instead (quiet_options).
class Uncaptured {
public:
    explicit Uncaptured(const ModuleGlobals& g);
    Uncaptured(const Uncaptured&) = delete;
    Uncaptured& operator=(const Uncaptured&) = delete;
    ~Uncaptured();
};

// Sets the options that keep the output of the solver library on `road`
// (HiGHS, SCIP in process) out of the process's streams; a HiGHS object made
// inside a solve of the front has its output off from its start.
void quiet_options(const ModuleGlobals& g, py::handle opt, Road road);

// A name of another library that the front builds on beyond its public
// interface: the distribution that ships it, where it lies ("module",
// "module:Owner.name", or "module:Owner().name" for an attribute that the
// library's objects of class Owner hold) and what solves do without it.
struct ForeignName {
    const char* distribution;
    const char* path;
    const char* plain_way;
};

inline constexpr ForeignName kHighsCapture{"pyomo", "pyomo.contrib.solver.solvers.highs:capture_output",
                                           "with HiGHS let Pyomo capture the process's output"};
inline constexpr ForeignName kScipCapture{"pyomo", "pyomo.contrib.solver.solvers.scip.scip_direct:capture_output",
                                          "with SCIP let Pyomo capture the process's output"};
inline constexpr ForeignName kGurobiCapture{"pyomo", "pyomo.solvers.plugins.solvers.gurobi_direct:capture_output",
                                            "with Gurobi let Pyomo capture the process's output"};
inline constexpr ForeignName kHighsStart{"highspy", "highspy.highs:Highs.enableCallbacks",
                                         "with HiGHS print what it prints as Pyomo loads a model"};
inline constexpr ForeignName kHighsRun{"highspy", "highspy.highs:Highs.run",
                                       "with HiGHS run it on the calling thread, where a Ctrl-C's KeyboardInterrupt "
                                       "may rise in HiGHS's callbacks and be lost"};
inline constexpr ForeignName kHighsModel{"pyomo", "pyomo.contrib.solver.solvers.highs:Highs()._solver_model",
                                         "with HiGHS name no termination condition where they find nothing"};
inline constexpr ForeignName kScipModelMaking{
    "pyomo", "pyomo.contrib.solver.solvers.scip.scip_direct:ScipDirect._create_solver_model",
    "with SCIP hold the GIL"};
inline constexpr ForeignName kScipNogil{"pyscipopt", "pyscipopt:Model.optimizeNogil", "with SCIP hold the GIL"};
// pyscipopt's compiled module, through which the SCIP library it uses is
// found.
inline constexpr ForeignName kScipModule{"pyscipopt", "pyscipopt.scip", "with SCIP hold the GIL"};
inline constexpr ForeignName kScipModel{
    "pyomo", "pyomo.contrib.solver.solvers.scip.scip_direct:ScipDirect()._solver_model",
    "with SCIP name no termination condition where they find nothing"};
inline constexpr ForeignName kScipConditions{"pyomo",
                                             "pyomo.contrib.solver.solvers.scip.scip_direct:ScipDirect._get_tc_map",
                                             "with SCIP name no termination condition where they find nothing"};
inline constexpr ForeignName kGurobiModel{
    "pyomo", "pyomo.solvers.plugins.solvers.gurobi_direct:GurobiDirect()._solver_model", "with Gurobi are refused"};
inline constexpr ForeignName kProgramRun{
    "pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver._execute_command",
    "with solver programs are refused, as nothing else holds a program to its time limit"};
inline constexpr ForeignName kProgramEnd{"pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver._postsolve",
                                         "with solver programs read a missing solution file as Pyomo does"};
inline constexpr ForeignName kProgramShown{"pyomo", "pyomo.opt.base.solvers:OptSolver()._tee",
                                           "with solver programs show nothing of their output"};
inline constexpr ForeignName kProgramLimit{"pyomo", "pyomo.opt.base.solvers:OptSolver()._timelimit",
                                           "with solver programs bound them by the front's time limit alone"};
inline constexpr ForeignName kSolutionFile{"pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver()._results_file",
                                           "with solver programs read a missing solution file as Pyomo does"};
inline constexpr ForeignName kSolutionFileOther{"pyomo", "pyomo.opt.base.solvers:OptSolver()._soln_file",
                                                "with solver programs read a missing solution file as Pyomo does"};
inline constexpr ForeignName kProgramTime{"pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver()._last_solve_time",
                                          "with solver programs leave Pyomo's time of the program's run unset"};
inline constexpr ForeignName kProblemFiles{"pyomo", "pyomo.opt.base.solvers:OptSolver._convert_problem",
                                           "with solver programs keep their files where Pyomo puts them"};
inline constexpr ForeignName kVersionQuery{"pyomo", "pyomo.opt.base.solvers:OptSolver._get_version",
                                           "with solver programs ask their version as Pyomo does"};
inline constexpr ForeignName kVersionReading{"pyomo", "pyomo.opt.base.solvers:_extract_version",
                                             "with solver programs ask their version as Pyomo does"};
inline constexpr ForeignName kCommandLine{"pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver.create_command_line",
                                          "with Couenne run it in the working folder"};

// Every such name, in the order the test of them lists them.
inline constexpr ForeignName kForeignNames[] = {
    kHighsCapture,   kScipCapture,       kGurobiCapture, kHighsStart,   kHighsRun,       kHighsModel,
    kScipModelMaking, kScipNogil,        kScipModule,    kScipModel,    kScipConditions, kGurobiModel,
    kProgramRun,     kProgramEnd,        kProgramShown,  kProgramLimit, kSolutionFile,   kSolutionFileOther,
    kProgramTime,    kProblemFiles,      kVersionQuery,  kVersionReading, kCommandLine,
};

// The object `name` stands for; nothing when the installed library lacks
// it, which one line per process says, with the library's version.
std::optional<py::object> foreign_name(const ModuleGlobals& g, const ForeignName& name);
// What `owner` holds under `name`, an attribute of the library's objects
// of its class ("module:Owner().name"): nothing where such an object lacks
// it, which one line per process says. An object of another kind is read
// as it is, nothing where it has no such attribute.
std::optional<py::object> held_foreign_name(const ModuleGlobals& g, py::handle owner, const ForeignName& name);
// Refuses the solve for want of `name`: its line, then the front's error
// naming the library and the name.
[[noreturn]] void refuse_without(const ModuleGlobals& g, const ForeignName& name);
// What `owner` holds under `name`, as held_foreign_name gives it; where it
// lacks it, the solve is refused (refuse_without).
py::object required_foreign_name(const ModuleGlobals& g, py::handle owner, const ForeignName& name);
// The line foreign_name gives for a missing `name` of `distribution`, once
// per process.
void tell_missing_name(const ModuleGlobals& g, const char* distribution, const std::string& name,
                       const std::string& plain_way);
// The C function `symbol` of the library that `module`, a compiled module
// of another library's, was linked with, found through that module: so
// the library it uses is found whatever its file is named, whatever other
// copy the process loaded first. Null where it is not found, which
// tell_missing_name says, naming it as `library`'s, with `plain_way`.
void* library_function(const ModuleGlobals& g, const ForeignName& module, const char* library, const char* symbol,
                       const char* plain_way);
// Every name of kForeignNames as (distribution, path).
py::list foreign_names_listed();

// What replaces a method of a solver object: called with the object (None
// once it is gone) and the method it replaces, bound to it.
using Replacement = std::function<py::object(py::object owner, py::object original, py::args, py::kwargs)>;
// Replaces method `name` of `opt` on the object itself (method_patch.cpp),
// where `origin`, the library's method it stands for, is still there; false,
// with foreign_name's line, where it is not, and the object keeps its own.
bool replace_method(const ModuleGlobals& g, py::handle opt, const char* name, const ForeignName& origin,
                    Replacement replacement);

// Pyomo's persistent Gurobi object, its environment its own, started with
// the console log off (gurobi.cpp), and closed with its environment and
// model at destruction, however the scope ends. Made, and its environment
// started, on a thread of the front's (run_handed_over): Pyomo's
// SolverFactory and gurobipy's log swallow what a signal handler raises.
class QuietGurobi {
public:
    explicit QuietGurobi(const ModuleGlobals& g);
    QuietGurobi(const QuietGurobi&) = delete;
    QuietGurobi& operator=(const QuietGurobi&) = delete;
    ~QuietGurobi();
    const py::object& opt() const { return opt_; }
    // Whether its environment started: a licence gurobipy can use.
    bool available() const { return available_; }

private:
    py::object opt_;
    bool available_ = false;
};

// The Gurobi route of solve_pyomo_model; `time_limit` is the checked limit
// or None, `pool` the checked pool size.
py::tuple solve_with_gurobi(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                            py::handle get_x, py::handle solver_params, py::handle live_callback,
                            py::handle analyzer_callback, py::handle start_time, py::handle time_limit,
                            py::handle pool);

// The repeated solves of the other solvers with `opt` from make_solver, the
// checked time limit and the checked pool size.
py::tuple solve_repeatedly(const ModuleGlobals& g, py::handle p, py::handle c, py::handle pyomo_model,
                           py::handle solver, py::handle get_x, py::handle solver_params, py::handle start_time,
                           py::handle opt, py::handle time_limit, py::handle pool);

// The solver's objective value as a whole number when it lies within ten
// times the feasibility tolerance of one.
py::object snapped(py::handle value, py::handle solver_params);
// The first active objective of the model, or None.
py::object active_objective(const ModuleGlobals& g, py::handle pyomo_model);
// The "pyomo" logger quietened for the rest of the process.
void quieten_pyomo(const ModuleGlobals& g);
// Seconds since `start_time` on the module's clock.
py::object seconds_since(const ModuleGlobals& g, py::handle start_time);

// Whether the model holds a variable at all.
bool has_variables(const ModuleGlobals& g, py::handle pyomo_model);
// The answer for a model without variables, which has nothing to solve:
// one line saying so at level 1, then (False, [], seconds since the start).
py::tuple nothing_to_solve(const ModuleGlobals& g, py::handle solver, py::handle start_time);
// Gives every free variable that a solve left without a value (one that is
// in no active constraint or objective, which solvers never see) the value
// nearest 0 within its bounds, a whole number for an integer variable.
void settle_unset_variables(const ModuleGlobals& g, py::handle pyomo_model);

// A path as the operating system takes it (os.fsencode).
std::string os_path(py::handle path);

// The OSError (of the subclass its errno picks) that the interpreter's own
// calls raise for `error`, naming `path` (None: no path).
[[noreturn]] void raise_os_error(int error, py::handle path);

// A descriptor closed when the scope ends, however it ends.
class ClosedAtEnd {
public:
    explicit ClosedAtEnd(int fd) : fd_(fd) {}
    ClosedAtEnd(const ClosedAtEnd&) = delete;
    ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
    ~ClosedAtEnd() { close(); }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Whether `opt` runs a solver program as a child process (Pyomo's shell
// solvers), rather than a library in this process.
bool runs_a_program(py::handle opt);

// The private folder of one call that uses a solver program or Couenne,
// named after this process ("tovarin-solve-<pid>-<start time>-<boot>-<pid
// namespace>-...") in the interpreter's temporary folder and held by it
// (core::hold_folder) until the call removes it, so that no other process's
// sweep takes it meanwhile. Making it first removes the folders there whose
// owner has ended and that no one holds, for a share of `time_limit` at
// most: what is left goes in later calls. With `holds_options` the program starts in it and Couenne's
// option file is written there (never the working folder); for a program,
// Pyomo's problem, solution and log files go there and, on Linux, the
// program is started through tied_start and killed when this process ends.
// The caller removes it at the end of the call, however the call ends.
// Where the folder cannot be held (the temporary folder keeps no locks, say)
// it goes unheld, and a line says so once per process; a folder that cannot
// be removed stays, and a line says so.
class RunFolder {
public:
    RunFolder(const ModuleGlobals& g, py::handle opt, bool holds_options, double time_limit);
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder();
    void remove();

private:
    void make_held_folder(const py::module_& tempfile);
    void prepare(py::handle opt, bool holds_options);
    void let_go();

    ModuleGlobals g_;
    py::object folder_;
    int held_ = -1;
};

// Has `opt`, a solver object that runs a program, ask its program for its
// version (Pyomo's availability check does) with `flag` through the
// package's own start: bounded, and never waiting for the end of a pipe
// that a process forked meanwhile by another thread could hold.
void query_versions_through_own_start(const ModuleGlobals& g, py::handle opt, const char* flag);

// Notes where the module's loader put tied_start, beside the module file, as
// the module loads, and asks then whether it runs where programs start
// through it.
void remember_tied_start(const py::module_& m);

// The integer variables a no-good cut ranges over, in the model's order.
py::list cut_variables(const ModuleGlobals& g, py::handle pyomo_model);
// Adds to the model a cut that forbids the current values of `int_vars`;
// false when no such cut can be built and the solves must end.
bool add_nogood_cut(const ModuleGlobals& g, py::handle pyomo_model, py::handle int_vars);

void define_catalogue(py::module_& m, const ModuleGlobals& g);

}  // namespace tovarin::solver
