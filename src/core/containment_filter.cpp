#include "core/containment_parts.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>
#endif

namespace tovarin::core::containment {

#if defined(__linux__)
namespace {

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

using Code = std::vector<sock_filter>;

sock_filter load_word(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }

sock_filter test(std::uint16_t kind, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return BPF_JUMP(BPF_JMP | kind | BPF_K, k, if_true, if_false);
}

sock_filter verdict(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

constexpr std::uint32_t refusal(int error) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error); }

// A classic BPF program for seccomp. Each call's rule is a block that ends
// in a verdict; the blocks hang in a binary search tree over the call
// numbers, so that a call meets a few tests rather than every rule. That
// also keeps the kernel's work small when it installs the filter (it runs
// the program once per call number to learn which calls it may let through
// without running it), which a child pays at every run.
class Filter {
public:
    void refuse(long nr, int error = EPERM) { add(nr, {verdict(refusal(error))}); }

    // Allowed when argument `index` has every bit of `bits` set.
    void allow_with_bits(long nr, int index, std::uint32_t bits) {
        add(nr, {load_word(argument_low_word(index)), test(BPF_JSET, bits, 0, 1), verdict(SECCOMP_RET_ALLOW),
                 verdict(refusal(EPERM))});
    }

    // Refused when argument `index` has any bit of `bits` set.
    void refuse_with_bits(long nr, int index, std::uint32_t bits, int error) {
        add(nr, {load_word(argument_low_word(index)), test(BPF_JSET, bits, 0, 1), verdict(refusal(error)),
                 verdict(SECCOMP_RET_ALLOW)});
    }

    // Allowed only when argument `index` (a pid, 32 bits) equals `value`.
    void allow_only_value(long nr, int index, std::uint32_t value) {
        add(nr, {load_word(argument_low_word(index)), test(BPF_JEQ, value, 0, 1), verdict(SECCOMP_RET_ALLOW),
                 verdict(refusal(EPERM))});
    }

    // Refused only when argument `index` equals `value`.
    void refuse_value(long nr, int index, std::uint32_t value) {
        add(nr, {load_word(argument_low_word(index)), test(BPF_JEQ, value, 0, 1), verdict(refusal(EPERM)),
                 verdict(SECCOMP_RET_ALLOW)});
    }

    bool install() const {
        Code code{load_word(offsetof(seccomp_data, arch)), test(BPF_JEQ, kAuditArch, 1, 0),
                  verdict(SECCOMP_RET_KILL_PROCESS), load_word(offsetof(seccomp_data, nr))};
#if defined(__x86_64__)
        // The x32 numbers would reach the same calls past the checks.
        code.push_back(test(BPF_JGE, 0x40000000U, 0, 1));
        code.push_back(verdict(refusal(ENOSYS)));
#endif
        Code tree = search(0, rules_.size());
        code.insert(code.end(), tree.begin(), tree.end());
        if (code.size() > BPF_MAXINSNS) return false;
        sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
        return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
    }

private:
    struct Rule {
        std::uint32_t nr;
        Code block;
    };

    void add(long nr, Code block) {
        Rule rule{static_cast<std::uint32_t>(nr), std::move(block)};
        auto at = std::lower_bound(rules_.begin(), rules_.end(), rule.nr,
                                   [](const Rule& r, std::uint32_t n) { return r.nr < n; });
        rules_.insert(at, std::move(rule));
    }

    // The rules [first, last) with the call number loaded: a few in a row,
    // else split on the middle number, each side ending in its verdicts.
    Code search(std::size_t first, std::size_t last) const {
        Code code;
        if (last - first <= 3) {
            for (std::size_t i = first; i < last; ++i) {
                const Code& block = rules_[i].block;
                code.push_back(test(BPF_JEQ, rules_[i].nr, 0, static_cast<std::uint8_t>(block.size())));
                code.insert(code.end(), block.begin(), block.end());
            }
            code.push_back(verdict(SECCOMP_RET_ALLOW));
            return code;
        }
        const std::size_t middle = (first + last) / 2;
        Code below = search(first, middle);
        Code above = search(middle, last);
        if (below.size() <= 255) {
            code.push_back(test(BPF_JGE, rules_[middle].nr, static_cast<std::uint8_t>(below.size()), 0));
        } else {
            code.push_back(test(BPF_JGE, rules_[middle].nr, 0, 1));
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(below.size()), 0, 0));
        }
        code.insert(code.end(), below.begin(), below.end());
        code.insert(code.end(), above.begin(), above.end());
        return code;
    }

    std::vector<Rule> rules_;
};

// Calls that reach other processes, the network, the kernel's own state or
// ways around the other layers: needed neither by the host nor to compute a
// metric. The host refuses them for itself and every child.
const long kHostRefusedCalls[] = {
    SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4, SYS_execve,
    SYS_execveat, SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp,
    calls::kPidfdOpen, calls::kPidfdGetfd, calls::kPidfdSendSignal, SYS_perf_event_open, SYS_bpf,
    SYS_userfaultfd, SYS_keyctl, SYS_add_key, SYS_request_key, SYS_pivot_root,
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

}  // namespace

namespace detail {

bool install_host_filter() {
    if (kAuditArch == 0) return false;
    Filter filter;
    for (long nr : kHostRefusedCalls) filter.refuse(nr);
    // glibc falls back to clone when clone3 is missing; clone is checked in
    // the children.
    filter.refuse(calls::kClone3, ENOSYS);
    return filter.install();
}

// Short, so that the kernel prepares it quickly at every run: what only a
// child is refused (the host forks, signals its children, unmounts).
bool install_child_filter(pid_t self, bool writes) {
    if (kAuditArch == 0) return false;
    Filter filter;
#ifdef SYS_fork
    filter.refuse(SYS_fork);
#endif
#ifdef SYS_vfork
    filter.refuse(SYS_vfork);
#endif
    filter.allow_with_bits(SYS_clone, 0, CLONE_THREAD);
    const auto pid = static_cast<std::uint32_t>(self);
    for (long nr : {SYS_kill, SYS_tkill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo})
        filter.allow_only_value(nr, 0, pid);
    // A child that outlived the host would run unwatched.
    filter.refuse_value(SYS_prctl, 0, PR_SET_PDEATHSIG);
    filter.refuse(SYS_mount);
    filter.refuse(SYS_umount2);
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

}  // namespace detail

#else

namespace detail {
bool install_host_filter() { return false; }
bool install_child_filter(pid_t, bool) { return false; }
}  // namespace detail

#endif

}  // namespace tovarin::core::containment
