// Removing a folder with everything in it, however deep it goes. A walk that
// recurses, or that names each entry by its whole path, stops at a depth the
// folder's maker chose (a stack or path length limit); this one goes by
// descriptors, deepest first, and keeps only the names of the folders it is
// in, so its depth is bounded by nothing but memory, and a few descriptors
// stay open whatever the depth.
#pragma once
#include <optional>
#include <string>

namespace tovarin::core {

// Why a folder stays: the entry that could not be removed (its name in the
// folder that holds it; empty for the folder itself) and the reason.
struct RemovalFailure {
    std::string entry;
    std::string reason;
};

// Removes the folder at `path` with everything in it, never through a link:
// a link is removed as the link it is. Entries that another process removes
// meanwhile count as removed, and so does the folder itself. Stops at the
// first entry that cannot be removed and leaves what is left as it is:
// nothing when the folder is gone, else what stopped the removal.
std::optional<RemovalFailure> remove_folder(const char* path);

}  // namespace tovarin::core
