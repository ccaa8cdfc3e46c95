// The operating system's hold on a process that runs code nobody reviewed (a
// report metric written by a language model). Two steps: the host, a process
// that forks one child per run, seals itself once; every child contains
// itself before the first line of foreign code runs. Each layer is tried on
// its own: a kernel without one still gets the others, and the names of the
// layers in force are returned so that they can be shown.
//
// Linux only; on other systems both steps apply nothing and return no names.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovarin::core::containment {

// The names the layers are reported under.
namespace layer {
inline constexpr const char* kUserNamespace = "user namespace";
inline constexpr const char* kNetworkNamespace = "network namespace";
inline constexpr const char* kMountNamespace = "mount namespace";
inline constexpr const char* kReadOnly = "read-only file system";
inline constexpr const char* kHiddenProc = "hidden /proc";
inline constexpr const char* kWriteBudget = "write budget";
inline constexpr const char* kNonDumpableHost = "non-dumpable host";
inline constexpr const char* kHostFilter = "seccomp (host)";
inline constexpr const char* kParentDeath = "parent-death signal";
inline constexpr const char* kEmptyEnvironment = "empty environment";
inline constexpr const char* kResourceLimits = "resource limits";
inline constexpr const char* kProcessLimit = "process limit";
inline constexpr const char* kNoCapabilities = "capabilities dropped";
inline constexpr const char* kNoNewPrivileges = "no new privileges";
inline constexpr const char* kLandlockFiles = "landlock files";
inline constexpr const char* kLandlockNetwork = "landlock network";
inline constexpr const char* kLandlockSignals = "landlock signals";
inline constexpr const char* kChildFilter = "seccomp";
inline constexpr const char* kNoWrites = "no writes";
}  // namespace layer

struct HostPlan {
    // The folder the children work in. With a private mount namespace it
    // becomes a file system of its own, write_budget bytes and file_budget
    // files in all; the rest of the file system turns read-only.
    std::string scratch;
    std::uint64_t write_budget = 0;
    std::uint64_t file_budget = 0;
    // Folders a child may read below (the interpreter's libraries); reading
    // anywhere else is refused where the kernel offers Landlock.
    std::vector<std::string> read_roots;
};

// Once, in the host, while it has one thread: its own network and mount
// namespaces (directly as root, else inside a user namespace of its own),
// the read-only view with /proc hidden, the size-limited scratch, the
// Landlock rules its children take on, and no core dumps or tracing of it.
std::vector<std::string> seal_host(const HostPlan& plan);

// As the host ends: removes the scratch folder, which only the host's mount
// namespace can still reach under its file system. False when the host was
// not sealed with one (the caller removes the folder itself).
bool leave_host(const std::string& scratch);

struct ChildPlan {
    int keep_fd = -1;  // the one descriptor the child keeps (its pipe)
    pid_t host = 0;    // the parent; the child ends at once if it is gone
    std::string folder;
    std::uint64_t cpu_seconds = 0;
    std::uint64_t address_bytes = 0;
    std::uint64_t file_bytes = 0;  // the largest single file
    // False keeps only the streams, the folder and the time, memory and file
    // size limits: what a run had before the other layers, for measuring them.
    bool layers = true;
};

// In a child just forked from the sealed host (one thread), before anything
// else runs in it: ends with the host, standard streams on /dev/null, no
// other descriptors, an empty environment, the folder as working folder,
// resource limits, no capabilities, no new privileges, the host's Landlock
// rules, then a seccomp filter: no sockets, no new processes or programs,
// signals only to itself, no tracing or reading of other processes, no
// mounts or namespaces, and no writes at all when the host has no scratch
// with a budget.
std::vector<std::string> contain_child(const ChildPlan& plan);

// The layers a child needs so that it cannot reach the caller's memory,
// files, processes, keys or network, in the order they are named: the same
// as root and as any other user, and on every kernel. Seccomp is the only
// layer that refuses sockets of the file system, keyrings and (to root, whom
// the process limit does not hold) new processes; Landlock the only one that
// keeps a child from reading the files its user may read. The namespaces and
// the read-only view are not among them: with those two in force they add
// only a second wall (and the write budget, without which a run writes
// nothing).
const std::vector<std::string>& needed_layers();

// The needed layers that `in_force` lacks, in the order above.
std::vector<std::string> missing_layers(const std::vector<std::string>& in_force);

// Whether `in_force` still keeps a child from the caller's memory and
// environment (tracing, process_vm_readv, /proc) and from signalling it,
// whatever else is missing: seccomp or Landlock against tracing, the hidden
// /proc or Landlock against reading /proc, seccomp or Landlock's signal
// scope (version 6) against signals. Without this no metric may run.
bool keeps_caller_apart(const std::vector<std::string>& in_force);

// What gives a layer, as a user can look for it ("Landlock (Linux 5.13 on,
// ...)"); the same text for layers that come together, and "" for those
// that every Linux gives.
std::string what_gives(const std::string& name);

}  // namespace tovarin::core::containment
