/*
 * Polls a reported path every 100 ms, for at most 300 seconds, until it is a regular .zip file
 * that is no longer being written. That is judged by a read lease or, where no lease can be taken,
 * by two equal stat looks. The handler then checks the first bytes for a signature and picks the
 * target folder. Extraction runs through one shared cUnzip, under a mutex, on the descriptor
 * opened during the wait. Cancel sets a flag that each round checks and that the extractor is
 * given, and it wakes any pause at once.
 */
#include "ArchiveHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "Shared.h"
#include "UniqueFd.h"
#include "cUnzip.h"

namespace bf {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadyLimit = std::chrono::seconds(300);
constexpr auto kPause = std::chrono::milliseconds(100);
constexpr const char* kEmptyFile = "File Size =0";
constexpr const char* kStopped = "stopped before extraction finished";

bool IsBlank(const std::string& text)
{
    // An empty string also counts as blank.
    return text.find_first_not_of(' ') == std::string::npos;
}

// ASCII only: the tests compare with "ZIP", "PK" and "RAR".
bool SameLetters(const char* bytes, const char* upper, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char c = bytes[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i])
            return false;
    }
    return true;
}

bool NameIsZip(const std::string& path)
{
    // Only the last three letters are compared, in any case, so "a.ZIP" and "azip" both match.
    return path.size() >= 3 && SameLetters(path.data() + path.size() - 3, "ZIP", 3);
}

bool HasArchiveSignature(const char* head, size_t n)
{
    // Fewer bytes than a signature needs fail the test.
    return (n >= 2 && SameLetters(head, "PK", 2)) || (n >= 3 && SameLetters(head, "RAR", 3));
}

std::string ErrnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

enum class Readiness { Ready, Busy, Unknown };

// A read lease is granted only while no process (this one included) has the
// file open for writing: exactly "its writer is done".
Readiness LeaseTest(int fd)
{
    // A writer that opens the file while the lease is held makes the kernel
    // signal the holder; SIGIO would end the process, SIGURG is ignored.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return Readiness::Unknown;
    // A granted lease proves that no writer is left; it is released at once because only the test
    // is needed.
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return Readiness::Ready;
    }
    // EAGAIN means the file is open for writing. Other errors, such as a different owner or an
    // unsupported file system, lead to the stat comparison.
    return errno == EAGAIN ? Readiness::Busy : Readiness::Unknown;
}

// Where no lease can be taken (another owner, a network file system), a file
// counts as complete once two looks a pause apart see the same file.
struct Look {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    bool operator==(const Look& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

}  // namespace

ArchiveHandler::ArchiveHandler(PendingList& pending, PublishedPaths* published)
    : pending_(pending), published_(published)
{
}

ArchiveHandler::~ArchiveHandler() = default;

void ArchiveHandler::Cancel()
{
    {
        std::lock_guard lock(wakeMutex_);
        // The flag is stored under the pause's mutex, so a thread between checking the predicate
        // and waiting cannot miss the notify.
        cancel_.store(true);
    }
    wake_.notify_all();
}

// False when Cancel ended the pause.
bool ArchiveHandler::Pause()
{
    std::unique_lock lock(wakeMutex_);
    // wait_for with a predicate returns true once cancel_ is set, which makes Pause return false.
    return !wake_.wait_for(lock, kPause, [this] { return cancel_.load(); });
}

std::string ArchiveHandler::HandleArchive(const std::string& path, const std::string& destination, bool overwrite)
{
    const std::string failed = path + kCannotUnzipSuffix;
    bool reachedExtraction = false;
    try {
        // The deadline is set once, so the whole wait is bounded, and running out gives empty text
        // rather than a failure line.
        const auto deadline = Clock::now() + kReadyLimit;
        UniqueFd fd;
        std::optional<Look> lastLook;
        char head[3] = {};
        size_t headLength = 0;
        for (;;) {
            if (Clock::now() > deadline)
                return {};
            if (IsBlank(path) || !FileExists(path))
                return {};
            struct stat st {};
            // A file that cannot be stat'ed or is empty goes on the pending list. Only a zip name
            // gets a failure line; for example, an empty "a.zip" gives "a.zip : Cannot Unzip,
            // Error:File Size =0".
            if (::stat(path.c_str(), &st) != 0 || st.st_size < 1) {
                pending_.AddPendingArchive(path);
                return NameIsZip(path) ? failed + kEmptyFile : std::string();
            }
            if (!NameIsZip(path))
                return {};
            if (cancel_.load())
                return failed + kStopped;

            // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
            fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            // Open errors other than ENOENT, EACCES and EPERM fall through to a pause and another
            // try.
            if (!fd) {
                const int error = errno;
                if (error == ENOENT)
                    return {};
                if (error == EACCES || error == EPERM)
                    return failed + "cannot read the file (" + ErrnoText(error) + ")";
            } else if (::fstat(fd.get(), &st) == 0) {
                if (!S_ISREG(st.st_mode))
                    return {};
                Readiness readiness = LeaseTest(fd.get());
                if (readiness == Readiness::Unknown) {
                    const Look look {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
                    const bool stable = lastLook && *lastLook == look;
                    // The first fallback round only records a look. After that, an equal look
                    // counts as Ready and a different one as Busy. For example, size 10 then 20 is
                    // Busy, and 20 then 20 with the same mtime is Ready.
                    readiness = stable ? Readiness::Ready : lastLook ? Readiness::Busy : Readiness::Unknown;
                    lastLook = look;
                }
                if (readiness == Readiness::Ready) {
                    ssize_t n;
                    do {
                        // Reads up to three bytes at offset 0 and retries when a signal interrupts
                        // the read.
                        n = ::pread(fd.get(), head, sizeof head, 0);
                    } while (n < 0 && errno == EINTR);
                    if (n >= 0) {
                        headLength = static_cast<size_t>(n);
                        // Breaking here skips the reset below, so the descriptor stays open for
                        // extraction.
                        break;
                    }
                } else if (readiness == Readiness::Busy && onWaiting) {
                    onWaiting(path);
                }
            }
            // The file is reopened on each round, so a file put in its place is looked at afresh.
            fd.reset();
            if (!Pause())
                return failed + kStopped;
        }

        if (!HasArchiveSignature(head, headLength))
            return {};
        // Clearing O_NONBLOCK lets the extractor's reads block as usual.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

        std::string target = destination;
        if (IsBlank(destination)) {
            // Example: with NewSubfolder, "/in/a.zip" gives "/in/a"; with SameFolder, it gives
            // "/in".
            if (Option() == ExtractOption::NewSubfolder) {
                const size_t dot = path.rfind('.');
                // A name such as "/in/azip" has no dot, so it gives empty text.
                if (dot == std::string::npos)
                    return {};
                target = path.substr(0, dot);
            } else {
                const size_t slash = path.rfind('/');
                if (slash == std::string::npos)
                    return {};
                target = path.substr(0, slash);
            }
        }
        if (IsBlank(target))
            return {};

        // From here on, an exception becomes a failure line instead of empty text.
        reachedExtraction = true;
        bool unzipFailed = false;
        std::string reason;
        {
            std::lock_guard lock(unzipMutex_);
            if (!unzip_)
                unzip_ = std::make_unique<cUnzip>();
            cUnzip& unzip = *unzip_;
            unzip.ZipFile(path);
            unzip.OverwriteExisting(overwrite);
            unzip.UnzipFolder(target);
            unzip.SetCancelFlag(&cancel_);
            unzip.SetPublishedPaths(published_);
            unzip.ByteProgress = nullptr;
            if (onProgress)
                unzip.ByteProgress = [this, &path](uint64_t done, uint64_t total) { onProgress(path, done, total); };
            unzip.SetArchiveFd(fd.get());
            // A true result from Unzip is taken as failure.
            unzipFailed = unzip.Unzip();
            // The descriptor is detached from the extractor before it is closed below.
            unzip.SetArchiveFd(-1);
            unzip.ByteProgress = nullptr;
            reason = unzip.LastError();
        }
        fd.reset();
        // The path leaves the pending list whether extraction succeeded or failed.
        pending_.RemovePendingArchive(path);
        RefreshShellViews(path);
        if (unzipFailed)
            return failed + (cancel_.load() ? kStopped : !reason.empty() ? reason : "extraction failed");
        return path + kUnzippedSuffix;
    } catch (const std::exception& e) {
        return reachedExtraction ? failed + e.what() : std::string();
    }
}

// Linux file managers re-read a folder on their own inotify events, so there
// is nothing to ask of them; a desktop that needs a nudge would get it here.
void RefreshShellViews(const std::string& /*path*/)
{
}

}  // namespace bf
