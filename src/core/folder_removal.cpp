#include "core/folder_removal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tovarin::core {

namespace {

// The listings kept open at once: those of the deepest folders of the walk.
// A folder above them is opened again, from the folder below it, when the
// walk comes back up to it.
constexpr std::size_t kOpenListings = 16;

// The depth below the top that the walk does not go past: a folder there is
// moved up into the top and walked from there in its turn. Within
// kOpenListings, so that the top's listing is open whenever one is moved.
constexpr std::size_t kLiftDepth = 8;
// Names tried for a folder moved up before it is entered where it is.
constexpr int kLiftNames = 8;
constexpr const char* kLiftedPrefix = ".lifted-";

// Steps of a removal with a deadline between two looks at the clock, the
// first one included: more than the longest descent, so that every call
// removes something.
constexpr unsigned kStepsBetweenLooks = 64;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

RemovalFailure failure(std::string entry, int error) { return {std::move(entry), std::strerror(error)}; }

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A folder on the way from the top down to where the walk is.
struct Level {
    std::string name;  // in the folder above it; empty for the top
    dev_t device = 0;
    ino_t inode = 0;
    DIR* listing = nullptr;  // none while it is far above the walk
};

void close_listing(Level& level) {
    if (level.listing != nullptr) ::closedir(level.listing);
    level.listing = nullptr;
}

// Moves the entry `name` of `from` to `to_name` in `to`, never over an entry
// that is there, where the file system can tell; elsewhere a folder that is
// there and empty would be replaced, which in a tree being removed costs
// nothing. -1 with errno when it did not move.
int move_entry(int from, const char* name, int to, const char* to_name) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(from, name, to, to_name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    return ::renameat(from, name, to, to_name);
}

// Empties one folder, deepest first: each folder is listed, its files and
// links go, its folders are entered (or moved up into the top when deep), and
// a folder found empty goes from the folder above it.
class Walk {
public:
    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        for (Level& level : levels_) close_listing(level);
    }

    // Empties the folder open at `top`, a descriptor the walk takes over,
    // or stops once `deadline` has passed.
    std::optional<RemovalFailure> empty(int top, std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (auto failed = enter(std::string(), top)) return failed;
        for (unsigned steps = 1;; ++steps) {
            if (deadline && steps % kStepsBetweenLooks == 0 && std::chrono::steady_clock::now() >= *deadline)
                return RemovalFailure{std::string(), "no time was left for it", true};
            errno = 0;
            const dirent* entry = ::readdir(levels_.back().listing);
            if (entry == nullptr) {
                if (errno != 0) return failure(levels_.back().name, errno);
                if (levels_.size() > 1) {
                    if (auto failed = leave()) return failed;
                } else if (moved_up_) {
                    // A listing may miss what came into its folder after it
                    // began: the top is listed again until nothing comes.
                    moved_up_ = false;
                    ::rewinddir(levels_.back().listing);
                } else {
                    return std::nullopt;
                }
            } else if (!is_dot_or_dot_dot(entry->d_name)) {
                if (auto failed = remove_entry(*entry)) return failed;
            }
        }
    }

private:
    int here() const { return ::dirfd(levels_.back().listing); }

    // Goes down into the folder open at `fd` (taken over), named `name`.
    std::optional<RemovalFailure> enter(std::string name, int fd) {
        struct stat seen {};
        DIR* listing = ::fstat(fd, &seen) == 0 ? ::fdopendir(fd) : nullptr;
        if (listing == nullptr) {
            const int error = errno;
            ::close(fd);
            return failure(std::move(name), error);
        }
        levels_.push_back({std::move(name), seen.st_dev, seen.st_ino, listing});
        if (levels_.size() > kOpenListings) close_listing(levels_[levels_.size() - 1 - kOpenListings]);
        return std::nullopt;
    }

    // A file or link goes at once; a folder is entered, or moved up.
    std::optional<RemovalFailure> remove_entry(const dirent& entry) {
        std::string name = entry.d_name;
        if (entry.d_type != DT_DIR) {
            if (::unlinkat(here(), name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
            // A listing that does not tell kinds apart leaves the folders
            // to this answer.
            if (errno != EISDIR) return failure(std::move(name), errno);
        }
        if (levels_.size() >= kLiftDepth && move_up(name)) return std::nullopt;
        const int fd = ::openat(here(), name.c_str(), kFolderFlags);
        if (fd < 0) {
            if (errno == ENOENT) return std::nullopt;
            return failure(std::move(name), errno);
        }
        return enter(std::move(name), fd);
    }

    // Moves the folder `name`, deep in the walk, into the top, where the walk
    // comes to it with its descent begun afresh: however deep the tree, no
    // descent is long, and a removal stopped halfway leaves no long descent
    // to the next. Where it cannot move (a mount point, a name taken), it is
    // entered where it is.
    bool move_up(const std::string& name) {
        DIR* top = levels_.front().listing;
        if (top == nullptr) return false;
        for (int tries = 0; tries < kLiftNames; ++tries) {
            const std::string lifted = kLiftedPrefix + std::to_string(lifted_++);
            if (move_entry(here(), name.c_str(), ::dirfd(top), lifted.c_str()) == 0) {
                moved_up_ = true;
                return true;
            }
            if (errno != EEXIST && errno != ENOTEMPTY) return false;
        }
        return false;
    }

    // The deepest folder is empty: goes up and removes it.
    std::optional<RemovalFailure> leave() {
        Level done = std::move(levels_.back());
        levels_.pop_back();
        std::optional<RemovalFailure> failed = reopen_if_closed(levels_.back(), ::dirfd(done.listing));
        close_listing(done);
        if (failed) return failed;
        if (::unlinkat(here(), done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
        return failure(std::move(done.name), errno);
    }

    // Opens `level` again as the folder above `below`, only while that is
    // still the folder the walk came down through.
    static std::optional<RemovalFailure> reopen_if_closed(Level& level, int below) {
        if (level.listing != nullptr) return std::nullopt;
        const int fd = ::openat(below, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return failure(level.name, errno);
        struct stat seen {};
        if (::fstat(fd, &seen) != 0 || seen.st_dev != level.device || seen.st_ino != level.inode) {
            ::close(fd);
            return RemovalFailure{level.name, "it was moved while it was being removed"};
        }
        level.listing = ::fdopendir(fd);
        if (level.listing != nullptr) return std::nullopt;
        const int error = errno;
        ::close(fd);
        return failure(level.name, error);
    }

    std::vector<Level> levels_;
    // Folders moved up so far, for their names in the top.
    unsigned long lifted_ = 0;
    // Whether a folder was moved up since the top's listing began.
    bool moved_up_ = false;
};

}  // namespace

std::optional<RemovalFailure> remove_folder(const char* path,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    const int top = ::open(path, kFolderFlags);
    if (top < 0) {
        if (errno == ENOENT) return std::nullopt;
        return failure(std::string(), errno);
    }
    if (auto failed = Walk().empty(top, deadline)) return failed;
    if (::unlinkat(AT_FDCWD, path, AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
    return failure(std::string(), errno);
}

}  // namespace tovarin::core
