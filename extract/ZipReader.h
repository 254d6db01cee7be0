// The zip reader behind the unzip component: lists or extracts one archive
// with libzip, safely (names kept inside the target, nothing written through
// links, staging then publish by rename, space checked first, inconsistent
// archives refused). It knows nothing of the component's records; the
// component adapts its callbacks to ReaderCallbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace bf {

class PublishedPaths;

// Every way a reader run can end. Values follow the classic unzip status codes
// so callers that only look at "0 or not" keep working.
enum class UnzipStatus : int {
    Ok = 0,
    Warning = 1,        // some entries skipped (e.g. kept existing files is NOT a warning)
    Damaged = 3,        // damaged, truncated or inconsistent archive
    NoMemory = 4,
    NotZip = 9,         // not a zip archive at all (RAR, tar, text...)
    BadParameter = 10,  // empty archive path, bad options
    NotFound = 11,      // archive missing, or no entry matched the include list
    DiskError = 50,     // no space, not writable, name too long, write error
    Cancelled = 80,
    Unsupported = 81,   // compression method or encryption the reader cannot read
    BadPassword = 82,   // encrypted entry and no (or a wrong) password
};

// One entry as listed.
struct ReaderEntry {
    std::string name;          // as stored, UTF-8 (libzip converts CP437)
    uint64_t size = 0;         // uncompressed
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    uint16_t method = 0;       // ZIP_CM_*
    std::string methodName;    // "Stored", "Deflate", "BZip2", ...
    bool encrypted = false;
    std::time_t mtime = 0;     // local time of last change
};

// How the reader talks back. Every hook is called on the thread that called
// RunZipReader, one at a time, in entry order.
class ReaderCallbacks {
public:
    virtual ~ReaderCallbacks() = default;
    // A message of the reader (progress texts, warnings).
    virtual void Message(const std::string& /*text*/) {}
    // A file exists already (in the destination, or as an earlier entry of
    // the same name) and overwrite is off; name is its full path. 100 keeps
    // it, 102 replaces it, 103 replaces it and every later one, 104 keeps it
    // and every later one.
    virtual int Replace(const std::string& /*name*/) { return 100; }
    // An encrypted entry needs a password. False refuses.
    virtual bool Password(const std::string& /*entry*/, std::string& /*password*/) { return false; }
    // Listing mode: one call per entry.
    virtual void Listed(const ReaderEntry& /*entry*/) {}
    // Before each selected entry is processed (all of them before any data
    // is written); true stops the run and nothing is published.
    virtual bool Service(const std::string& /*entry*/, uint64_t /*size*/) { return false; }
    // Bytes written so far out of the total to write (for progress displays).
    virtual void Progress(uint64_t /*done*/, uint64_t /*total*/) {}
};

struct ReaderOptions {
    std::string archive;                 // path of the zip file
    int archiveFd = -1;                  // when >= 0, read this open file instead of opening the path
    std::string destination;             // extraction folder; created (with its parents) when missing; not a symlink
    bool list = false;                   // list instead of extracting
    bool useFolderNames = false;         // keep stored folders; false puts every file in the destination
    bool overwrite = false;              // replace existing files without asking
    std::vector<std::string> include;    // entry names ("folder/name") to extract; empty means all
    std::vector<std::string> exclude;
    const std::atomic<bool>* cancel = nullptr;  // set from another thread to stop promptly
    PublishedPaths* published = nullptr;        // told of every path about to be published
    unsigned threads = 0;                // worker threads for one archive; 0 = one per core
};

struct ReaderResult {
    UnzipStatus status = UnzipStatus::Ok;
    std::string reason;  // short, for the user: "unsupported compression method (xz) in 'a.txt'"
    bool ok() const { return status == UnzipStatus::Ok; }
};

ReaderResult RunZipReader(const ReaderOptions& options, ReaderCallbacks& callbacks);

// Name and version of the reader, for GetVersion.
struct ReaderVersion {
    int major = 0, minor = 0, revision = 0;
    std::string extra;  // e.g. "libzip"
};
ReaderVersion ZipReaderVersion();

// Removes staging folders left by a run that was killed: those in `folder`
// and its immediate sub-folders (an extraction into an existing folder stages
// inside it), or in the whole tree when recursive. Safe to call while other
// runs are staging: live staging folders are locked and kept.
void RemoveStaleStaging(const std::string& folder, bool recursive);

// Staging folders start with this prefix; the watcher never reports them. A
// new extraction folder is built as one beside it and renamed into place in
// one step; an existing one gets one inside it, and each file is renamed
// from there.
inline constexpr const char* kStagingPrefix = ".brackenfold-staging-";

}  // namespace bf
