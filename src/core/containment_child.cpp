#include "core/containment.hpp"
#include "core/containment_parts.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;  // no filter on other machines
#endif

#ifndef SECCOMP_RET_KILL_PROCESS
#define SECCOMP_RET_KILL_PROCESS SECCOMP_RET_KILL
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads the low word of an argument first");

constexpr std::uint32_t argument_low_word(int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

// A classic BPF program for seccomp: one check per system call, each ending
// in a verdict, so that a call's checks never run into another's.
class Filter {
public:
    Filter() {
        load(offsetof(seccomp_data, arch));
        jump(BPF_JEQ, kAuditArch, 1, 0);
        verdict(SECCOMP_RET_KILL_PROCESS);
        load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
        // The x32 numbers would reach the same calls past the checks.
        jump(BPF_JGE, 0x40000000U, 0, 1);
        verdict(SECCOMP_RET_ERRNO | ENOSYS);
#endif
    }

    void refuse(long nr, int error = EPERM) {
        jump(BPF_JEQ, static_cast<std::uint32_t>(nr), 0, 1);
        verdict(SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error));
    }

    // Allowed when argument `index` has every bit of `bits` set.
    void allow_with_bits(long nr, int index, std::uint32_t bits) {
        jump(BPF_JEQ, static_cast<std::uint32_t>(nr), 0, 4);
        load(argument_low_word(index));
        jump(BPF_JSET, bits, 0, 1);
        verdict(SECCOMP_RET_ALLOW);
        verdict(SECCOMP_RET_ERRNO | EPERM);
    }

    // Refused when argument `index` has any bit of `bits` set.
    void refuse_with_bits(long nr, int index, std::uint32_t bits, int error) {
        jump(BPF_JEQ, static_cast<std::uint32_t>(nr), 0, 4);
        load(argument_low_word(index));
        jump(BPF_JSET, bits, 0, 1);
        verdict(SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error));
        verdict(SECCOMP_RET_ALLOW);
    }

    // Allowed only when argument `index` (a pid, 32 bits) equals `value`.
    void allow_only_value(long nr, int index, std::uint32_t value) {
        jump(BPF_JEQ, static_cast<std::uint32_t>(nr), 0, 4);
        load(argument_low_word(index));
        jump(BPF_JEQ, value, 0, 1);
        verdict(SECCOMP_RET_ALLOW);
        verdict(SECCOMP_RET_ERRNO | EPERM);
    }

    // Refused only when argument `index` equals `value`.
    void refuse_value(long nr, int index, std::uint32_t value) {
        jump(BPF_JEQ, static_cast<std::uint32_t>(nr), 0, 4);
        load(argument_low_word(index));
        jump(BPF_JEQ, value, 0, 1);
        verdict(SECCOMP_RET_ERRNO | EPERM);
        verdict(SECCOMP_RET_ALLOW);
    }

    bool install() {
        verdict(SECCOMP_RET_ALLOW);
        sock_fprog program{static_cast<unsigned short>(code_.size()), code_.data()};
        return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
    }

private:
    void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void jump(std::uint16_t test, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
        code_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, k, if_true, if_false));
    }
    void verdict(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }

    std::vector<sock_filter> code_;
};

// Calls that reach other processes, the network, the kernel's own state or
// ways around the other layers: never needed to compute a metric.
const long kRefusedCalls[] = {
    SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4,
#ifdef SYS_fork
    SYS_fork,
#endif
#ifdef SYS_vfork
    SYS_vfork,
#endif
    SYS_execve, SYS_execveat, SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp,
    calls::kPidfdOpen, calls::kPidfdGetfd, calls::kPidfdSendSignal, SYS_perf_event_open, SYS_bpf,
    SYS_userfaultfd, SYS_keyctl, SYS_add_key, SYS_request_key, SYS_mount, SYS_umount2, SYS_pivot_root,
    SYS_chroot, SYS_unshare, SYS_setns, calls::kOpenTree, calls::kMoveMount, calls::kFsopen, calls::kFsconfig,
    calls::kFsmount, calls::kFspick, calls::kMountSetattr, SYS_name_to_handle_at, SYS_open_by_handle_at,
    SYS_init_module, SYS_finit_module,
    SYS_delete_module, SYS_kexec_load,
#ifdef SYS_kexec_file_load
    SYS_kexec_file_load,
#endif
    SYS_reboot, SYS_swapon, SYS_swapoff, SYS_acct, SYS_quotactl, SYS_setsid, SYS_setpgid,
#ifdef SYS_iopl
    SYS_iopl,
#endif
#ifdef SYS_ioperm
    SYS_ioperm,
#endif
    // Its operations would run past this filter.
    calls::kIoUringSetup, calls::kIoUringEnter, calls::kIoUringRegister,
};

// Calls that change the file system; refused when the host gave no scratch
// with a budget, together with every open for writing.
const long kWritingCalls[] = {
#ifdef SYS_creat
    SYS_creat,
#endif
#ifdef SYS_rename
    SYS_rename,
#endif
#ifdef SYS_unlink
    SYS_unlink,
#endif
#ifdef SYS_mkdir
    SYS_mkdir,
#endif
#ifdef SYS_rmdir
    SYS_rmdir,
#endif
#ifdef SYS_link
    SYS_link,
#endif
#ifdef SYS_symlink
    SYS_symlink,
#endif
#ifdef SYS_mknod
    SYS_mknod,
#endif
#ifdef SYS_chmod
    SYS_chmod,
#endif
#ifdef SYS_chown
    SYS_chown,
#endif
#ifdef SYS_lchown
    SYS_lchown,
#endif
#ifdef SYS_utime
    SYS_utime,
#endif
#ifdef SYS_utimes
    SYS_utimes,
#endif
#ifdef SYS_futimesat
    SYS_futimesat,
#endif
    SYS_renameat, SYS_renameat2, SYS_unlinkat, SYS_mkdirat, SYS_linkat, SYS_symlinkat, SYS_mknodat,
    SYS_truncate, SYS_fchmod, SYS_fchmodat, SYS_fchown, SYS_fchownat, SYS_utimensat, SYS_setxattr,
    SYS_lsetxattr, SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr, calls::kFchmodat2,
};

constexpr std::uint32_t kWritingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

bool install_filter(pid_t self, bool writes) {
    if (kAuditArch == 0) return false;
    Filter filter;
    for (long nr : kRefusedCalls) filter.refuse(nr);
    // glibc falls back to clone when clone3 is missing; clone is checked.
    filter.refuse(calls::kClone3, ENOSYS);
    filter.allow_with_bits(SYS_clone, 0, CLONE_THREAD);
    const auto pid = static_cast<std::uint32_t>(self);
    for (long nr : {SYS_kill, SYS_tkill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo})
        filter.allow_only_value(nr, 0, pid);
    // A child that outlived the host would run unwatched.
    filter.refuse_value(SYS_prctl, 0, PR_SET_PDEATHSIG);
    if (!writes) {
        for (long nr : kWritingCalls) filter.refuse(nr, EACCES);
        filter.refuse(calls::kOpenat2, ENOSYS);
#ifdef SYS_open
        filter.refuse_with_bits(SYS_open, 1, kWritingOpenFlags, EACCES);
#endif
        filter.refuse_with_bits(SYS_openat, 2, kWritingOpenFlags, EACCES);
    }
    return filter.install();
}

void set_limit(int resource, std::uint64_t soft, std::uint64_t hard) {
    rlimit current{};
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
    if (null > 2) ::close(null);
}

void close_range_or_loop(unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(calls::kCloseRange, first, last, 0) == 0) return;
    const unsigned end = std::min(last, 65535U);
    for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on but the ones kept.
void close_others(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned next = 3;
    for (int fd : kept) {
        if (fd < static_cast<int>(next)) continue;
        close_range_or_loop(next, static_cast<unsigned>(fd) - 1);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_range_or_loop(next, UINT_MAX);
}

bool drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if ((data[0].permitted | data[1].permitted | data[0].effective | data[1].effective) == 0) return false;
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
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0) layers.emplace_back("parent-death signal");
        // The host may have ended before the signal was asked for.
        if (::getppid() != plan.host) std::_Exit(1);
    }
    streams_to_null();
    if (plan.layers) {
        close_others({plan.keep_fd, sealed.ruleset_fd});
        ::clearenv();
        layers.emplace_back("empty environment");
    }
    if (::chdir(plan.folder.c_str()) != 0) std::_Exit(1);
    set_limit(RLIMIT_CPU, plan.cpu_seconds, plan.cpu_seconds + 1);
    set_limit(RLIMIT_AS, plan.address_bytes, plan.address_bytes);
    set_limit(RLIMIT_FSIZE, plan.file_bytes, plan.file_bytes);
    if (!plan.layers) return layers;
    set_limit(RLIMIT_CORE, 0, 0);
    set_limit(RLIMIT_NPROC, 0, 0);
    layers.emplace_back("resource limits");
    // Root is not held by the process limit: the filter stands in for it.
    if (::getuid() != 0) layers.emplace_back("process limit");
    if (drop_capabilities()) layers.emplace_back("capabilities dropped");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) layers.emplace_back("no new privileges");
    const bool landlocked = restrict_landlock(sealed.ruleset_fd);
    if (landlocked) {
        layers.emplace_back("landlock files");
        if (sealed.landlock_abi >= 4) layers.emplace_back("landlock network");
        if (sealed.landlock_abi >= 6) layers.emplace_back("landlock signals");
    }
    if (sealed.ruleset_fd >= 0) ::close(sealed.ruleset_fd);
    const bool filtered = install_filter(::getpid(), sealed.writable_scratch);
    if (filtered) layers.emplace_back("seccomp");
    if (!sealed.writable_scratch && (filtered || landlocked)) layers.emplace_back("no writes");
    return layers;
}

#else

std::vector<std::string> contain_child(const ChildPlan&) { return {}; }

#endif

}  // namespace tovarin::core::containment
