/*
 * Moves a freshly forked child step by step into its contained state and collects the name of each
 * layer that took hold. The state the host left behind, read through detail::sealed(), supplies
 * the Landlock descriptor and says whether a filter and a writable scratch exist. Order matters:
 * the ruleset descriptor has to survive the closing of the others, capabilities go before the
 * no-new-privileges flag, and the seccomp filter comes last because it narrows what the process
 * may still call. A layer that fails is left out of the result, while a missing working folder
 * ends the child.
 */
#include "core/containment.hpp"
#include "core/containment_parts.hpp"
#include "core/process_lifetime.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#endif

namespace tovarin::core::containment {

#if defined(__linux__)
namespace {

namespace ll = detail::landlock;
namespace calls = detail::calls;

void set_limit(int resource, std::uint64_t soft, std::uint64_t hard) {
    rlimit current{};
    // An unprivileged process can't raise a hard limit, and asking for it would make the whole
    // call fail. Asking for 10 and 11 under an inherited hard limit of 5 therefore sets 5 and 5.
    if (::getrlimit(resource, &current) == 0 && current.rlim_max != RLIM_INFINITY) {
        soft = std::min<std::uint64_t>(soft, current.rlim_max);
        hard = std::min<std::uint64_t>(hard, current.rlim_max);
    }
    rlimit wanted{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
    ::setrlimit(resource, &wanted);
}

void streams_to_null() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // If a standard stream was closed on entry, open may have returned 0, 1 or 2, and that
    // descriptor must stay.
    if (null > 2) ::close(null);
}

void close_range_or_loop(unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(calls::kCloseRange, first, last, 0) == 0) return;
    // Without the system call the numbers are closed one by one, and the cap keeps an end of
    // UINT_MAX from meaning billions of calls.
    const unsigned end = std::min(last, 65535U);
    for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on but the ones kept.
void close_others(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned next = 3;
    for (int fd : kept) {
        // Skips -1 (no ruleset), the standard streams and duplicates. Keeping {5, -1} closes 3 to
        // 4, then 6 upwards.
        if (fd < static_cast<int>(next)) continue;
        close_range_or_loop(next, static_cast<unsigned>(fd) - 1);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_range_or_loop(next, UINT_MAX);
}

// True once the child holds none: an unprivileged child outside a user
// namespace has none to drop.
bool drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the 64-bit sets into two 32-bit halves, so both are read
    // and cleared.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if ((data[0].permitted | data[1].permitted | data[0].effective | data[1].effective) == 0) return true;
    __user_cap_data_struct none[2]{};
    return ::syscall(SYS_capset, &header, none) == 0;
}

bool restrict_landlock(int ruleset) {
    return ruleset >= 0 && ::syscall(ll::kRestrictSelf, ruleset, 0) == 0;
}

}  // namespace

std::vector<std::string> contain_child(const ChildPlan& plan) {
    std::vector<std::string> layers;
    const detail::Sealed sealed = detail::sealed();
    if (plan.layers) {
        if (end_with_parent(plan.host)) layers.emplace_back(layer::kParentDeath);
    }
    streams_to_null();
    if (plan.layers) {
        close_others({plan.keep_fd, sealed.ruleset_fd});
        ::clearenv();
        layers.emplace_back(layer::kEmptyEnvironment);
    }
    // _Exit skips the exit handlers and stream buffers inherited from the host through the fork.
    if (::chdir(plan.folder.c_str()) != 0) std::_Exit(1);
    // The soft limit raises SIGXCPU, and the hard one a second later kills a process that ignores
    // it.
    set_limit(RLIMIT_CPU, plan.cpu_seconds, plan.cpu_seconds + 1);
    set_limit(RLIMIT_AS, plan.address_bytes, plan.address_bytes);
    set_limit(RLIMIT_FSIZE, plan.file_bytes, plan.file_bytes);
    if (!plan.layers) return layers;
    set_limit(RLIMIT_CORE, 0, 0);
    set_limit(RLIMIT_NPROC, 0, 0);
    layers.emplace_back(layer::kResourceLimits);
    // Root is not held by the process limit: the filter stands in for it.
    if (::getuid() != 0) layers.emplace_back(layer::kProcessLimit);
    if (drop_capabilities()) layers.emplace_back(layer::kNoCapabilities);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) layers.emplace_back(layer::kNoNewPrivileges);
    // Without CAP_SYS_ADMIN, the kernel accepts a Landlock ruleset or a seccomp filter only after
    // no-new-privileges is set.
    const bool landlocked = restrict_landlock(sealed.ruleset_fd);
    if (landlocked) {
        layers.emplace_back(layer::kLandlockFiles);
        if (sealed.landlock_abi >= 4) layers.emplace_back(layer::kLandlockNetwork);
        if (sealed.landlock_abi >= 6) layers.emplace_back(layer::kLandlockSignals);
    }
    if (sealed.ruleset_fd >= 0) ::close(sealed.ruleset_fd);
    // The host's own filter already refuses what no process of it needs.
    const bool filtered = sealed.host_filter && detail::install_child_filter(::getpid(), sealed.writable_scratch);
    if (filtered) layers.emplace_back(layer::kChildFilter);
    if (!sealed.writable_scratch && (filtered || landlocked)) layers.emplace_back(layer::kNoWrites);
    return layers;
}

#else

std::vector<std::string> contain_child(const ChildPlan&) { return {}; }

#endif

}  // namespace tovarin::core::containment
