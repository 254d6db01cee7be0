// Decides what happens to a reported file: waits until it can be read,
// recognises a zip archive by name and signature, picks the target folder
// from the extraction option, extracts it and returns the line to report.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace bf {

class cUnzip;
class PublishedPaths;

// The handler's view of the pending list, which the dispatcher owns.
class PendingList {
public:
    virtual ~PendingList() = default;
    virtual void AddPendingArchive(const std::string& path) = 0;
    virtual void RemovePendingArchive(const std::string& path) = 0;
};

enum class ExtractOption { NewSubfolder = 1, SameFolder = 2 };

inline constexpr const char* kUnzippedSuffix = " : Unzipped";
inline constexpr const char* kCannotUnzipSuffix = " : Cannot Unzip, Error:";

class ArchiveHandler {
public:
    ArchiveHandler(PendingList& pending, PublishedPaths* published);
    ~ArchiveHandler();
    ArchiveHandler(const ArchiveHandler&) = delete;
    ArchiveHandler& operator=(const ArchiveHandler&) = delete;

    // Returns path + " : Unzipped", path + " : Cannot Unzip, Error:<reason>",
    // or empty text (not an archive, gone, not readable in time). Runs on a
    // worker thread, never the window's: it may wait up to 300 seconds for a
    // writer to finish. Extractions on one handler take turns.
    std::string HandleArchive(const std::string& path, const std::string& destination, bool overwrite);

    // Read at every call; may be set from any thread.
    void SetOption(ExtractOption option) { option_.store(option); }
    ExtractOption Option() const { return option_.load(); }

    // Stops a wait or an extraction in progress, from any thread. The
    // interrupted call returns a failure line; ResetCancel re-arms.
    void Cancel();
    void ResetCancel() { cancel_.store(false); }

    // Called on the handling thread while an archive is extracted.
    std::function<void(const std::string& archive, uint64_t done, uint64_t total)> onProgress;
    // Called on the handling thread each time the archive is found still open
    // for writing (or, where that cannot be known, still changing).
    std::function<void(const std::string& archive)> onWaiting;

private:
    bool Pause();

    PendingList& pending_;
    PublishedPaths* published_;
    std::atomic<ExtractOption> option_ {ExtractOption::NewSubfolder};
    std::atomic<bool> cancel_ {false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;  // Cancel ends a pause at once
    std::mutex unzipMutex_;         // one extraction at a time on the shared component
    std::unique_ptr<cUnzip> unzip_;  // created on first use
};

// Asks open views of the archive's folder to re-read it. Linux file managers
// follow inotify themselves, so this has nothing to do here.
void RefreshShellViews(const std::string& path);

}  // namespace bf
