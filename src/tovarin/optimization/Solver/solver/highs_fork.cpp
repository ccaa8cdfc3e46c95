// HiGHS solves on a pool of worker threads that it starts at its first
// solve and keeps for the process. A fork child has none of the parent's
// threads, yet the pool's state says they are there: the child's first
// HiGHS solve waits for them for ever. So once the front has made a HiGHS
// solver, every fork child (os.fork, a fork pool's worker, a fork in an exit
// function) drops the parent's pool as it starts, and its own first HiGHS
// solve starts a pool of its own. The pool is dropped without joining its
// threads (Highs.resetGlobalScheduler(False)): joining threads that are not
// there crashes the child. Where highspy lacks that call, a HiGHS solve in
// such a child is refused with a clear error rather than hang.
#include "bind/python/process_wide.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

// Set in a fork child whose parent had HiGHS loaded, where the parent's pool
// could not be dropped.
bool highs_pool_lost = false;

// The fork child's step, on its one thread, before any code of the caller's.
void drop_the_parents_highs_pool(const ModuleGlobals& g) {
    // Without highspy loaded, HiGHS never ran in the parent.
    if (!py::module_::import("sys").attr("modules").contains("highspy")) return;
    std::optional<py::object> reset = foreign_name(g, kHighsForkReset);
    if (!reset) {
        highs_pool_lost = true;
        return;
    }
    try {
        (*reset)(false);
    } catch (py::error_already_set&) {
        highs_pool_lost = true;
        throw;
    }
}

}  // namespace

void prepare_highs_for_fork_children(const ModuleGlobals& g) {
    if (highs_pool_lost) refuse_without(g, kHighsForkReset);
    process_wide("solver.highs_fork_step", [&g] {
        py::module_::import("os").attr("register_at_fork")(
            py::arg("after_in_child") = py::cpp_function([g] { drop_the_parents_highs_pool(g); }));
        return py::object(py::bool_(true));
    });
}

}  // namespace tovarin::solver
