#include "core/containment.hpp"
#include "core/containment_parts.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tovarin::core::containment {

namespace detail {
Sealed& sealed() {
    static Sealed state;
    return state;
}
}  // namespace detail

#if defined(__linux__)
namespace {

namespace ll = detail::landlock;

constexpr unsigned kAtRecursive = 0x8000;
constexpr std::uint64_t kMountReadOnly = 0x1;
constexpr std::uint64_t kMountNoSetuid = 0x2;

struct MountAttr {
    std::uint64_t attr_set;
    std::uint64_t attr_clr;
    std::uint64_t propagation;
    std::uint64_t userns_fd;
};

bool write_proc_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return whole;
}

// A user namespace of the host's own, its user and group mapped to
// themselves: an unprivileged host gets there the capabilities that making
// the other namespaces needs, and nothing outside it.
bool unshare_in_own_user_namespace(int flags) {
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | flags) != 0) return false;
    write_proc_file("/proc/self/setgroups", "deny");
    write_proc_file("/proc/self/uid_map", uid + " " + uid + " 1");
    write_proc_file("/proc/self/gid_map", gid + " " + gid + " 1");
    return true;
}

struct Namespaces {
    bool network = false;
    bool mounts = false;
    bool user = false;
};

// The most it can get: both namespaces, else one of them; directly where
// the host may (root), else through its own user namespace.
Namespaces enter_namespaces() {
    for (int flags : {CLONE_NEWNET | CLONE_NEWNS, CLONE_NEWNS, CLONE_NEWNET}) {
        Namespaces entered{(flags & CLONE_NEWNET) != 0, (flags & CLONE_NEWNS) != 0, false};
        if (::unshare(flags) == 0) return entered;
        if (unshare_in_own_user_namespace(flags)) {
            entered.user = true;
            return entered;
        }
    }
    return {};
}

bool read_only_view() {
    MountAttr attr{kMountReadOnly | kMountNoSetuid, 0, 0, 0};
    return ::syscall(detail::calls::kMountSetattr, AT_FDCWD, "/", kAtRecursive, &attr, sizeof attr) == 0;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string leaf_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Taken before the view turns read-only, so that the folder the host works
// in can be removed when it ends.
int clone_parent_mount(const std::string& scratch) {
    constexpr unsigned kOpenTreeClone = 1;
    return static_cast<int>(::syscall(detail::calls::kOpenTree, AT_FDCWD, parent_of(scratch).c_str(),
                                      kOpenTreeClone | O_CLOEXEC));
}

bool mount_tmpfs(const char* target, unsigned long flags, const std::string& options) {
    return ::mount("tovarin-metric", target, "tmpfs", flags | MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
}

std::uint64_t handled_file_rights(int abi) {
    std::uint64_t rights = ll::kFirstVersionRights;
    if (abi >= 2) rights |= ll::kRefer;
    if (abi >= 3) rights |= ll::kTruncate;
    if (abi >= 5) rights |= ll::kIoctlDev;
    return rights;
}

bool allow_beneath(int ruleset, const std::string& path, std::uint64_t rights) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)) rights &= ~(ll::kReadDir | ll::kRemoveDir | ll::kMakeDir);
    ll::PathBeneathAttr rule{rights, fd};
    const bool added = ::syscall(ll::kAddRule, ruleset, ll::kRulePathBeneath, &rule, 0) == 0;
    ::close(fd);
    return added;
}

// The ruleset every child restricts itself with: reading below the read
// roots, writing (when allowed) below the scratch, nothing else; no TCP and
// no signals or abstract sockets out of the domain where the kernel knows
// them. Being in a domain also keeps a child from tracing or reading the
// memory and environment of any process outside it.
void prepare_landlock(const HostPlan& plan, bool scratch_writable) {
    const long abi = ::syscall(ll::kCreateRuleset, nullptr, 0, ll::kVersionFlag);
    if (abi <= 0) return;
    const std::uint64_t handled = handled_file_rights(static_cast<int>(abi));
    ll::RulesetAttr attr{handled, abi >= 4 ? ll::kBindTcp | ll::kConnectTcp : 0,
                         abi >= 6 ? ll::kScopeAbstractUnixSocket | ll::kScopeSignal : 0};
    const std::size_t size = abi >= 6 ? 24 : abi >= 4 ? 16 : 8;
    const int ruleset = static_cast<int>(::syscall(ll::kCreateRuleset, &attr, size, 0));
    if (ruleset < 0) return;
    ::fcntl(ruleset, F_SETFD, FD_CLOEXEC);
    for (const std::string& root : plan.read_roots) allow_beneath(ruleset, root, ll::kReadFile | ll::kReadDir);
    if (scratch_writable) {
        const std::uint64_t write = ll::kReadFile | ll::kReadDir | ll::kWriteFile | ll::kRemoveDir |
                                    ll::kRemoveFile | ll::kMakeDir | ll::kMakeReg | ll::kRefer | ll::kTruncate;
        if (!allow_beneath(ruleset, plan.scratch, write & handled)) {
            ::close(ruleset);
            return;
        }
    }
    detail::sealed().ruleset_fd = ruleset;
    detail::sealed().landlock_abi = static_cast<int>(abi);
}

}  // namespace

std::vector<std::string> seal_host(const HostPlan& plan) {
    std::vector<std::string> layers;
    const Namespaces entered = enter_namespaces();
    if (entered.user) layers.emplace_back(layer::kUserNamespace);
    if (entered.network) layers.emplace_back(layer::kNetworkNamespace);
    bool read_only = false;
    bool budget = false;
    // Mounts are made only once none of them can propagate back out.
    if (entered.mounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        layers.emplace_back(layer::kMountNamespace);
        detail::sealed().parent_tree = clone_parent_mount(plan.scratch);
        // Without a way to remove the scratch at the end the view stays writable.
        read_only = detail::sealed().parent_tree >= 0 && read_only_view();
        if (read_only) layers.emplace_back(layer::kReadOnly);
        if (mount_tmpfs("/proc", MS_RDONLY, "size=4k,nr_inodes=2,mode=0555")) layers.emplace_back(layer::kHiddenProc);
        budget = mount_tmpfs(plan.scratch.c_str(), 0,
                             "size=" + std::to_string(plan.write_budget) + ",nr_inodes=" +
                                 std::to_string(plan.file_budget) + ",mode=0700");
    }
    // A budget holds only where nothing outside the scratch is writable.
    prepare_landlock(plan, budget);
    const bool writable = budget && (read_only || detail::sealed().ruleset_fd >= 0);
    if (writable) layers.emplace_back(layer::kWriteBudget);
    detail::sealed().writable_scratch = writable;
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) layers.emplace_back(layer::kNonDumpableHost);
    // The host never runs a program, so no privileges to keep across one.
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    detail::sealed().host_filter = detail::install_host_filter();
    if (detail::sealed().host_filter) layers.emplace_back(layer::kHostFilter);
    return layers;
}

bool leave_host(const std::string& scratch) {
    const int tree = detail::sealed().parent_tree;
    if (tree < 0) return false;
    ::umount2(scratch.c_str(), MNT_DETACH);
    ::unlinkat(tree, leaf_of(scratch).c_str(), AT_REMOVEDIR);
    return true;
}

#else

std::vector<std::string> seal_host(const HostPlan&) { return {}; }
bool leave_host(const std::string&) { return false; }

#endif

}  // namespace tovarin::core::containment
