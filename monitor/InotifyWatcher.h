// The Linux folder watcher: inotify on the folder and, when asked, on every
// sub-folder, turned into the change records the dispatcher reads.
//
// A file is reported added when its writer closes it (or at once when no
// process holds it open for writing, as with a hard link), modified when an
// existing file is written and closed or its attributes change, and renamed
// (old name, new name) when it moves within the tree. Moving in counts as
// added, moving out or deleting as removed. New sub-folders are watched as
// they appear and what they already hold is reported. A queue overflow is
// recovered by a rescan. Idle, the thread sleeps in poll() with no timeout.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DirectoryWatcher.h"
#include "UniqueFd.h"

struct inotify_event;

namespace bf {

// Paths in the order they arrived, each once: files that arrive together
// are reported in that order.
class ArrivalOrder {
public:
    void insert(const std::string& path)
    {
        if (set_.insert(path).second)
            order_.push_back(path);
    }
    void erase(const std::string& path) { set_.erase(path); }
    bool empty() const { return set_.empty(); }
    template<class Pred>
    void erase_if(Pred pred) { std::erase_if(set_, pred); }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        for (std::string& path : order_)
            if (set_.erase(path))
                out.push_back(std::move(path));
        order_.clear();
        set_.clear();
        return out;
    }

private:
    std::vector<std::string> order_;
    std::unordered_set<std::string> set_;
};

class InotifyWatcher final : public DirectoryWatcher {
public:
    // Watches `folder` (which must exist and be a folder). Returns null with a
    // reason in *error when it cannot.
    static std::unique_ptr<InotifyWatcher> OpenMonitoredFolder(const std::string& folder, WatchOptions options,
                                                               std::string* error);
    ~InotifyWatcher() override;

    size_t WaitForFolderChange(ChangeBuffer& buffer) override;
    void CloseMonitoredFolder() override;

    // Folders under watch, the watched folder included.
    size_t WatchCount() const;

private:
    enum class Writers { None, Some, Unknown };
    enum class FileState { New, Rewritten };
    struct Identity {
        uint64_t dev, ino, size;
        int64_t mtimeNs;
        bool operator==(const Identity&) const = default;
    };
    struct IdentityHash {
        size_t operator()(const Identity& id) const;
    };
    struct Settling {
        uint64_t size;
        int64_t mtimeNs;
        int64_t sinceMs;
    };

    InotifyWatcher(std::string root, WatchOptions options, UniqueFd inotify, UniqueFd wake);

    void Run();
    bool Drain();  // false once the root is lost
    void Process(const inotify_event& ev);
    void ResolveNewFiles();
    void CheckGrace();
    void CheckSettling();
    void Forget(const std::string& rel);
    void Settle(const std::string& rel);
    void ReportReady(const std::vector<std::string>& ready);
    void Rescan();
    void Emit(uint32_t action, const std::string& rel);
    void Complete(const std::string& rel, uint32_t action);
    // Watches a folder and those below it; `report` marks the files found as
    // new, complete at once when the folder was moved in.
    void AddTree(const std::string& rel, bool report, bool movedIn = false);
    void RemoveTree(const std::string& rel, bool removeWatches);
    void RenameTree(const std::string& from, const std::string& to);
    void Notice(int err, const std::string& path);
    void MarkNew(const std::string& rel, bool movedIn = false);
    Writers HasWriters(const std::string& rel) const;
    std::string Abs(const std::string& rel) const { return root_ + rel; }
    void Publish();

    const std::string root_;  // ends in "/"
    uint64_t rootDev_ = 0, rootIno_ = 0;
    const WatchOptions options_;
    UniqueFd inotify_;
    UniqueFd wake_;
    std::thread thread_;

    // Watcher thread only.
    std::unordered_map<int, std::string> wdToDir_;
    std::unordered_map<std::string, int> dirToWd_;
    std::unordered_map<std::string, FileState> files_;
    ArrivalOrder unresolved_;
    std::unordered_map<std::string, Settling> settling_;
    // Looked at again shortly: the lease said "no writer" for a file whose
    // creator may not hold it yet, or "a writer" just as its writer closed it.
    std::unordered_map<std::string, int64_t> grace_;
    std::unordered_set<std::string> movedIn_;  // complete on arrival: a rename opens nothing
    std::unordered_map<uint32_t, std::pair<std::string, bool>> movedFrom_;  // cookie -> (rel, isDir)
    std::unordered_set<Identity, IdentityHash> reported_;
    std::unordered_set<int> noticed_;
    ChangeBatcher batcher_;
    bool overflow_ = false;
    bool lost_ = false;
    std::vector<char> readBuf_;

    // Shared with waiters.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ChangeBuffer> queue_;
    bool closed_ = false;
    bool finished_ = false;
    size_t watchCount_ = 0;
};

}  // namespace bf
