// Waiting for changes in a folder (and its sub-folders). The rest of the
// program sees only this interface; InotifyWatcher is the Linux backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ChangeRecord.h"

namespace bf {

class PublishedPaths;

class DirectoryWatcher {
public:
    virtual ~DirectoryWatcher() = default;
    // Blocks until at least one change has been recorded, then copies one
    // batch of records into `buffer` (at least kChangeBufferSize bytes, zero
    // padded) and returns the number of bytes delivered. Changes made between
    // two waits are kept for the next one. Returns 0 once the watcher has been
    // closed, or lost its folder and delivered everything it had.
    virtual size_t WaitForFolderChange(ChangeBuffer& buffer) = 0;
    // Stops watching and wakes a blocked wait. Safe from any thread.
    virtual void CloseMonitoredFolder() = 0;
};

struct WatchOptions {
    bool includeSubfolders = true;
    // Paths the program publishes itself; their arrival is not reported.
    PublishedPaths* published = nullptr;
    // Something the user should know (a folder that cannot be watched, an
    // overflow that was recovered). Called on the watcher's thread.
    std::function<void(const std::string&)> notice;
    // The watched folder itself was removed or renamed. Called once.
    std::function<void(const std::string&)> lost;
    // How long a file must keep its size and time before it counts as
    // complete where the file system cannot tell whether a writer holds it.
    int quietMs = 1000;
    // Stands in for inotify_add_watch, so tests can reach the watch limit.
    int (*addWatch)(int fd, const char* path, uint32_t mask) = nullptr;
};

}  // namespace bf
