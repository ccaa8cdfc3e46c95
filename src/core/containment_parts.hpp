// What the host's sealing hands on to the children it forks, and the Landlock
// interface (defined here: the system's headers may predate the parts used).
#pragma once
#include <cstdint>
#include <sys/types.h>

namespace tovarin::core::containment::detail {

struct Sealed {
    // A child may write in the scratch: it has a budget and nothing outside
    // it is writable (read-only view or Landlock). Otherwise no child writes.
    bool writable_scratch = false;
    // The Landlock ruleset every child restricts itself with, or -1.
    int ruleset_fd = -1;
    int landlock_abi = 0;
    // A detached, writable copy of the mount that holds the scratch folder:
    // the host removes the folder through it when it ends, the rest of its
    // view being read-only. -1 when the scratch is not mounted over.
    int parent_tree = -1;
    // The host runs under its seccomp filter; each child adds its own.
    bool host_filter = false;
};

// The host's sealing result; children inherit it through fork.
Sealed& sealed();

// The seccomp filters: the host's (for itself and its children), then each
// child's short one on top. False where they cannot be installed.
bool install_host_filter();
bool install_child_filter(pid_t self, bool writes);

// System calls added after 5.0 share one number on every architecture;
// older C libraries do not name them all.
namespace calls {
inline constexpr long kPidfdSendSignal = 424;
inline constexpr long kIoUringSetup = 425;
inline constexpr long kIoUringEnter = 426;
inline constexpr long kIoUringRegister = 427;
inline constexpr long kOpenTree = 428;
inline constexpr long kMoveMount = 429;
inline constexpr long kFsopen = 430;
inline constexpr long kFsconfig = 431;
inline constexpr long kFsmount = 432;
inline constexpr long kFspick = 433;
inline constexpr long kPidfdOpen = 434;
inline constexpr long kClone3 = 435;
inline constexpr long kCloseRange = 436;
inline constexpr long kOpenat2 = 437;
inline constexpr long kPidfdGetfd = 438;
inline constexpr long kMountSetattr = 442;
inline constexpr long kFchmodat2 = 452;
}  // namespace calls

namespace landlock {
inline constexpr long kCreateRuleset = 444;
inline constexpr long kAddRule = 445;
inline constexpr long kRestrictSelf = 446;
inline constexpr std::uint32_t kVersionFlag = 1U << 0;
inline constexpr int kRulePathBeneath = 1;

inline constexpr std::uint64_t kExecute = 1ULL << 0;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kReadFile = 1ULL << 2;
inline constexpr std::uint64_t kReadDir = 1ULL << 3;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kRefer = 1ULL << 13;
inline constexpr std::uint64_t kTruncate = 1ULL << 14;
// Every file-system right of the first version (bits 0 to 12), then the
// ones later versions add.
inline constexpr std::uint64_t kFirstVersionRights = (1ULL << 13) - 1;
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;
inline constexpr std::uint64_t kBindTcp = 1ULL << 0;
inline constexpr std::uint64_t kConnectTcp = 1ULL << 1;
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1;

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // version 4 on
    std::uint64_t scoped;              // version 6 on
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};
}  // namespace landlock

}  // namespace tovarin::core::containment::detail
