// File-system pieces of the zip reader: the locked staging folder an
// extraction is built in, removal of whole trees without following links, and
// a walker that opens folders one part at a time.
#pragma once

#include "ZipHandles.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace bf {

// A folder named kStagingPrefix + a random suffix, locked (flock) for as long
// as the object lives, so RemoveStaleStaging can tell it from one left by a
// killed run. The destructor removes it with everything in it, unless it was
// published by renaming it into place.
class StagingFolder {
public:
    // Creates the folder in parentFd. On failure returns nothing, errno set.
    static std::optional<StagingFolder> Create(int parentFd, mode_t mode);

    StagingFolder(StagingFolder&&) noexcept = default;
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder();

    int fd() const { return fd_.get(); }
    int parentFd() const { return parent_.get(); }
    const std::string& name() const { return name_; }
    // The folder was renamed into place: it is no longer ours to remove.
    void Published() { name_.clear(); }

private:
    StagingFolder(UniqueFd parent, std::string name, UniqueFd fd)
        : parent_(std::move(parent)), name_(std::move(name)), fd_(std::move(fd)) {}

    UniqueFd parent_;
    std::string name_;
    UniqueFd fd_;
};

// Deletes everything below the folder dirFd, never following a link, with a
// bounded number of open descriptors however deep the tree. False (errno set)
// when something could not be removed.
bool RemoveFolderContents(int dirFd);

// Opens the folder made of the first `count` parts below a root, one part at a
// time with O_NOFOLLOW, so a symbolic link anywhere on the way is refused. The
// folders of the last path opened stay open, so the next path reuses what it
// shares with it.
class FolderWalker {
public:
    explicit FolderWalker(int root) : root_(root) {}
    // The folder's descriptor (owned by the walker), or -1 with errno set.
    int Open(const std::vector<std::string>& parts, size_t count);
    // The tree changed (a folder was moved away): open afresh next time.
    void Forget()
    {
        names_.clear();
        fds_.clear();
        deep_.reset();
    }

private:
    // Deeper folders are opened from the last one kept, so a hostile depth
    // cannot use up descriptors.
    static constexpr size_t kKeptLevels = 32;

    int root_;
    std::vector<std::string> names_;  // fds_[i] is the folder names_[0..i]
    std::vector<UniqueFd> fds_;
    UniqueFd deep_;
};

}  // namespace bf
