// Gurobi puts a SIGINT handler of its own in place with signal() as some of
// its calls begin (its environment's start on any thread; an optimisation
// and its like on the main thread), always from the thread that called it,
// never from a thread of its own, and puts back what it found as they end. A Ctrl-C in
// one of those moments is Gurobi's alone: it prints "Interrupt request
// received", and outside an optimisation the request is lost. The front
// stops Gurobi itself at a Ctrl-C (GRBterminate, through gurobipy's
// terminate), and needs the count to get it.
//
// So Gurobi's imports of signal() and sigaction() are sent here (its GOT
// slots, core/library_imports), and an install of Gurobi's own handler made
// on a thread where a Gurobi object of the front's lives changes nothing and
// answers what stands; the put-back that answers it changes nothing either.
// Gurobi used by itself on other threads, beside the front's solves, keeps
// its handling, as without the package: its installs there take place, and
// each put-back restores exactly what its install replaced, flags and mask
// included. Put back through the C library's signal() instead, the count
// would lose SA_SIGINFO, which it needs to read who sent the signal, and
// gain SA_RESTART, which keeps a Ctrl-C from waking a main thread blocked in
// a lock's wait.
//
// Each thread keeps its own record of the installs not yet put back,
// innermost last: a Gurobi call made from the callback of another nests its
// install inside the other's. A thread's record is its alone, so the
// redirected functions are safe from any thread; they call nothing but the
// C library's signal(), sigaction() and dladdr().
#include "core/library_imports.hpp"
#include "tovarin/optimization/Solver/solver/parts.hpp"

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <utility>

namespace tovarin::solver {
using namespace tovarin::bind;

namespace {

using SignalHandler = void (*)(int);

// The Gurobi library's image, by which its own handlers are told from any
// other; set before any of its imports is sent here.
std::atomic<const void*> gurobi_image{nullptr};

// The front's Gurobi objects living on this thread.
thread_local int front_gurobi_objects_here = 0;

// An install of Gurobi's own handler not yet put back.
struct GurobiInstall {
    // What the install answered, which its put-back hands in.
    SignalHandler answered = nullptr;
    // Whether it changed nothing.
    bool turned_aside = false;
    // What it replaced, for its put-back to restore.
    struct sigaction replaced {};
};

// Deeper than Gurobi's calls nest (an install inside another's callback
// makes two); an install beyond it is made or turned aside as any other,
// but left out of the record.
constexpr int kMostNestedInstalls = 8;

struct OpenInstalls {
    GurobiInstall innermost_last[kMostNestedInstalls] = {};
    int count = 0;

    bool answered_last(SignalHandler handler) const {
        return count > 0 && innermost_last[count - 1].answered == handler;
    }
    void open(const GurobiInstall& install) {
        if (count < kMostNestedInstalls) innermost_last[count++] = install;
    }
    GurobiInstall close_last() { return innermost_last[--count]; }
};

thread_local OpenInstalls open_gurobi_installs;

bool is_gurobis_own(SignalHandler handler) {
    if (handler == SIG_DFL || handler == SIG_IGN || handler == SIG_ERR) return false;
    Dl_info found{};
    return ::dladdr(reinterpret_cast<const void*>(handler), &found) != 0 && found.dli_fbase == gurobi_image.load();
}

// Whether Gurobi's change of SIGINT's handler to `handler` is one of those
// sent through the records: an install of its own handler, or the put-back
// of the last one open.
bool through_the_records(SignalHandler handler) {
    return open_gurobi_installs.answered_last(handler) || is_gurobis_own(handler);
}

// What the C library's signal() installs: Gurobi's handler as Gurobi puts
// it in place without the front.
struct sigaction as_signal_installs(SignalHandler handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    action.sa_flags = SA_RESTART;
    return action;
}

int install_gurobis_own(const struct sigaction& action, struct sigaction* old) {
    GurobiInstall install;
    install.turned_aside = front_gurobi_objects_here > 0;
    const int done = ::sigaction(SIGINT, install.turned_aside ? nullptr : &action, &install.replaced);
    if (done != 0) return done;
    install.answered = install.replaced.sa_handler;
    open_gurobi_installs.open(install);
    if (old != nullptr) *old = install.replaced;
    return 0;
}

int put_back_last_install(struct sigaction* old) {
    const GurobiInstall install = open_gurobi_installs.close_last();
    return ::sigaction(SIGINT, install.turned_aside ? nullptr : &install.replaced, old);
}

// Gurobi's change of SIGINT's handler to `action`, one that goes through
// the records.
int recorded_sigint_change(const struct sigaction& action, struct sigaction* old) {
    if (open_gurobi_installs.answered_last(action.sa_handler)) return put_back_last_install(old);
    return install_gurobis_own(action, old);
}

SignalHandler gurobis_signal(int number, SignalHandler handler) {
    if (number != SIGINT || !through_the_records(handler)) return ::signal(number, handler);
    struct sigaction old {};
    if (recorded_sigint_change(as_signal_installs(handler), &old) != 0) return SIG_ERR;
    return old.sa_handler;
}

int gurobis_sigaction(int number, const struct sigaction* action, struct sigaction* old) {
    if (number != SIGINT || action == nullptr || !through_the_records(action->sa_handler))
        return ::sigaction(number, action, old);
    return recorded_sigint_change(*action, old);
}

// Sends the Gurobi library's imports here, through gurobipy's compiled
// module, which was linked with it; false where none could be sent.
bool send_gurobis_imports_here(const ModuleGlobals& g) {
    const void* code =
        library_function(g, kGurobiModule, "the Gurobi", "GRBterminate", kGurobiModule.plain_way);
    Dl_info found{};
    if (code == nullptr || ::dladdr(code, &found) == 0) return false;
    gurobi_image.store(found.dli_fbase);
    const bool by_signal = core::send_library_import_to(code, "signal", reinterpret_cast<void*>(gurobis_signal));
    const bool by_sigaction =
        core::send_library_import_to(code, "sigaction", reinterpret_cast<void*>(gurobis_sigaction));
    return by_signal || by_sigaction;
}

// Once per process; where Gurobi's imports cannot be steered, Gurobi keeps
// its own handling, as without the front, and one line says so.
void keep_gurobi_off_sigint(const ModuleGlobals& g) {
    static const bool kept = send_gurobis_imports_here(g);
    // The GIL guards it.
    static bool told = false;
    if (!kept && !std::exchange(told, true))
        g["warning"](1, "Gurobi's own SIGINT handler cannot be kept out here: a Ctrl-C during a Gurobi call is "
                        "Gurobi's alone, as without the package.");
}

}  // namespace

QuietGurobi::SigintKept::SigintKept(const ModuleGlobals& g) {
    keep_gurobi_off_sigint(g);
    ++front_gurobi_objects_here;
}

QuietGurobi::SigintKept::~SigintKept() { --front_gurobi_objects_here; }

}  // namespace tovarin::solver
