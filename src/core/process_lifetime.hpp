// How long a process lives, seen from another: a child that must not outlive
// the process that started it, and whether the process that owns something
// is still there. Linux answers every question; on other systems a child
// cannot be tied to its parent and a process is told apart by its id alone.
#pragma once
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace tovarin::core {

// In a child between fork and exec: asks the kernel to kill the child
// (SIGKILL) once `parent` ends, and ends the child at once when `parent`
// has already ended before the request took hold (the child was handed to
// another parent in between). Async-signal-safe. Whether the request holds:
// false where the system has no such request, and the child goes on.
bool end_with_parent(pid_t parent);

// When the process `pid` started, in clock ticks since boot (field 22 of
// /proc/<pid>/stat); nothing when that cannot be read.
std::optional<std::uint64_t> start_ticks(pid_t pid);

// Whether the process that `pid` and `started` (its start_ticks, when known)
// name has ended: no process has that id any more, or the one that has it
// now started at another time (the id was given out again). A process of
// another user counts as alive.
bool process_ended(pid_t pid, std::optional<std::uint64_t> started);

}  // namespace tovarin::core
