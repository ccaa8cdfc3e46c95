// How long a process lives, seen from another: a child that must not outlive
// the process that started it, whether the process that owns something is
// still there, and folders that their owner holds for as long as it uses
// them. Linux answers every question; on other systems a child cannot be tied
// to its parent and a process is told apart by its id alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tovarin::core {

// In a child between fork and exec: asks the kernel to kill the child
// (SIGKILL) once `parent` ends, and ends the child at once when `parent`
// has already ended before the request took hold (the child was handed to
// another parent in between). Async-signal-safe. Whether the request holds:
// false where the system has no such request, and the child goes on.
bool end_with_parent(pid_t parent);

// A pipe whose ends are close-on-exec from the moment they exist, so that a
// program another thread starts meanwhile inherits neither. False, with
// errno, when none was made.
bool open_cloexec_pipe(int ends[2]);

// When the process `pid` started, in clock ticks since boot (field 22 of
// /proc/<pid>/stat); nothing when that cannot be read.
std::optional<std::uint64_t> start_ticks(pid_t pid);

// Where a pid means what this host's /proc says of it: the boot of the system
// (the 32 hex digits of /proc/sys/kernel/random/boot_id, without its dashes;
// another host, or this one booted again, has another) and this process's
// pid namespace (the inode of /proc/self/ns/pid). Nothing where either
// cannot be read.
struct PidScope {
    std::string boot;
    std::uint64_t pid_namespace = 0;
    bool operator==(const PidScope&) const = default;
};
std::optional<PidScope> pid_scope();

// Whether the process that `pid` and `started` (its start_ticks, when known)
// name has ended: no process has that id any more, or the one that has it
// now started at another time (the id was given out again). A process of
// another user counts as alive. Only a process of this pid_scope() can be
// told apart so: a folder's owner elsewhere is held by hold_folder.
bool process_ended(pid_t pid, std::optional<std::uint64_t> started);

// Holds the folder at `path` (never through a link): an flock on the folder
// itself, taken without waiting (and tried again when a signal interrupts
// it, a bounded number of times), through a close-on-exec descriptor that the
// caller keeps open for as long as the hold should last; the kernel lets go
// when every copy of it is closed, also when its process is killed. The
// descriptor, or -1 with errno: EWOULDBLOCK when another holds the folder.
// A process holds what it uses, and takes what it removes, this way, so that
// a folder in use is never removed, whichever pid namespace its user runs in.
int hold_folder(const char* path);
// Whether `error`, from hold_folder, says that the folder's file system
// keeps no locks (ENOLCK; EBADF or EINVAL, as some network file systems
// answer for a folder; no support at all) rather than that another process
// holds it or that it cannot be opened. Such a folder cannot be held; what
// keeps it then is only its owner's name.
bool keeps_no_locks(int error);
// Whether `path` still names the folder that `held` (from hold_folder) is
// open on: false, with errno ENOENT, when someone removed it between the open
// and the hold.
bool still_names(int held, const char* path);

}  // namespace tovarin::core
