// Removing a folder with everything in it, however deep it goes. A walk that
// recurses, or that names each entry by its whole path, stops at a depth the
// folder's maker chose (a stack or path length limit); this one goes by
// descriptors, deepest first, and never goes far down: a folder deeper than
// a few levels is moved up into the top folder and walked from there. So a
// few descriptors stay open whatever the depth, and a removal that stops at
// a deadline leaves a tree that the next removal walks from its top at no
// more cost than the work that is left.
#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace tovarin::core {

// Why a folder stays: the entry that could not be removed (its name in the
// folder that holds it; empty for the folder itself) and the reason.
struct RemovalFailure {
    std::string entry;
    std::string reason;
    // The deadline came first: nothing failed, and another removal of the
    // same folder goes on with what is left.
    bool out_of_time = false;
};

// Removes the folder at `path` with everything in it, never through a link:
// a link is removed as the link it is. Entries that another process removes
// meanwhile count as removed, and so does the folder itself. Stops at the
// first entry that cannot be removed and leaves what is left as it is:
// nothing when the folder is gone, else what stopped the removal. With a
// deadline, it also stops once the deadline has passed (after a few steps at
// least, so that every call gets on), with the folder still there under its
// name and the rest of its entries somewhere inside it.
std::optional<RemovalFailure> remove_folder(
    const char* path, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace tovarin::core
