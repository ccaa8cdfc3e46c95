// HiGHS solves on a pool of worker threads that belongs to the thread that
// ran the solve: started at that thread's first HiGHS solve and kept until
// the thread ends or the pool is reset on it. A fork child has none of the
// parent's threads, yet the forking thread's pool state says they are there:
// the child's first HiGHS solve on it would wait for them for ever. Nor can
// the child drop that pool safely: a worker on its way to sleep holds its
// semaphore's mutex for a moment, and a fork inside that moment leaves the
// child a mutex that none of its threads will unlock; dropping the pool there
// waits on it for good.
//
// So once the front has made a HiGHS solver, every fork (os.fork, a fork
// pool's worker, a fork in an exit function) first shuts the forking
// thread's pool down, on that thread, in the parent
// (Highs.resetGlobalScheduler(True), which wakes and joins its workers): the
// child finds no pool on its thread, its first HiGHS solve starts one of its
// own, and its steps after the fork take no lock at all. The cost is the
// parent's: its next HiGHS solve on that thread starts its pool again, a few
// milliseconds, once per fork that follows a HiGHS solve. A thread that never
// ran HiGHS has no pool, and the call does nothing there; the pools of other
// threads are theirs, and a fork child has none of those threads to use them.
//
// The pool cannot be shut down under a HiGHS run of the forking thread itself
// (a fork from a callback of that run, whichever of highspy's ways set it,
// or from a signal handler or any other Python code run within it): its
// workers would be joined and its deques freed while the run goes on. A run
// is under way on a thread exactly while code of highspy's compiled module
// stands on that thread's native stack: every run enters HiGHS through that
// module, and every callback returns into it. The module is found through
// the reset itself, a pybind11 function, whose dispatcher is compiled into
// the module that defines it. Where a run is under way there, where the
// stack cannot be read down to the thread's first frame, or where highspy
// lacks the call, the pool is left as it is, and the child, and its own fork
// children, refuse HiGHS solves with a clear error rather than hang.
#include "bind/python/guard.hpp"
#include "bind/python/process_wide.hpp"
#include "core/native_stack.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// Why a fork left the forking thread's HiGHS pool as it was, if it did.
enum class PoolKept { no, without_reset, under_a_run, run_untold, reset_failed };

// In a fork child, why its forking thread kept its parent's HiGHS pool.
PoolKept highs_pool_lost = PoolKept::no;
// Why the fork under way keeps the forking thread's pool: set before the
// fork, read by the child, cleared by the parent after it. The thread's own,
// as two threads may fork at once.
thread_local PoolKept pool_kept_at_fork = PoolKept::no;

// Code of the compiled module that defines `reset` (pybind11's dispatcher,
// which runs its every function); null where the reset is not a function of
// a compiled module.
const void* code_of_the_module_defining(py::handle reset) {
    if (!PyCFunction_Check(reset.ptr())) return nullptr;
    return reinterpret_cast<const void*>(PyCFunction_GetFunction(reset.ptr()));
}

// Shuts the calling thread's HiGHS pool down where that is safe; else says
// why it is kept.
PoolKept shut_the_highs_pool_down(const ModuleGlobals& g) {
    // A pool lost at an earlier fork must not be touched; without highspy
    // loaded, HiGHS never ran in the process.
    if (highs_pool_lost != PoolKept::no) return highs_pool_lost;
    if (!py::module_::import("sys").attr("modules").contains("highspy")) return PoolKept::no;
    std::optional<py::object> reset = foreign_name(g, kHighsForkReset);
    if (!reset) return PoolKept::without_reset;
    const core::OnStack run = core::image_on_this_threads_stack(code_of_the_module_defining(*reset));
    if (run == core::OnStack::yes) return PoolKept::under_a_run;
    if (run == core::OnStack::untold) return PoolKept::run_untold;
    (*reset)(true);
    return PoolKept::no;
}

// The parent's step before every fork, on the forking thread, with the GIL.
// Where the shutdown raises, the interpreter reports it and forks all the
// same: the child then knows its pool was kept.
void before_the_fork(const ModuleGlobals& g) {
    pool_kept_at_fork = PoolKept::reset_failed;
    pool_kept_at_fork = shut_the_highs_pool_down(g);
}

// Refuses a HiGHS solve in a child whose forking thread kept its parent's
// pool: the solve would wait for threads the child does not have.
void refuse_where_the_pool_was_kept(const ModuleGlobals& g) {
    switch (highs_pool_lost) {
    case PoolKept::no:
        return;
    case PoolKept::without_reset:
        refuse_without(g, kHighsForkReset);
    case PoolKept::under_a_run:
        g.error("This process was forked during a HiGHS run of its parent's thread, whose HiGHS threads it does not "
                "have: a HiGHS solve here would wait for them for ever.");
        raise_forwarding();
    case PoolKept::run_untold:
        g.error("This process was forked where its parent could not tell whether a HiGHS run was under way on its "
                "thread, and it does not have its parent's HiGHS threads: a HiGHS solve here would wait for them for "
                "ever.");
        raise_forwarding();
    case PoolKept::reset_failed:
        g.error("This process was forked as its parent's HiGHS threads failed to shut down, and does not have them: "
                "a HiGHS solve here would wait for them for ever.");
        raise_forwarding();
    }
}

}  // namespace

void prepare_highs_for_fork_children(const ModuleGlobals& g) {
    refuse_where_the_pool_was_kept(g);
    process_wide("solver.highs_fork_step", [&g] {
        // The steps after the fork take no lock: another thread of the
        // parent could have held it at the fork.
        py::module_::import("os").attr("register_at_fork")(
            py::arg("before") = py::cpp_function([g] { before_the_fork(g); }),
            py::arg("after_in_parent") = py::cpp_function([] { pool_kept_at_fork = PoolKept::no; }),
            py::arg("after_in_child") = py::cpp_function([] { highs_pool_lost = pool_kept_at_fork; }));
        return py::object(py::bool_(true));
    });
}

}  // namespace tovarin::solver
