/*
 * Creates and removes staging folders and walks folder trees through descriptors, opening folders
 * below a root with O_NOFOLLOW. StagingFolder::Create makes a randomly named folder, locks it with
 * flock and checks that the name still leads to it. RemoveStaleStaging scans for prefixed folders
 * and removes only those whose lock it can take, which a living StagingFolder holds.
 * RemoveFolderContents empties a tree depth first, climbing back through '..' with one folder open
 * at a time; both the destructor and the stale cleaner use it. FolderWalker keeps the descriptors
 * of the last path it opened, so a neighbouring path reuses them.
 */
#include "Staging.h"

#include "ZipReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace bf {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Staging folders sit next to, or one level inside, an extraction folder;
// deeper trees are not searched further than this.
constexpr int kMaxScanDepth = 128;

using DirPtr = std::unique_ptr<DIR, Deleter<closedir>>;

// A listing of the folder dirFd that does not disturb dirFd's own position.
DirPtr OpenListing(int dirFd)
{
    UniqueFd fd(::openat(dirFd, ".", kDirFlags));
    if (!fd)
        return nullptr;
    // If fdopendir fails, fd still owns the descriptor and closes it on return.
    DirPtr dir(::fdopendir(fd.get()));
    if (dir)
        fd.release();  // the listing owns it now
    return dir;
}

std::string RandomSuffix()
{
    uint64_t value = 0;
    // GRND_NONBLOCK makes getrandom fail rather than wait. The fallback then mixes the clock, the
    // process id and a per-process counter. mkdirat still rejects a name that is already taken, so
    // a clash costs only a retry.
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
        static std::atomic<uint64_t> counter{0};
        value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())
                ^ (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
    }
    char text[17];
    // Sixteen hex digits plus the terminator fill text exactly, so the suffix is always 16
    // characters long.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// True when `name` in parentFd is still the folder open as fd (and was not
// removed or replaced between opening and locking it).
bool StillLinked(int parentFd, const std::string& name, int fd)
{
    struct stat byName {}, byFd {};
    // Equal device and inode numbers mean the name still leads to the opened folder.
    // AT_SYMLINK_NOFOLLOW keeps a symbolic link put in its place from matching.
    return ::fstatat(parentFd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &byFd) == 0
           && byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

bool IsFolder(int dirFd, const dirent* entry)
{
    // d_type saves a stat call per entry. File systems that report DT_UNKNOWN fall back to fstatat
    // without following links, so a link to a folder counts as a file and is unlinked, not
    // entered.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void RemoveIfStale(int parentFd, const std::string& name)
{
    UniqueFd fd(::openat(parentFd, name.c_str(), kDirFlags));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return;  // gone, or a live run holds it
    // A folder that was removed and recreated under the same name between openat and flock fails
    // this check and is left alone.
    if (!StillLinked(parentFd, name, fd.get()))
        return;
    // The folder itself is removed only when emptying it succeeded.
    if (RemoveFolderContents(fd.get()))
        ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

void ScanForStale(int dirFd, int depthLeft)
{
    // Names are collected and the listing is closed before any subfolder is visited, so during the
    // recursion each level keeps only its folder's descriptor open.
    std::vector<std::string> folders;
    {
        DirPtr dir = OpenListing(dirFd);
        if (!dir)
            return;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && IsFolder(dirFd, entry))
                folders.push_back(name);
        }
    }
    for (const std::string& name : folders) {
        // A prefixed folder is handled as a whole and not searched into; other folders are
        // searched while depthLeft allows. With depth 1, staging folders in the root and in its
        // direct subfolders are found, and nothing deeper.
        if (name.starts_with(kStagingPrefix)) {
            RemoveIfStale(dirFd, name);
        } else if (depthLeft > 0) {
            UniqueFd sub(::openat(dirFd, name.c_str(), kDirFlags));
            if (sub)
                ScanForStale(sub.get(), depthLeft - 1);
        }
    }
}

}  // namespace

std::optional<StagingFolder> StagingFolder::Create(int parentFd, mode_t mode)
{
    // The parent descriptor is duplicated so the StagingFolder owns a copy of its own, which stays
    // open whatever the caller later does with parentFd.
    UniqueFd parent(::fcntl(parentFd, F_DUPFD_CLOEXEC, 0));
    if (!parent)
        return std::nullopt;
    // A name clash, or losing the fresh folder before it is locked, moves on to a new name. Any
    // other mkdirat error ends the attempts at once, with errno left as mkdirat set it.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = std::string(kStagingPrefix) + RandomSuffix();
        if (::mkdirat(parent.get(), name.c_str(), mode) != 0) {
            if (errno == EEXIST)
                continue;
            return std::nullopt;
        }
        UniqueFd fd(::openat(parent.get(), name.c_str(), kDirFlags));
        // A cleaner may take the fresh folder before the lock: then start over
        // under a new name rather than build in a folder that is going away.
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && StillLinked(parent.get(), name, fd.get()))
            return StagingFolder(std::move(parent), std::move(name), std::move(fd));
    }
    // Running out of attempts is reported as EEXIST, whatever the last failure was.
    errno = EEXIST;
    return std::nullopt;
}

StagingFolder::~StagingFolder()
{
    // A published folder has an empty name and is left where it is.
    if (!fd_ || name_.empty())
        return;
    // errno is saved and restored, so destroying a staging folder on an error path does not change
    // the errno the caller is about to report.
    const int saved = errno;
    if (RemoveFolderContents(fd_.get()))
        ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
    errno = saved;
}

bool RemoveFolderContents(int dirFd)
{
    // current starts as a second descriptor of dirFd, so moving it down and back up never closes
    // the caller's descriptor.
    UniqueFd current(::openat(dirFd, ".", kDirFlags));
    if (!current)
        return false;
    // Names from dirFd down to `current`; ".." leads back up, so only one
    // folder is open at a time.
    std::vector<std::string> path;
    for (;;) {
        std::string folder;
        {
            DirPtr dir = OpenListing(current.get());
            if (!dir)
                return false;
            // Files are unlinked as they are listed. The first subfolder found stops the listing;
            // the loop descends into it and lists afresh, so a folder is listed again after each
            // of its subfolders is removed.
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                if (IsFolder(current.get(), entry)) {
                    folder = name;
                    break;
                }
                // ENOENT is ignored, since an entry that was removed meanwhile is already gone.
                if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT)
                    return false;
            }
        }
        if (!folder.empty()) {
            UniqueFd sub(::openat(current.get(), folder.c_str(), kDirFlags));
            if (!sub)
                return false;
            path.push_back(std::move(folder));
            current = std::move(sub);
            continue;
        }
        // Back at dirFd with nothing left in it. dirFd itself is not removed.
        if (path.empty())
            return true;
        // The emptied folder is left through its '..' and then removed by name from there. This is
        // why path needs to hold only names and not descriptors.
        UniqueFd up(::openat(current.get(), "..", kDirFlags));
        if (!up || (::unlinkat(up.get(), path.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT))
            return false;
        path.pop_back();
        current = std::move(up);
    }
}

int FolderWalker::Open(const std::vector<std::string>& parts, size_t count)
{
    // count 0 means the root itself, which the walker does not own.
    if (count == 0)
        return root_;
    size_t common = 0;
    // Only kept levels are compared. Example: after a/b/c was opened, opening a/b/d with count 3
    // keeps a and a/b and opens only d.
    while (common < names_.size() && common < count && names_[common] == parts[common])
        ++common;
    // The whole path is already held. This can only happen for count up to kKeptLevels, since
    // names_ never grows past that.
    if (common == count)
        return fds_[count - 1].get();
    names_.resize(common);
    fds_.resize(common);
    int at = common ? fds_.back().get() : root_;
    UniqueFd deep;
    for (size_t i = common; i < count; ++i) {
        UniqueFd next(::openat(at, parts[i].c_str(), kDirFlags));
        // On failure errno comes from openat, and the levels kept so far still match names_ for
        // the next call.
        if (!next)
            return -1;
        // Levels beyond kKeptLevels are opened in turn from a single descriptor that replaces the
        // one before it, so at most one extra descriptor is open whatever the depth. deep_ holds
        // the result until the next Open.
        if (i < kKeptLevels) {
            names_.push_back(parts[i]);
            fds_.push_back(std::move(next));
            at = fds_.back().get();
        } else {
            deep = std::move(next);
            at = deep.get();
        }
    }
    if (count <= kKeptLevels)
        return at;
    deep_ = std::move(deep);
    return deep_.get();
}

void RemoveStaleStaging(const std::string& folder, bool recursive)
{
    // The root is opened without O_NOFOLLOW, so a folder given through a symbolic link is still
    // scanned. Everything below it is opened with kDirFlags.
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root)
        ScanForStale(root.get(), recursive ? kMaxScanDepth : 1);
}

}  // namespace bf
