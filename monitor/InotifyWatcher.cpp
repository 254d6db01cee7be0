/*
 * Turns raw inotify events on a folder tree into batches of add, modify, remove and rename records
 * that a dispatcher reads through WaitForFolderChange. OpenMonitoredFolder watches the folder, and
 * its sub-folders when asked, then starts a thread in Run that polls the inotify descriptor and a
 * wake eventfd. Each wake-up drains and processes events, rescans after an overflow, and resolves
 * files still being written through read-lease tests, short grace retries or size-and-mtime
 * settling. Results go into the batcher and are published under the mutex. All maps and sets are
 * touched only by the watcher thread; waiters share only the queue and flags.
 */
#include "InotifyWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>

#include "PublishedPaths.h"
#include "ZipReader.h"

namespace bf {

namespace {

// A writer's close event is queued a moment before its write access ends, and
// a creator's open takes write access a moment after the file appears: a
// lease test that lands in between is repeated after this long.
constexpr int64_t kGraceMs = 100;

// IN_ONLYDIR makes adding a watch on a non-folder fail with ENOTDIR, which tree walks pass over
// silently; the self events let Process notice when a watched folder goes away.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK | IN_ONLYDIR;

// Steady clock, so grace and quiet times are not disturbed when the wall clock is changed.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Nanoseconds since the epoch in one number, for example 5 s and 20 ns give 5000000020, so a size
// or mtime change is seen as a single comparison.
int64_t MtimeNs(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// An empty dir stands for the watched folder itself, so its children get bare names such as
// "a.zip" rather than "/a.zip".
std::string Join(const std::string& dir, const char* name)
{
    return dir.empty() ? std::string(name) : dir + '/' + name;
}

// Names that begin with the staging prefix are skipped both in events and in tree walks.
bool IsStaging(const char* name)
{
    return std::strncmp(name, kStagingPrefix, std::strlen(kStagingPrefix)) == 0;
}

// Compares the last three characters without regard to case: OR-ing 0x20 lowercases ASCII letters,
// so "ZIP" and "Zip" both match.
bool HasZipName(const std::string& rel)
{
    if (rel.size() < 3)
        return false;
    const char* t = rel.data() + rel.size() - 3;
    return (t[0] | 0x20) == 'z' && (t[1] | 0x20) == 'i' && (t[2] | 0x20) == 'p';
}

// Strict descendant only. "a/b/c" is under "a/b", "a/b" is not under itself, and "a/bc" is not
// under "a/b", because the character after the prefix must be '/'.
bool Under(const std::string& path, const std::string& dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

// Mixes inode, device, size and mtime into one hash with a shift-and-xor combine, so the same file
// rewritten to a new size or mtime hashes as a different identity.
size_t InotifyWatcher::IdentityHash::operator()(const Identity& id) const
{
    size_t h = std::hash<uint64_t>()(id.ino);
    h ^= std::hash<uint64_t>()(id.dev) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>()(id.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int64_t>()(id.mtimeNs) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::unique_ptr<InotifyWatcher> InotifyWatcher::OpenMonitoredFolder(const std::string& folder, WatchOptions options,
                                                                    std::string* error)
{
    // Stores the reason when the caller asked for one and yields the null result.
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    // The trailing '/' lets Abs build absolute paths by plain concatenation of root and relative
    // path.
    std::string root = folder;
    if (root.empty() || root.back() != '/')
        root += '/';
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0)
        return fail(root + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(root + ": not a folder");

    // Non-blocking, so Drain can read until the queue is empty instead of blocking.
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify)
        return fail(std::string("cannot start watching: ") + std::strerror(errno) +
                    (errno == EMFILE ? " (the per-user inotify instance limit is reached)" : ""));
    // Written by CloseMonitoredFolder so poll() wakes the thread even with no timeout.
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake)
        return fail(std::string("cannot start watching: ") + std::strerror(errno));
    if (!options.addWatch)
        options.addWatch = [](int fd, const char* path, uint32_t mask) { return ::inotify_add_watch(fd, path, mask); };

    // Device and inode are kept so Rescan can tell whether the path still names the same folder
    // after events were lost.
    std::unique_ptr<InotifyWatcher> w(new InotifyWatcher(root, std::move(options), std::move(inotify), std::move(wake)));
    w->rootDev_ = static_cast<uint64_t>(st.st_dev);
    w->rootIno_ = static_cast<uint64_t>(st.st_ino);
    const int wd = w->options_.addWatch(w->inotify_.get(), root.c_str(), kMask);
    if (wd < 0)
        return fail(root + ": " + std::strerror(errno));
    // The root maps to the empty relative path in both directions.
    w->wdToDir_[wd] = "";
    w->dirToWd_[""] = wd;
    // AddTree skips adding a second watch for the root because "" is already mapped, and it
    // reports none of the files that were already there.
    if (w->options_.includeSubfolders)
        w->AddTree("", false);
    w->watchCount_ = w->dirToWd_.size();
    // The thread starts last, after every map it reads is filled. An earlier failure destroys the
    // watcher while no thread is joinable.
    w->thread_ = std::thread(&InotifyWatcher::Run, w.get());
    return w;
}

InotifyWatcher::InotifyWatcher(std::string root, WatchOptions options, UniqueFd inotify, UniqueFd wake)
    : root_(std::move(root)), options_(std::move(options)), inotify_(std::move(inotify)), wake_(std::move(wake)),
      readBuf_(64 * 1024)
{
}

InotifyWatcher::~InotifyWatcher()
{
    // Sets closed_ and signals the eventfd; Run then leaves its loop and the join returns.
    CloseMonitoredFolder();
    if (thread_.joinable())
        thread_.join();
}

void InotifyWatcher::CloseMonitoredFolder()
{
    {
        std::lock_guard lock(mutex_);
        // Once closed_ is set, WaitForFolderChange returns 0 even if batches are still queued.
        closed_ = true;
    }
    cv_.notify_all();
    const uint64_t one = 1;
    // A nonzero eventfd counter makes fds[1] readable, and Run exits on that before draining.
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

size_t InotifyWatcher::WaitForFolderChange(ChangeBuffer& buffer)
{
    std::unique_lock lock(mutex_);
    // finished_ lets waiters wake when the thread ends on its own, for example after losing the
    // folder.
    cv_.wait(lock, [&] { return closed_ || !queue_.empty() || finished_; });
    if (closed_ || queue_.empty())
        return 0;
    ChangeBuffer batch = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The buffer is zero-filled to at least kChangeBufferSize, and larger when a batch needs more;
    // the return value is the number of meaningful bytes.
    buffer.assign(std::max(kChangeBufferSize, batch.size()), 0);
    std::copy(batch.begin(), batch.end(), buffer.begin());
    return batch.size();
}

size_t InotifyWatcher::WatchCount() const
{
    std::lock_guard lock(mutex_);
    return watchCount_;
}

void InotifyWatcher::Run()
{
    while (true) {
        // Sleep without a timeout unless a file is settling on a file system
        // that cannot say whether a writer still holds it.
        int timeout = -1;
        // Settling files need periodic checks: at most every 250 ms, or sooner when quietMs is
        // shorter.
        if (!settling_.empty())
            timeout = std::min(250, options_.quietMs);
        if (!grace_.empty()) {
            int64_t first = INT64_MAX;
            for (auto& [rel, due] : grace_)
                first = std::min(first, due);
            // The +1 makes poll wake just after the earliest due time rather than a millisecond
            // early. For example, due in 37 ms gives a 38 ms timeout, and an overdue entry gives 1
            // ms.
            const int wait = static_cast<int>(std::max<int64_t>(0, first - NowMs()) + 1);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        // EINTR falls through to a normal pass; any other poll error ends the thread.
        if (n < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        // After the root is lost, the per-file work is skipped, but Publish still delivers what
        // was gathered before the loss.
        const bool alive = Drain();
        if (alive) {
            if (overflow_)
                Rescan();
            ResolveNewFiles();
            CheckGrace();
            CheckSettling();
        }
        Publish();
        if (lost_)
            break;
    }
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    cv_.notify_all();
}

void InotifyWatcher::Publish()
{
    if (batcher_.Empty())
        return;
    std::vector<ChangeBuffer> batches = batcher_.Take();
    {
        std::lock_guard lock(mutex_);
        for (ChangeBuffer& b : batches)
            queue_.push_back(std::move(b));
        // The count is copied here because dirToWd_ belongs to the watcher thread and WatchCount
        // is called from others.
        watchCount_ = dirToWd_.size();
    }
    cv_.notify_all();
}

bool InotifyWatcher::Drain()
{
    while (!lost_) {
        // Each record is an inotify_event header followed by ev->len bytes of name, so the offset
        // advances by both. The loop ends when the non-blocking read finds the queue empty.
        const ssize_t n = ::read(inotify_.get(), readBuf_.data(), readBuf_.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t off = 0; off < n && !lost_;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(readBuf_.data() + off);
            Process(*ev);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    // A move whose other half never came left or entered the tree.
    for (auto& [cookie, from] : movedFrom_) {
        // Folder moved out: its watches are still live wherever it went, so they are removed
        // explicitly; a deleted folder's watches are dropped by the kernel.
        if (from.second) {
            RemoveTree(from.first, true);
        } else {
            Forget(from.first);
            Emit(FILE_ACTION_REMOVED, from.first);
        }
    }
    movedFrom_.clear();
    return !lost_;
}

void InotifyWatcher::Process(const inotify_event& ev)
{
    // Events were dropped by the kernel; the rest of this pass goes on, and Run or ReportReady
    // rescans afterwards.
    if (ev.mask & IN_Q_OVERFLOW) {
        overflow_ = true;
        return;
    }
    const auto dirIt = wdToDir_.find(ev.wd);
    // A wd unknown here belongs to a watch already dropped from the maps, so its late events are
    // ignored.
    if (dirIt == wdToDir_.end())
        return;
    // A copy, not a reference: AddTree, RemoveTree and RenameTree below change wdToDir_.
    const std::string dir = dirIt->second;
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // Losing the root ends monitoring; lost is reported only the first time.
        if (dir.empty()) {
            if (!lost_ && options_.lost)
                options_.lost(ev.mask & IN_MOVE_SELF  ? "The watched folder was renamed or moved: " + root_
                              : ev.mask & IN_UNMOUNT ? "The watched folder was unmounted: " + root_
                                                     : "The watched folder was removed: " + root_);
            lost_ = true;
        } else if (ev.mask & IN_IGNORED) {
            auto it = dirToWd_.find(dir);
            // The name may already map to a newer watch, for instance after a rename put another
            // folder there, so only the mapping for this wd is removed.
            if (it != dirToWd_.end() && it->second == ev.wd)
                dirToWd_.erase(it);
            wdToDir_.erase(ev.wd);
        }
        return;
    }
    // A zero length means the event concerns the watched folder itself and carries no child name.
    if (ev.len == 0 || IsStaging(ev.name))
        return;
    const std::string rel = Join(dir, ev.name);

    if (ev.mask & IN_ISDIR) {
        if (!options_.includeSubfolders)
            return;
        // A MOVED_TO whose cookie matches a pending MOVED_FROM is a move inside the tree: the
        // existing watches are renamed instead of being rebuilt.
        if (ev.mask & IN_MOVED_TO) {
            auto from = movedFrom_.find(ev.cookie);
            if (from != movedFrom_.end()) {
                RenameTree(from->second.first, rel);
                movedFrom_.erase(from);
                return;
            }
        }
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            // A folder this program published itself is watched, but its files are not reported.
            const bool own = options_.published && options_.published->Consume(Abs(rel));
            AddTree(rel, !own, (ev.mask & IN_MOVED_TO) != 0);
        } else if (ev.mask & IN_MOVED_FROM) {
            movedFrom_[ev.cookie] = {rel, true};
        } else if (ev.mask & IN_DELETE) {
            // The kernel drops the watch of a deleted folder, and the IN_IGNORED that follows then
            // finds no mapping.
            RemoveTree(rel, false);
        }
        return;
    }

    // Files this program published are consumed once and never reported. Anything that is not a
    // regular file, such as a symlink, is not tracked.
    if (ev.mask & IN_CREATE) {
        if (options_.published && options_.published->Consume(Abs(rel)))
            return;
        struct stat st {};
        if (::lstat(Abs(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            MarkNew(rel);
    }
    if (ev.mask & IN_CLOSE_WRITE) {
        auto it = files_.find(rel);
        // A file still marked New since its creation is reported as added; any other closed file
        // is reported as modified.
        Complete(rel, it != files_.end() && it->second == FileState::New ? FILE_ACTION_ADDED : FILE_ACTION_MODIFIED);
    }
    if (ev.mask & IN_ATTRIB) {
        if (!files_.count(rel)) {
            struct stat st {};
            if (::lstat(Abs(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                // A writer still at work: one report when it closes the file.
                if (HasWriters(rel) == Writers::Some)
                    files_[rel] = FileState::Rewritten;
                else
                    Emit(FILE_ACTION_MODIFIED, rel);
            }
        }
    }
    if (ev.mask & IN_DELETE) {
        Forget(rel);
        Emit(FILE_ACTION_REMOVED, rel);
    }
    // Kept until the matching MOVED_TO arrives; Drain treats any pair left unmatched at the end as
    // a move out.
    if (ev.mask & IN_MOVED_FROM)
        movedFrom_[ev.cookie] = {rel, false};
    if (ev.mask & IN_MOVED_TO) {
        if (options_.published && options_.published->Consume(Abs(rel)))
            return;
        auto from = movedFrom_.find(ev.cookie);
        if (from != movedFrom_.end()) {
            const std::string old = from->second.first;
            movedFrom_.erase(from);
            // The old name is reported at once, and the new name follows either as a rename or,
            // for a file still being written, as an add or modify once complete.
            Emit(FILE_ACTION_RENAMED_OLD_NAME, old);
            auto state = files_.find(old);
            if (state != files_.end()) {
                // Still being written: report it under its new name once complete.
                const FileState s = state->second;
                Forget(old);
                files_[rel] = s;
                unresolved_.insert(rel);
                return;
            }
            Emit(FILE_ACTION_RENAMED_NEW_NAME, rel);
            return;
        }
        struct stat st {};
        // A file moved in from outside the tree counts as new and as already complete, since a
        // rename opens nothing.
        if (::lstat(Abs(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            MarkNew(rel, true);
    }
}

void InotifyWatcher::MarkNew(const std::string& rel, bool movedIn)
{
    // try_emplace keeps an existing state, so a file already marked Rewritten stays a
    // modification. The ArrivalOrder set ignores duplicates.
    files_.try_emplace(rel, FileState::New);
    unresolved_.insert(rel);
    if (movedIn)
        movedIn_.insert(rel);
}

// Drops every piece of tracking for the path, so later checks skip it and the path is not reported
// twice.
void InotifyWatcher::Forget(const std::string& rel)
{
    files_.erase(rel);
    unresolved_.erase(rel);
    settling_.erase(rel);
    grace_.erase(rel);
    movedIn_.erase(rel);
}

void InotifyWatcher::Complete(const std::string& rel, uint32_t action)
{
    // The closing writer itself, or another one, may still hold the file.
    if (HasWriters(rel) == Writers::Some) {
        // Leaves the lease-resolution queue and is tested again after kGraceMs, because the
        // closing writer may not have given up write access yet.
        files_.try_emplace(rel, action == FILE_ACTION_ADDED ? FileState::New : FileState::Rewritten);
        unresolved_.erase(rel);
        grace_[rel] = NowMs() + kGraceMs;
        return;
    }
    struct stat st {};
    // A file deleted or replaced by a non-regular file before its close is handled is dropped
    // without a report.
    const bool exists = ::lstat(Abs(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    Forget(rel);
    if (exists)
        Emit(action, rel);
}

InotifyWatcher::Writers InotifyWatcher::HasWriters(const std::string& rel) const
{
    // A read lease can be taken exactly when no process has the file open for
    // writing; it is let go at once, so no writer ever waits on it.
    UniqueFd fd(::open(Abs(rel).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    // Unknown means the caller falls back to watching size and mtime. O_NOFOLLOW makes a symlink
    // fail here.
    if (!fd)
        return Writers::Unknown;
    // A writer opening the file while the lease is held signals the holder:
    // SIGIO would end the process, SIGURG is ignored.
    if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0)
        return Writers::Unknown;
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return Writers::None;
    }
    // EAGAIN means some process has the file open for writing; other failures, such as file
    // systems or owners that refuse leases, give Unknown.
    return errno == EAGAIN ? Writers::Some : Writers::Unknown;
}

void InotifyWatcher::ResolveNewFiles()
{
    // Files that appeared but were not closed by a writer in this batch: a
    // hard link, a file moved in, one created without writing, or one whose
    // writer is still at work.
    while (!unresolved_.empty() && !lost_) {
        std::vector<std::string> ready;
        // take() empties the set in arrival order. The outer loop repeats because ReportReady
        // drains events and may add new unresolved files.
        const std::vector<std::string> batch = unresolved_.take();
        for (const std::string& rel : batch) {
            switch (HasWriters(rel)) {
            case Writers::None: {
                // A moved-in file or a hard link is complete; a created one
                // may not have been opened by its creator yet.
                struct stat st {};
                // Otherwise the creator may not have opened the file yet, so it is tested again
                // after the grace period.
                if (movedIn_.count(rel) || (::lstat(Abs(rel).c_str(), &st) == 0 && st.st_nlink > 1))
                    ready.push_back(rel);
                else
                    grace_[rel] = NowMs() + kGraceMs;
                break;
            }
            case Writers::Some:
                break;  // its close will report it
            case Writers::Unknown:
                Settle(rel);
                break;
            }
        }
        // Nothing was ready, so nothing was drained, and no new entries can have arrived in this
        // pass.
        if (ready.empty())
            return;
        ReportReady(ready);
    }
}

void InotifyWatcher::Settle(const std::string& rel)
{
    struct stat st {};
    // Starts the quiet clock with the current size and mtime; a file already gone is forgotten.
    if (::lstat(Abs(rel).c_str(), &st) == 0)
        settling_[rel] = {static_cast<uint64_t>(st.st_size), MtimeNs(st), NowMs()};
    else
        Forget(rel);
}

void InotifyWatcher::ReportReady(const std::vector<std::string>& ready)
{
    // A writer that closed before the lease was granted has its close event
    // queued already: read it first so the file is reported once.
    Drain();
    if (overflow_)
        Rescan();
    for (const std::string& rel : ready) {
        auto it = files_.find(rel);
        // A file whose close was read by the Drain above was already reported by Complete and
        // forgotten, so it is skipped here.
        if (it == files_.end())
            continue;
        // New files become additions and rewritten ones modifications, and they are emitted only
        // if still regular files.
        const uint32_t action = it->second == FileState::New ? FILE_ACTION_ADDED : FILE_ACTION_MODIFIED;
        Forget(rel);
        struct stat st {};
        if (::lstat(Abs(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            Emit(action, rel);
    }
}

void InotifyWatcher::CheckGrace()
{
    const int64_t now = NowMs();
    std::vector<std::pair<int64_t, std::string>> dueAt;
    for (auto& [rel, when] : grace_)
        if (when <= now)
            dueAt.emplace_back(when, rel);
    // Sorting by due time reports files in the order they entered the grace period.
    std::sort(dueAt.begin(), dueAt.end());  // oldest first, as they arrived
    std::vector<std::string> due;
    for (auto& [when, rel] : dueAt)
        due.push_back(std::move(rel));
    std::vector<std::string> ready;
    for (const std::string& rel : due) {
        grace_.erase(rel);
        // A close, delete or rename may have settled the file while it waited.
        if (!files_.count(rel))
            continue;
        switch (HasWriters(rel)) {
        case Writers::None:
            ready.push_back(rel);
            break;
        case Writers::Some:
            break;  // a writer is at work: its close will report the file
        case Writers::Unknown:
            Settle(rel);
            break;
        }
    }
    if (!ready.empty())
        ReportReady(ready);
}

void InotifyWatcher::CheckSettling()
{
    const int64_t now = NowMs();
    for (auto it = settling_.begin(); it != settling_.end();) {
        const std::string& rel = it->first;
        struct stat st {};
        auto state = files_.find(rel);
        // Files no longer tracked, or gone from disk, stop settling without a report.
        if (state == files_.end() || ::lstat(Abs(rel).c_str(), &st) != 0) {
            it = settling_.erase(it);
            continue;
        }
        // Any change restarts the quiet period. For example, with quietMs 2000 a file last changed
        // at t=0 is reported at the first check at or after t=2000.
        if (static_cast<uint64_t>(st.st_size) != it->second.size || MtimeNs(st) != it->second.mtimeNs) {
            it->second = {static_cast<uint64_t>(st.st_size), MtimeNs(st), now};
        } else if (now - it->second.sinceMs >= options_.quietMs) {
            const uint32_t action = state->second == FileState::New ? FILE_ACTION_ADDED : FILE_ACTION_MODIFIED;
            // The name is copied before the entry is erased, because rel refers into it.
            const std::string done = rel;
            it = settling_.erase(it);
            Forget(done);
            Emit(action, done);
            continue;
        }
        ++it;
    }
}

void InotifyWatcher::Emit(uint32_t action, const std::string& rel)
{
    batcher_.Add(action, rel);
    // Only archives that still exist are remembered, by device, inode, size and mtime, so a Rescan
    // does not report them again unless they change.
    if (action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME || !HasZipName(rel))
        return;
    struct stat st {};
    if (::stat(Abs(rel).c_str(), &st) == 0)
        reported_.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                          static_cast<uint64_t>(st.st_size), MtimeNs(st)});
}

void InotifyWatcher::Notice(int err, const std::string& path)
{
    // insert fails for an errno already seen, so each kind of failure is shown once per watcher.
    if (!options_.notice || !noticed_.insert(err).second)
        return;  // once per kind of failure and run
    std::string text = "Cannot watch " + Abs(path) + ": " + std::strerror(err);
    if (err == ENOSPC)
        text = "Cannot watch " + Abs(path) +
               ": the limit of inotify watches is reached; raise fs.inotify.max_user_watches (sysctl) "
               "and start monitoring again";
    options_.notice(text);
}

void InotifyWatcher::AddTree(const std::string& rel, bool report, bool movedIn)
{
    // An explicit stack instead of recursion, so deep trees do not grow the call stack.
    std::vector<std::string> todo {rel};
    while (!todo.empty()) {
        const std::string dir = std::move(todo.back());
        todo.pop_back();
        const std::string abs = Abs(dir);
        // The root is already watched after OpenMonitoredFolder and only needs listing.
        if (!dir.empty() || !dirToWd_.count("")) {
            // The watch is added before the folder is listed, so files that appear during the
            // listing raise events. A file both listed and evented is tracked once, because
            // MarkNew ignores duplicates.
            const int wd = options_.addWatch(inotify_.get(), abs.c_str(), kMask);
            if (wd < 0) {
                // ENOENT and ENOTDIR mean the folder vanished or was replaced since its event,
                // which is not worth a notice.
                if (errno != ENOENT && errno != ENOTDIR)
                    Notice(errno, dir);
                continue;
            }
            wdToDir_[wd] = dir;
            dirToWd_[dir] = wd;
        }
        DIR* d = ::opendir(abs.c_str());
        if (!d)
            continue;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || IsStaging(e->d_name))
                continue;
            const std::string child = Join(dir, e->d_name);
            unsigned char type = e->d_type;
            // Some file systems leave d_type unset, so lstat decides. Symlinks end up neither
            // folder nor file and are skipped.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(Abs(child).c_str(), &st) != 0)
                    continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR && options_.includeSubfolders)
                todo.push_back(child);
            else if (type == DT_REG && report)
                MarkNew(child, movedIn);
        }
        ::closedir(d);
    }
}

void InotifyWatcher::RemoveTree(const std::string& rel, bool removeWatches)
{
    for (auto it = dirToWd_.begin(); it != dirToWd_.end();) {
        // Matches the folder itself and everything beneath it.
        if (it->first == rel || Under(it->first, rel)) {
            if (removeWatches)
                ::inotify_rm_watch(inotify_.get(), it->second);
            wdToDir_.erase(it->second);
            it = dirToWd_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = files_.begin(); it != files_.end();)
        it = Under(it->first, rel) ? files_.erase(it) : std::next(it);
    for (auto it = settling_.begin(); it != settling_.end();)
        it = Under(it->first, rel) ? settling_.erase(it) : std::next(it);
    // File entries are matched with Under only, because rel names a folder, not a file.
    unresolved_.erase_if([&](const std::string& path) { return Under(path, rel); });
    for (auto it = grace_.begin(); it != grace_.end();)
        it = Under(it->first, rel) ? grace_.erase(it) : std::next(it);
    for (auto it = movedIn_.begin(); it != movedIn_.end();)
        it = Under(*it, rel) ? movedIn_.erase(it) : std::next(it);
}

void InotifyWatcher::RenameTree(const std::string& from, const std::string& to)
{
    // Replaces the old prefix. For example, from "a/b" and to "c" map "a/b/x/y.zip" to
    // "c/x/y.zip".
    auto moved = [&](const std::string& path) { return to + path.substr(from.size()); };
    std::vector<std::pair<std::string, int>> dirs;
    // Matches are collected and erased first, then reinserted, because inserting while iterating
    // the same map could invalidate the iterator.
    for (auto it = dirToWd_.begin(); it != dirToWd_.end();) {
        if (it->first == from || Under(it->first, from)) {
            dirs.emplace_back(moved(it->first), it->second);
            it = dirToWd_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [dir, wd] : dirs) {
        dirToWd_[dir] = wd;
        wdToDir_[wd] = dir;
    }
    std::vector<std::pair<std::string, FileState>> files;
    for (auto it = files_.begin(); it != files_.end();) {
        if (Under(it->first, from)) {
            files.emplace_back(moved(it->first), it->second);
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [path, state] : files) {
        files_[path] = state;
        // Files that were in progress are resolved again under their new paths; their old settling
        // and grace entries are dropped below.
        unresolved_.insert(path);
    }
    for (auto it = settling_.begin(); it != settling_.end();)
        it = Under(it->first, from) ? settling_.erase(it) : std::next(it);
    for (auto it = grace_.begin(); it != grace_.end();)
        it = Under(it->first, from) ? grace_.erase(it) : std::next(it);
}

void InotifyWatcher::Rescan()
{
    // Events were lost: watch what is not watched yet and report every archive
    // this run has not reported in its present form.
    overflow_ = false;
    // Move pairs can no longer be trusted once events were lost.
    movedFrom_.clear();
    // The events that would say the folder itself went may be among the lost ones.
    struct stat rootNow {};
    // Missing the root, or a root with another device or inode, means the path now names something
    // else.
    if (::stat(root_.c_str(), &rootNow) != 0 || static_cast<uint64_t>(rootNow.st_dev) != rootDev_ ||
        static_cast<uint64_t>(rootNow.st_ino) != rootIno_) {
        if (!lost_ && options_.lost)
            options_.lost("The watched folder was removed, renamed or replaced: " + root_);
        lost_ = true;
        return;
    }
    if (options_.notice)
        options_.notice("Too many changes at once in " + root_ + "; the folder was scanned again");
    std::vector<std::string> todo {""};
    while (!todo.empty()) {
        const std::string dir = std::move(todo.back());
        todo.pop_back();
        // Folders created during the overflow have no watch yet and get one here.
        if (!dirToWd_.count(dir)) {
            const int wd = options_.addWatch(inotify_.get(), Abs(dir).c_str(), kMask);
            if (wd < 0) {
                if (errno != ENOENT && errno != ENOTDIR)
                    Notice(errno, dir);
                continue;
            }
            wdToDir_[wd] = dir;
            dirToWd_[dir] = wd;
        }
        DIR* d = ::opendir(Abs(dir).c_str());
        if (!d)
            continue;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || IsStaging(e->d_name))
                continue;
            const std::string child = Join(dir, e->d_name);
            struct stat st {};
            if (::lstat(Abs(child).c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                if (options_.includeSubfolders)
                    todo.push_back(child);
            } else if (S_ISREG(st.st_mode) && HasZipName(child) && !files_.count(child)) {
                const Identity id {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                   static_cast<uint64_t>(st.st_size), MtimeNs(st)};
                if (!reported_.count(id))
                    MarkNew(child);
            }
        }
        ::closedir(d);
    }
    std::vector<std::string> gone;
    // Names are collected first, because Forget erases from files_ while the loop iterates it.
    for (auto& [rel, state] : files_) {
        struct stat st {};
        if (::lstat(Abs(rel).c_str(), &st) != 0)
            gone.push_back(rel);
    }
    for (const std::string& rel : gone)
        Forget(rel);
}

}  // namespace bf
