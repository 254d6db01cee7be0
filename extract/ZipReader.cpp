/*
 * Lists or extracts a zip archive with libzip, building the output in a locked staging folder and
 * moving it into place only after every file has been written. RunZipReader opens the archive
 * through a pread-based source and then either reports each entry or runs an Extraction. Run goes
 * through fixed steps: read entry facts, refuse overlapping entries, select entries, check
 * methods, open the destination, plan output paths with their replace and password decisions,
 * check free space, build the staging tree, write the files on worker threads and publish. Workers
 * share a WorkState, and only the calling thread runs callbacks. Failures come back as a
 * ReaderResult holding a status and a quoted, bounded reason.
 */
#include "ZipReader.h"

#include "EntryNames.h"
#include "EntryStream.h"
#include "FastInflate.h"
#include "FdSource.h"
#include "PublishedPaths.h"
#include "Staging.h"
#include "ZipHandles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace bf {

namespace {

constexpr size_t kBufferSize = 512 * 1024;
constexpr uint64_t kProgressStep = 1 << 20;
// Below this a file is written in one or two calls; reserving space first
// would only add a system call.
constexpr uint64_t kPreallocateFrom = 1 << 20;
// The fixed part of a local file header, before the name and extra field. CheckNoOverlap counts it
// once per entry.
constexpr uint64_t kLocalHeaderSize = 30;
constexpr unsigned kMaxThreads = 16;
constexpr unsigned kEntriesPerNotice = 32;
// Consecutive files are grouped into batches of about this much compressed data. An entry larger
// than this on its own forms a batch by itself.
constexpr uint64_t kBatchBytes = 4 << 20;
// A deflated entry with at least this much compressed data left is worth
// sharing with an idle worker.
constexpr uint64_t kSplitFrom = 8 << 20;

ReaderResult Failure(UnzipStatus status, std::string reason)
{
    return {status, std::move(reason)};
}

std::string ErrnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Entry names can be long and hostile, and reasons end up in log lines: a
// reason shows a bounded, quoted form without control characters.
std::string Quoted(const std::string& name)
{
    constexpr size_t kShown = 80;
    size_t length = name.size();
    if (length > kShown) {
        length = kShown;
        // The cut moves back while the byte at the cut is a UTF-8 continuation byte. Example: a
        // 3-byte character at bytes 79 to 81 has continuation bytes at 80 and 81; name[80] is one,
        // so length drops to 79 and the whole character is left out.
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
            --length;  // not inside a UTF-8 sequence
    }
    std::string text = "'" + name.substr(0, length);
    for (char& c : text) {
        // Bytes at or above 0x80 are kept, so UTF-8 text shows unchanged. Only ASCII control codes
        // and DEL become '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    // The ellipsis marks a name that was cut. A name of 80 bytes or fewer is shown whole.
    return text + (length < name.size() ? "...'" : "'");
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    // The test a > UINT64_MAX - b detects overflow without causing it. The sum then sticks at
    // UINT64_MAX, so later comparisons still see it as too large.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string SizeText(uint64_t bytes)
{
    static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // Units step by 1000, not 1024. Example: 1536000 bytes becomes 1536 KB and then 1.536 MB,
    // printed as '1.5 MB'; 25000000 bytes prints as '25 MB'. EB is the last unit, where even
    // UINT64_MAX comes to about 18.4.
    while (value >= 1000 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    // Values below 1000 are printed from the integer, exactly and without a decimal point.
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

std::string MethodName(int32_t method)
{
    switch (method) {
    case ZIP_CM_STORE: return "Stored";
    case ZIP_CM_SHRINK: return "Shrink";
    case ZIP_CM_REDUCE_1:
    case ZIP_CM_REDUCE_2:
    case ZIP_CM_REDUCE_3:
    case ZIP_CM_REDUCE_4: return "Reduce";
    case ZIP_CM_IMPLODE: return "Implode";
    case ZIP_CM_DEFLATE: return "Deflate";
    case ZIP_CM_DEFLATE64: return "Deflate64";
    case ZIP_CM_PKWARE_IMPLODE: return "PKWARE Implode";
    case ZIP_CM_BZIP2: return "BZip2";
    case ZIP_CM_LZMA: return "LZMA";
    case ZIP_CM_TERSE: return "TERSE";
    case ZIP_CM_LZ77: return "LZ77";
    case ZIP_CM_LZMA2: return "LZMA2";
    case 20:
    case 93: return "zstd";
    case ZIP_CM_XZ: return "xz";
    case ZIP_CM_JPEG: return "JPEG";
    case ZIP_CM_WAVPACK: return "WavPack";
    case ZIP_CM_PPMD: return "PPMd";
    case 99: return "AES";
    default: return "method " + std::to_string(method);
    }
}

const char* EncryptionName(uint16_t method)
{
    switch (method) {
    case ZIP_EM_TRAD_PKWARE: return "ZipCrypto";
    case ZIP_EM_AES_128: return "AES-128";
    case ZIP_EM_AES_192: return "AES-192";
    case ZIP_EM_AES_256: return "AES-256";
    case ZIP_EM_UNKNOWN: return "PKWARE strong encryption";
    default: return "strong encryption";
    }
}

std::string LibzipText(zip_error_t* error)
{
    // The text is copied into a string here, before the zip_error_t can be finished.
    return zip_error_strerror(error);
}

// ---------------------------------------------------------------------------
// Opening the archive

struct Archive {
    UniqueFd ownFd;  // set when the reader opened the file itself
    // fd is the descriptor every handle reads: either the caller's archiveFd or ownFd, which
    // closes it when the Archive is destroyed.
    int fd = -1;
    // The file size from fstat. ExplainNotZip and CheckNoOverlap measure against it.
    uint64_t length = 0;
    ZipPtr za;
};

uint32_t Le32(const unsigned char* p)
{
    // Zip records store their numbers little-endian.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string ReadAt(int fd, uint64_t offset, size_t length)
{
    std::string data(length, '\0');
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, data.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        // Both a read error and end of file end the loop. The string is cut to the bytes actually
        // read, so callers look at its size rather than at an error.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

// libzip says only "not a zip archive"; the first and last bytes tell the
// user what the file really is.
ReaderResult ExplainNotZip(int fd, uint64_t length)
{
    const std::string head = ReadAt(fd, 0, 512);
    struct Signature {
        size_t offset;
        std::string_view bytes;
        const char* what;
    };
    static const Signature kSignatures[] = {
        {0, std::string_view("Rar!\x1a\x07", 6), "RAR archive"},
        {0, std::string_view("7z\xbc\xaf\x27\x1c", 6), "7z archive"},
        {0, std::string_view("\x1f\x8b", 2), "gzip file"},
        {0, std::string_view("\xfd" "7zXZ\0", 6), "xz file"},
        {0, std::string_view("BZh", 3), "bzip2 file"},
        {257, std::string_view("ustar", 5), "tar archive"},
    };
    for (const Signature& s : kSignatures) {
        // Signatures that lie past the end of head cannot match, so a 100-byte file is never taken
        // for the one checked at offset 257.
        if (head.size() >= s.offset + s.bytes.size() && head.compare(s.offset, s.bytes.size(), s.bytes) == 0)
            return Failure(UnzipStatus::NotZip, std::string("not a zip archive (") + s.what + ")");
    }

    // The end record sits in the last 64 KiB + 22 bytes.
    const uint64_t tailStart = length > 65557 ? length - 65557 : 0;
    // A file of up to 65557 bytes is read whole, from offset 0.
    const std::string tail = ReadAt(fd, tailStart, static_cast<size_t>(length - tailStart));
    // rfind starts no later than 22 bytes before the end, so any match has the whole 22-byte
    // record inside tail and the reads at +12 and +16 stay within it. The last match in the file
    // is the one used.
    const size_t eocd = tail.size() >= 22 ? tail.rfind(std::string_view("PK\x05\x06", 4), tail.size() - 22) : std::string::npos;
    if (eocd != std::string::npos) {
        const auto* record = reinterpret_cast<const unsigned char*>(tail.data() + eocd);
        const uint64_t directorySize = Le32(record + 12);
        const uint64_t directoryOffset = Le32(record + 16);
        const uint64_t eocdAt = tailStart + eocd;
        // The recorded directory is checked only when it fits before the end record; it is
        // expected to end exactly where the end record starts.
        if (directoryOffset != 0xFFFFFFFFu && directorySize <= eocdAt) {
            const uint64_t directoryAt = eocdAt - directorySize;
            // Example: recorded offset 1000, size 200, end record at 5200. The directory is looked
            // for at 5000, and if it is found there, 4000 bytes of other data come before the
            // archive.
            if (directoryAt > directoryOffset && ReadAt(fd, directoryAt, 4) == std::string_view("PK\x01\x02", 4))
                return Failure(UnzipStatus::Unsupported,
                               "the zip archive starts after " + std::to_string(directoryAt - directoryOffset)
                                   + " bytes of other data (self-extractor or prefixed archive), which libzip cannot read");
        }
        // Any other case where an end record is present is reported as damage.
        return Failure(UnzipStatus::Damaged, "damaged archive (the central directory is not where the end record says)");
    }
    // No end record, but a local header at the start: a zip that was cut short.
    if (head.starts_with(std::string_view("PK\x03\x04", 4)))
        return Failure(UnzipStatus::Damaged, "truncated or damaged archive (no end of central directory)");
    return Failure(UnzipStatus::NotZip, "not a zip archive");
}

ReaderResult OpenArchive(const ReaderOptions& options, Archive& archive)
{
    // A descriptor from the caller is used as it is and never closed here. Otherwise the path is
    // opened and kept in ownFd for as long as the Archive lives.
    if (options.archiveFd >= 0) {
        archive.fd = options.archiveFd;
    } else {
        if (options.archive.empty())
            return Failure(UnzipStatus::BadParameter, "no archive given");
        archive.ownFd.reset(::open(options.archive.c_str(), O_RDONLY | O_CLOEXEC));
        if (!archive.ownFd) {
            const int error = errno;
            return Failure(error == ENOENT ? UnzipStatus::NotFound : UnzipStatus::DiskError,
                           "cannot open " + Quoted(options.archive) + ": " + ErrnoText(error));
        }
        archive.fd = archive.ownFd.get();
    }
    struct stat st {};
    if (::fstat(archive.fd, &st) != 0)
        return Failure(UnzipStatus::DiskError, "cannot read the archive: " + ErrnoText(errno));
    archive.length = static_cast<uint64_t>(st.st_size);

    zip_error_t error;
    zip_error_init(&error);
    archive.za = OpenZipOnFd(archive.fd, error);
    if (archive.za)
        return {};
    ReaderResult result;
    // libzip's error code picks the status. Only NOZIP leads to a closer look at the file's bytes,
    // and any code not listed counts as damage.
    switch (zip_error_code_zip(&error)) {
    case ZIP_ER_NOZIP:
        result = ExplainNotZip(archive.fd, archive.length);
        break;
    case ZIP_ER_MULTIDISK:
        result = Failure(UnzipStatus::Unsupported, "split (multi-disk) archive or encrypted central directory, which libzip cannot read");
        break;
    case ZIP_ER_MEMORY:
        result = Failure(UnzipStatus::NoMemory, "out of memory opening the archive");
        break;
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_OPEN:
        result = Failure(UnzipStatus::DiskError, "cannot read the archive: " + LibzipText(&error));
        break;
    default:
        result = Failure(UnzipStatus::Damaged, "damaged archive (" + LibzipText(&error) + ")");
        break;
    }
    zip_error_fini(&error);
    return result;
}

// ---------------------------------------------------------------------------
// What the archive says about its entries

struct EntryFacts {
    zip_uint64_t index = 0;
    std::string name;  // as stored, UTF-8
    // The name's length in stored bytes, which may differ from name after libzip converts it to
    // UTF-8. CheckNoOverlap needs the stored length.
    uint64_t rawNameLength = 0;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t encryption = 0;
    std::time_t mtime = 0;
    // Set only for entries made on a Unix system. mode then holds the upper 16 bits of the
    // external attributes, in st_mode layout with type and permission bits.
    bool unixMode = false;
    uint32_t mode = 0;

    bool encrypted() const { return encryption != ZIP_EM_NONE; }
    bool folderByMode() const { return unixMode && S_ISDIR(mode); }
};

ReaderResult ReadFacts(zip_t* za, std::vector<EntryFacts>& facts)
{
    const zip_int64_t count = zip_get_num_entries(za, 0);
    // A negative count from libzip reserves nothing, and the loop below then runs zero times.
    facts.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(za, index, 0, &st) != 0)
            return Failure(UnzipStatus::Damaged, "damaged archive (" + LibzipText(zip_get_error(za)) + ")");
        EntryFacts f;
        f.index = index;
        f.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
        const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
        // Without a raw name, the length of the converted name stands in.
        f.rawNameLength = raw ? std::strlen(raw) : f.name.size();
        f.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        f.compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        f.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
        f.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0;
        f.encryption = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) ? st.encryption_method : 0;
        f.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
            f.unixMode = true;
            f.mode = attributes >> 16;
        }
        facts.push_back(std::move(f));
    }
    return {};
}

// Entries that share compressed bytes (the overlapping-entries bomb) are the
// only way the entries can need more bytes than the archive holds: each needs
// at least its local header, its name and its compressed data.
ReaderResult CheckNoOverlap(const std::vector<EntryFacts>& facts, uint64_t archiveLength)
{
    uint64_t needed = 0;
    // Example: two entries of 1048576 compressed bytes with 10-byte names need 2 × (1048576 + 40)
    // = 2097232 bytes, so an archive of 1.2 MB must be sharing their data. Saturating sums keep a
    // huge claimed size from wrapping round to a small total.
    for (const EntryFacts& f : facts)
        needed = SaturatingAdd(needed, SaturatingAdd(f.compressedSize, kLocalHeaderSize + f.rawNameLength));
    if (needed > archiveLength)
        return Failure(UnzipStatus::Damaged, "overlapping entries (zip bomb): the entries claim "
                                                 + SizeText(needed) + " in an archive of " + SizeText(archiveLength));
    return {};
}

ReaderEntry ToReaderEntry(const EntryFacts& f)
{
    ReaderEntry e;
    e.name = f.name;
    e.size = f.size;
    e.compressedSize = f.compressedSize;
    e.crc = f.crc;
    e.method = f.method;
    e.methodName = MethodName(f.method);
    e.encrypted = f.encrypted();
    e.mtime = f.mtime;
    return e;
}

// ---------------------------------------------------------------------------
// Extraction

// One entry as it will be written.
struct Planned {
    // Points into facts_, which is filled once before planning and never resized afterwards, so
    // the pointer stays valid.
    const EntryFacts* facts = nullptr;
    std::vector<std::string> parts;  // output path below the destination
    std::string path;                // parts joined with "/"
    bool folder = false;
    bool dropped = false;  // a later entry of the same name replaces it
    bool replace = false;  // publish over an existing file
    int password = -1;     // index into the passwords that worked
    // Permission bits for the staged file or folder; 0644 when the archive carries no Unix mode.
    mode_t mode = 0644;
};

// Missing means nothing is at the path; Folder and Other mean a folder or something else is there;
// Blocked means a part on the way is not a folder, or stat failed with an error other than ENOENT.
enum class DestState { Missing, Folder, Other, Blocked };

// A large deflated entry being decoded, which a worker that has run out of
// entries may help with.
struct SharedEntry {
    const Planned* planned = nullptr;
    InflateSplit split;
    bool offered = false;  // a worker took its one chance to help
    UniqueFd helperOut;    // the helper's part, until the owner splices it in
};

// What the workers of one extraction share with the calling thread. Workers
// wake the calling thread only now and then (every 1/128 of the bytes but at
// least a MiB, every few entries, and when they end), so many small files and
// fast writing cost few wake-ups.
struct WorkState {
    // done gets one flag per planned entry, all starting false. progressStep is 1/128 of the total
    // but never below 1 MiB, so a 4 GiB extraction reports about every 32 MiB and an empty total
    // still gives a non-zero step.
    WorkState(size_t entries, uint64_t total, unsigned workers)
        : done(new std::atomic<bool>[entries]{}),
          progressStep(std::max<uint64_t>(kProgressStep, total / 128)),
          taking(workers) {}

    std::mutex mutex;
    std::condition_variable wake;
    bool news = false;
    unsigned finished = 0;  // workers that have ended
    // Index into plan_ of the failure being kept; SIZE_MAX while nothing has failed.
    size_t failedAt = SIZE_MAX;
    ReaderResult failure;
    std::unique_ptr<std::atomic<bool>[]> done;  // per planned entry
    // Hands out batch slots: each fetch_add claims the next one.
    std::atomic<size_t> next{0};
    // Set once any worker fails, so the others end at their next check.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    const uint64_t progressStep;  // the caller hears of progress about this often
    // Entries open to help, and the workers still taking entries of their
    // own (whose next one may be open to help), under sharedMutex.
    std::mutex sharedMutex;
    std::condition_variable sharedChanged;
    std::vector<SharedEntry*> shared;
    unsigned taking;

    void StopTaking()
    {
        std::lock_guard lock(sharedMutex);
        // taking counts the workers that may still start a large entry of their own. HelpAnother
        // waits for a shareable entry only while it is above zero.
        --taking;
        sharedChanged.notify_all();
    }

    void Notify()
    {
        std::lock_guard lock(mutex);
        news = true;
        wake.notify_one();
    }
    void AddBytes(uint64_t n)
    {
        const uint64_t before = bytes.fetch_add(n, std::memory_order_relaxed);
        // Notifies only when the running total crosses a multiple of progressStep. Example with a
        // 1048576-byte step: going from 1000000 to 1100000 bytes crosses the step and notifies,
        // while a further 100000 does not.
        if (before / progressStep != (before + n) / progressStep)
            Notify();
    }
};

class Extraction {
public:
    Extraction(const ReaderOptions& options, ReaderCallbacks& callbacks, Archive& archive)
        : o_(options), cb_(callbacks), ar_(archive) {}

    ReaderResult Run();

private:
    // The cancel flag is optional; without one the run cannot be cancelled.
    bool Cancelled() const { return o_.cancel && o_.cancel->load(std::memory_order_relaxed); }
    // An empty path stands for the destination itself.
    std::string FullPath(const std::string& path) const { return path.empty() ? destPath_ : destPath_ + "/" + path; }
    ReaderResult DiskFailure(int error, const Planned& p, const char* doing) const;
    ReaderResult ZipFailure(zip_error_t* error, const Planned& p) const;

    ReaderResult Select(std::vector<const EntryFacts*>& selected);
    ReaderResult OpenDestination();
    ReaderResult CheckSupported(const std::vector<const EntryFacts*>& selected) const;
    ReaderResult Plan(const std::vector<const EntryFacts*>& selected);
    ReaderResult PlanEntry(const EntryFacts& f);
    DestState Existing(const std::vector<std::string>& parts, size_t count, std::string* blocker);
    bool ShouldReplace(const std::string& path);
    ReaderResult FindPassword(Planned& p);
    ReaderResult CheckSpace() const;
    ReaderResult CreateStaging();
    ReaderResult CreateFolders();
    ReaderResult WriteFiles();
    struct Batch {
        size_t begin, end;  // a run of consecutive files
        uint64_t weight;    // their compressed bytes
    };
    void Work(WorkState& state, const std::vector<size_t>& files, const std::vector<Batch>& batches, bool ownHandle) const;
    void EndWork(WorkState& state, ReaderResult r, size_t index) const;
    // What one worker thread owns: its archive handle, decoder and buffer.
    struct Worker {
        zip_t* za = nullptr;
        FastInflate inflater;
        std::unique_ptr<char[]> buffer{new char[kBufferSize]};
    };
    ReaderResult WriteFile(Worker& worker, FolderWalker& staged, const Planned& p, WorkState& state) const;
    ReaderResult Decode(Worker& worker, int out, const Planned& p, WorkState& state) const;
    ReaderResult Inflate(Worker& worker, int out, const Planned& p, WorkState& state) const;
    bool HelpAnother(Worker& worker, WorkState& state) const;
    void HelpWith(SharedEntry& entry, Worker& worker, WorkState& state) const;
    ReaderResult Publish();
    ReaderResult PublishEach();

    const ReaderOptions& o_;
    ReaderCallbacks& cb_;
    Archive& ar_;

    std::vector<EntryFacts> facts_;
    std::vector<Planned> plan_;
    std::vector<std::string> passwords_;
    // Output paths planned so far: index into plan_, or kFolderOnly for a
    // folder that only holds other entries.
    std::unordered_map<std::string, size_t> planned_;
    // Remembers what the destination holds at each prefix, so each prefix is stat'ed at most once
    // during planning.
    std::unordered_map<std::string, DestState> existing_;
    // Set by the Replace callback's replies that apply to all files; after that, no more questions
    // are asked.
    enum class Sticky { None, ReplaceAll, KeepAll } sticky_ = Sticky::None;

    std::string destPath_;
    std::string parentPath_;
    std::string destName_;
    UniqueFd destFd_;
    // The longest file name allowed on the target file system. PlanEntry checks names against it
    // only while it is positive.
    long nameMax_ = NAME_MAX;
    std::optional<StagingFolder> staging_;
};

constexpr size_t kFolderOnly = static_cast<size_t>(-1);

ReaderResult Extraction::DiskFailure(int error, const Planned& p, const char* doing) const
{
    // ENAMETOOLONG quotes the entry's name from the archive, not the output path.
    if (error == ENAMETOOLONG)
        return Failure(UnzipStatus::DiskError, "name too long for the file system: " + Quoted(p.facts->name));
    return Failure(UnzipStatus::DiskError, std::string("cannot ") + doing + " " + Quoted(FullPath(p.path)) + ": " + ErrnoText(error));
}

ReaderResult Extraction::ZipFailure(zip_error_t* error, const Planned& p) const
{
    const std::string name = Quoted(p.facts->name);
    switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return Failure(UnzipStatus::BadPassword, "wrong password for " + name);
    // A CRC error is blamed on the password only for an encrypted entry. Otherwise it falls
    // through and is reported as damage.
    case ZIP_ER_CRC:
        if (p.facts->encrypted())
            return Failure(UnzipStatus::BadPassword, "wrong password or damaged data in " + name);
        break;
    case ZIP_ER_MEMORY:
        return Failure(UnzipStatus::NoMemory, "out of memory reading " + name);
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
        return Failure(UnzipStatus::Unsupported, LibzipText(error) + " in " + name);
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
        return Failure(UnzipStatus::DiskError, "cannot read " + name + " from the archive: " + LibzipText(error));
    default:
        break;
    }
    return Failure(UnzipStatus::Damaged, "damaged data in " + name + " (" + LibzipText(error) + ")");
}

ReaderResult Extraction::Run()
{
    if (auto r = ReadFacts(ar_.za.get(), facts_); !r.ok())
        return r;
    if (auto r = CheckNoOverlap(facts_, ar_.length); !r.ok())
        return r;
    std::vector<const EntryFacts*> selected;
    if (auto r = Select(selected); !r.ok())
        return r;
    if (auto r = CheckSupported(selected); !r.ok())
        return r;
    // The destination is opened before planning because PlanEntry compares each path with what is
    // already there and checks it against nameMax_.
    if (auto r = OpenDestination(); !r.ok())
        return r;
    if (auto r = Plan(selected); !r.ok())
        return r;
    // Free space is checked against the finished plan, before anything is written.
    if (auto r = CheckSpace(); !r.ok())
        return r;
    if (auto r = CreateStaging(); !r.ok())
        return r;
    if (auto r = CreateFolders(); !r.ok())
        return r;
    if (auto r = WriteFiles(); !r.ok())
        return r;
    // A cancel that arrives after the files are written still prevents publishing. The staging
    // folder is then removed when the Extraction is destroyed.
    if (Cancelled())
        return Failure(UnzipStatus::Cancelled, "cancelled");
    return Publish();
}

ReaderResult Extraction::Select(std::vector<const EntryFacts*>& selected)
{
    // Backslashes become slashes on both sides, so 'a\b' in an include list matches an entry
    // stored as 'a/b', and the reverse.
    auto normal = [](std::string name) {
        std::replace(name.begin(), name.end(), '\\', '/');
        return name;
    };
    std::unordered_map<std::string, bool> include;  // name -> matched
    for (const std::string& name : o_.include)
        include.emplace(normal(name), false);
    std::unordered_set<std::string> exclude;
    for (const std::string& name : o_.exclude)
        exclude.insert(normal(name));

    for (const EntryFacts& f : facts_) {
        const std::string name = normal(f.name);
        // With an include list, only listed names are taken. Exclusion applies after inclusion, so
        // a name in both lists counts as matched but is not extracted.
        if (!include.empty()) {
            auto it = include.find(name);
            if (it == include.end())
                continue;
            it->second = true;
        }
        if (!exclude.contains(name))
            selected.push_back(&f);
    }
    // Each include name must have matched an entry, even one that exclusion then dropped.
    for (const std::string& name : o_.include) {
        if (!include[normal(name)])
            return Failure(UnzipStatus::NotFound, "no entry " + Quoted(name) + " in the archive");
    }
    return {};
}

ReaderResult Extraction::CheckSupported(const std::vector<const EntryFacts*>& selected) const
{
    for (const EntryFacts* f : selected) {
        // Folders carry no data, so their compression method and encryption are not checked.
        if (f->folderByMode() || f->name.ends_with('/'))
            continue;
        if (f->encrypted() && !zip_encryption_method_supported(f->encryption, 0))
            return Failure(UnzipStatus::Unsupported,
                           std::string("unsupported encryption (") + EncryptionName(f->encryption) + ") in " + Quoted(f->name));
        // Unsupported entries are refused here, before the destination is touched.
        if (!zip_compression_method_supported(f->method, 0))
            return Failure(UnzipStatus::Unsupported,
                           "unsupported compression method (" + MethodName(f->method) + ") in " + Quoted(f->name));
    }
    return {};
}

ReaderResult Extraction::OpenDestination()
{
    destPath_ = o_.destination;
    // Trailing slashes are dropped but a lone '/' is kept, so 'out//' becomes 'out'.
    while (destPath_.size() > 1 && destPath_.back() == '/')
        destPath_.pop_back();
    if (destPath_.empty())
        return Failure(UnzipStatus::BadParameter, "no extraction folder given");

    // O_NOFOLLOW refuses a symbolic link as the destination; the lstat below turns that case into
    // a clear message.
    destFd_.reset(::open(destPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (destFd_) {
        // fpathconf returns -1 when there is no limit or the call fails, and PlanEntry then skips
        // the name length check.
        nameMax_ = ::fpathconf(destFd_.get(), _PC_NAME_MAX);
        return {};
    }
    const int error = errno;
    struct stat st {};
    if (::lstat(destPath_.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return Failure(UnzipStatus::BadParameter, "the extraction folder " + Quoted(destPath_) + " is a symbolic link");
        if (!S_ISDIR(st.st_mode))
            return Failure(UnzipStatus::DiskError, "the extraction folder " + Quoted(destPath_) + " exists and is not a folder");
    }
    // Only a missing destination gets past this point. It will be created later by renaming the
    // staging folder to destName_ inside parentPath_.
    if (error != ENOENT)
        return Failure(UnzipStatus::DiskError, "cannot open the extraction folder " + Quoted(destPath_) + ": " + ErrnoText(error));

    const size_t slash = destPath_.rfind('/');
    // Example: 'a/b/c' gives parent 'a/b' and name 'c'; '/c' gives '/' and 'c'; 'c' gives '.' and
    // 'c'.
    parentPath_ = slash == std::string::npos ? "." : slash == 0 ? "/" : destPath_.substr(0, slash);
    destName_ = slash == std::string::npos ? destPath_ : destPath_.substr(slash + 1);
    // A last part of '.' or '..' cannot be a rename target.
    if (destName_ == "." || destName_ == "..")
        return Failure(UnzipStatus::BadParameter, "bad extraction folder " + Quoted(destPath_));
    // The nearest folder that exists tells the limits of the file system
    // the new folder will be on.
    std::string probe = parentPath_;
    long limit = -1;
    // pathconf fails with ENOENT on a missing folder, so the probe climbs one part at a time.
    // Example: with parent 'x/y' missing, 'x/y' is tried, then 'x', then '.'.
    while ((limit = ::pathconf(probe.c_str(), _PC_NAME_MAX)) < 0 && errno == ENOENT && probe != "/" && probe != ".") {
        const size_t cut = probe.rfind('/');
        probe = cut == std::string::npos ? "." : cut == 0 ? "/" : probe.substr(0, cut);
    }
    if (limit > 0)
        nameMax_ = limit;
    return {};
}

ReaderResult Extraction::Plan(const std::vector<const EntryFacts*>& selected)
{
    plan_.reserve(selected.size());
    for (const EntryFacts* f : selected) {
        if (Cancelled())
            return Failure(UnzipStatus::Cancelled, "cancelled");
        // Service is called once per entry, before it is planned; a true reply cancels the run.
        if (cb_.Service(f->name, f->size))
            return Failure(UnzipStatus::Cancelled, "cancelled");
        if (auto r = PlanEntry(*f); !r.ok())
            return r;
    }
    return {};
}

ReaderResult Extraction::PlanEntry(const EntryFacts& f)
{
    SafeEntryName safe = MakeSafeEntryName(f.name);
    Planned p;
    p.facts = &f;
    p.folder = safe.folder || f.folderByMode();
    p.parts = std::move(safe.parts);
    if (p.parts.empty())
        return {};  // nothing usable left of the name: skipped
    // Without folder names, folder entries are skipped and each file keeps only its last part, so
    // 'a/b/c.txt' is written as 'c.txt'.
    if (!o_.useFolderNames) {
        if (p.folder)
            return {};
        p.parts.erase(p.parts.begin(), p.parts.end() - 1);
    }
    p.path = JoinParts(p.parts, p.parts.size());
    for (const std::string& part : p.parts) {
        // Each part must fit the file system's name limit and the full path must fit PATH_MAX.
        // Both are checked now, so the run fails before anything is written.
        if (nameMax_ > 0 && part.size() > static_cast<size_t>(nameMax_))
            return DiskFailure(ENAMETOOLONG, p, "create");
    }
    if (FullPath(p.path).size() >= PATH_MAX)
        return DiskFailure(ENAMETOOLONG, p, "create");

    // A type of 0 counts as a regular file. Any other type, such as a link, is written as a plain
    // file with mode 0644.
    const uint32_t type = f.unixMode ? (f.mode & S_IFMT) : 0;
    // The owner always gets rwx on folders and rw on files. Example: a file stored as 0444 is
    // written as 0644, and a folder stored as 0500 is made as 0700.
    if (p.folder)
        p.mode = f.unixMode ? ((f.mode & 0777) | 0700) : 0755;
    else
        p.mode = f.unixMode && (type == S_IFREG || type == 0) ? ((f.mode & 0777) | 0600) : 0644;

    // The folders on the way must not be files of this archive.
    for (size_t k = 1; k < p.parts.size(); ++k) {
        auto it = planned_.find(JoinParts(p.parts, k));
        // Example: if 'a' was planned as a file, an entry 'a/b' fails here. Folder entries and
        // kFolderOnly prefixes pass.
        if (it != planned_.end() && it->second != kFolderOnly && !plan_[it->second].folder)
            return Failure(UnzipStatus::Damaged, Quoted(f.name) + " needs " + Quoted(JoinParts(p.parts, k))
                                                     + " as a folder, but the archive has a file of that name");
    }

    const bool existsInDest = static_cast<bool>(destFd_);
    auto earlier = planned_.find(p.path);
    if (earlier != planned_.end()) {
        // A folder listed twice, or a folder entry that comes after files inside it, is kept once.
        // A file and a folder on the same path is damage.
        const bool earlierFolder = earlier->second == kFolderOnly || plan_[earlier->second].folder;
        if (p.folder && earlierFolder)
            return {};
        if (p.folder || earlierFolder)
            return Failure(UnzipStatus::Damaged, Quoted(f.name) + " is both a file and a folder in the archive");
        // Two entries land on one name: the later one follows the rule for
        // an existing file.
        if (!ShouldReplace(FullPath(p.path)))
            return {};
        // The earlier entry is marked dropped rather than erased, so the indices held in planned_
        // stay valid. The later entry takes over its replace flag, since both target the same
        // existing file or the same empty spot.
        Planned& previous = plan_[earlier->second];
        previous.dropped = true;
        p.replace = previous.replace;
    } else if (existsInDest) {
        std::string blocker;
        const DestState state = Existing(p.parts, p.parts.size(), &blocker);
        if (state == DestState::Blocked)
            return Failure(UnzipStatus::DiskError, "cannot write " + Quoted(FullPath(p.path)) + ": "
                                                       + Quoted(FullPath(blocker)) + " is not a folder");
        if (p.folder) {
            if (state == DestState::Other)
                return Failure(UnzipStatus::DiskError, "cannot create the folder " + Quoted(FullPath(p.path))
                                                           + ": a file of that name exists");
        } else if (state != DestState::Missing) {
            // The user is asked before the folder case is tested, so a folder in the way fails the
            // run only when replacing was chosen.
            if (!ShouldReplace(FullPath(p.path)))
                return {};
            if (state == DestState::Folder)
                return Failure(UnzipStatus::DiskError, "cannot replace the folder " + Quoted(FullPath(p.path)) + " with a file");
            p.replace = true;
        }
    } else {
        // For a new destination, replace follows the overwrite option. This matters only if the
        // folder appears before publishing.
        p.replace = o_.overwrite;
    }

    // Passwords are settled during planning on the calling thread, so workers never need to ask
    // for one.
    if (!p.folder && f.encrypted()) {
        if (auto r = FindPassword(p); !r.ok())
            return r;
    }
    // Each parent prefix is marked unless it already names a planned entry, so a later file cannot
    // take a folder's name.
    for (size_t k = 1; k < p.parts.size(); ++k)
        planned_.try_emplace(JoinParts(p.parts, k), kFolderOnly);
    // planned_ points at the newest entry for this path, which is the one not dropped.
    planned_[p.path] = plan_.size();
    plan_.push_back(std::move(p));
    return {};
}

DestState Extraction::Existing(const std::vector<std::string>& parts, size_t count, std::string* blocker)
{
    // Example for 'a/b/c': a missing 'a' ends the walk as Missing; a file at 'a' gives Blocked
    // with blocker 'a'; at 'a/b/c' itself any state other than Blocked is returned as it is.
    for (size_t k = 1; k <= count; ++k) {
        const std::string prefix = JoinParts(parts, k);
        auto it = existing_.find(prefix);
        DestState state;
        if (it != existing_.end()) {
            state = it->second;
        } else {
            // Earlier parts were checked to be real folders, so following
            // the relative path below them stays inside.
            struct stat st {};
            if (::fstatat(destFd_.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                state = errno == ENOENT ? DestState::Missing : DestState::Blocked;
            else
                state = S_ISDIR(st.st_mode) ? DestState::Folder : DestState::Other;
            // Results are stored per prefix, so many files under one folder stat that folder once.
            existing_.emplace(prefix, state);
        }
        if (state == DestState::Missing || (k == count && state != DestState::Blocked))
            return state;
        if (state != DestState::Folder) {
            *blocker = prefix;
            return DestState::Blocked;
        }
    }
    return DestState::Folder;
}

bool Extraction::ShouldReplace(const std::string& path)
{
    if (o_.overwrite || sticky_ == Sticky::ReplaceAll)
        return true;
    if (sticky_ == Sticky::KeepAll)
        return false;
    // A reply of 102 replaces this file; 103 replaces it and every later one; 104 keeps it and
    // every later one; any other reply keeps only this one.
    switch (cb_.Replace(path)) {
    case 102:
        return true;
    case 103:
        sticky_ = Sticky::ReplaceAll;
        return true;
    case 104:
        sticky_ = Sticky::KeepAll;
        return false;
    default:
        return false;
    }
}

// The last password that worked is tried first, as most archives use one
// password for all their entries; the user is asked only when it fails.
ReaderResult Extraction::FindPassword(Planned& p)
{
    zip_t* za = ar_.za.get();
    auto tryPassword = [&](const std::string& password) -> int {
        // Opening the entry with the password is the test; the file is closed again straight away.
        ZipFilePtr file(zip_fopen_index_encrypted(za, p.facts->index, 0, password.c_str()));
        return file ? ZIP_ER_OK : zip_error_code_zip(zip_get_error(za));
    };
    if (!passwords_.empty()) {
        const int code = tryPassword(passwords_.back());
        if (code == ZIP_ER_OK) {
            p.password = static_cast<int>(passwords_.size() - 1);
            return {};
        }
        // Any error other than a wrong password is reported as this entry's failure. Only a wrong
        // password leads on to asking the user.
        if (code != ZIP_ER_WRONGPASSWD)
            return ZipFailure(zip_get_error(za), p);
    }
    std::string password;
    // If the user gives no password, the whole run fails.
    if (!cb_.Password(p.facts->name, password))
        return Failure(UnzipStatus::BadPassword, "no password given for the encrypted entry " + Quoted(p.facts->name));
    const int code = tryPassword(password);
    // A wrong new password is not asked for again. ZipFailure reports it as BadPassword.
    if (code != ZIP_ER_OK)
        return ZipFailure(zip_get_error(za), p);
    // Only passwords that opened an entry are kept, and the newest one is tried first for the next
    // encrypted entry.
    passwords_.push_back(std::move(password));
    p.password = static_cast<int>(passwords_.size() - 1);
    return {};
}

ReaderResult Extraction::CheckSpace() const
{
    // Measured where the output will live: in the destination, or for a new destination in its
    // nearest existing ancestor, found by climbing as OpenDestination does.
    std::string probe = destFd_ ? destPath_ : parentPath_;
    struct statvfs fs {};
    while (::statvfs(probe.c_str(), &fs) != 0) {
        if (errno != ENOENT || probe == "/" || probe == ".")
            return {};  // nothing to measure: writing will tell
        const size_t cut = probe.rfind('/');
        probe = cut == std::string::npos ? "." : cut == 0 ? "/" : probe.substr(0, cut);
    }
    // An f_frsize of 0 falls back to 4096-byte blocks.
    const uint64_t block = fs.f_frsize ? fs.f_frsize : 4096;
    uint64_t needed = 0;
    for (const Planned& p : plan_) {
        if (p.dropped)
            continue;
        // Each file is rounded up to whole blocks and each folder counts as one block. Example
        // with 4096-byte blocks: a 5000-byte file needs 8192 bytes, and an empty file needs 0.
        const uint64_t blocks = p.folder ? 1 : p.facts->size / block + (p.facts->size % block ? 1 : 0);
        // blocks * block is guarded against overflow and saturates instead.
        needed = SaturatingAdd(needed, blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block);
    }
    // f_bavail counts the blocks available to unprivileged users.
    const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * block;
    if (needed > available)
        return Failure(UnzipStatus::DiskError,
                       "not enough free space: needs " + SizeText(needed) + ", " + SizeText(available) + " free");
    return {};
}

ReaderResult Extraction::CreateStaging()
{
    if (destFd_) {
        // Inside the destination: always the same file system, and writable
        // exactly when the destination is.
        auto staging = StagingFolder::Create(destFd_.get(), 0700);
        if (!staging)
            return Failure(UnzipStatus::DiskError, "cannot write in " + Quoted(destPath_) + ": " + ErrnoText(errno));
        staging_.emplace(std::move(*staging));
        return {};
    }
    std::error_code ec;
    // Errors from create_directories are kept in ec and reported only if the parent then cannot be
    // opened, so a parent that already existed causes no failure.
    std::filesystem::create_directories(parentPath_, ec);
    UniqueFd parent(::open(parentPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return Failure(UnzipStatus::DiskError, "cannot create the folder " + Quoted(parentPath_) + ": "
                                                   + (ec ? ec.message() : ErrnoText(errno)));
    // The staging folder becomes the destination, so it gets a folder's
    // usual permissions.
    auto staging = StagingFolder::Create(parent.get(), 0755);
    if (!staging)
        return Failure(UnzipStatus::DiskError, "cannot write in " + Quoted(parentPath_) + ": " + ErrnoText(errno));
    staging_.emplace(std::move(*staging));
    return {};
}

ReaderResult Extraction::CreateFolders()
{
    FolderWalker staged(staging_->fd());
    // made remembers each folder created, so a prefix shared by many entries is made only once.
    std::unordered_set<std::string> made;
    for (const Planned& p : plan_) {
        if (p.dropped)
            continue;
        // A file's last part is its own name, so only the parts before it are folders.
        const size_t folders = p.folder ? p.parts.size() : p.parts.size() - 1;
        for (size_t k = 1; k <= folders; ++k) {
            if (!made.insert(JoinParts(p.parts, k)).second)
                continue;
            // Folders are made parent before child, so the k - 1 parts opened here were all made
            // earlier in this loop.
            const int parent = staged.Open(p.parts, k - 1);
            // Only a folder entry's own folder gets its planned mode; folders made on the way get
            // 0755. If a file inside comes first in the archive, the folder is already made with
            // 0755 and the later folder entry's mode is not applied.
            const mode_t mode = p.folder && k == p.parts.size() ? p.mode : 0755;
            if (parent < 0 || ::mkdirat(parent, p.parts[k - 1].c_str(), mode) != 0)
                return DiskFailure(errno, p, "create");
        }
        if (p.folder)
            cb_.Message("   creating: " + FullPath(p.path) + "/");
    }
    return {};
}

// Writes all of data, or returns false with errno set.
bool WriteAll(int fd, const uint8_t* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Deflated entries without encryption are decoded here from their raw
// bytes, which is faster than libzip's zlib; libzip decodes all the rest. An
// empty entry with no data at all is left to libzip, which accepts it.
bool DecodesFast(const EntryFacts& f)
{
    return f.method == ZIP_CM_DEFLATE && !f.encrypted() && f.compressedSize > 0;
}

ReaderResult Extraction::WriteFile(Worker& worker, FolderWalker& staged, const Planned& p, WorkState& state) const
{
    const EntryFacts& f = *p.facts;
    const int folder = staged.Open(p.parts, p.parts.size() - 1);
    if (folder < 0)
        return DiskFailure(errno, p, "write");
    // O_EXCL and O_NOFOLLOW require a new file in the staged folder. A name that already exists
    // there, including a symbolic link, fails instead of being opened.
    UniqueFd out(::openat(folder, p.parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, p.mode));
    if (!out)
        return DiskFailure(errno, p, "write");
    // FALLOC_FL_KEEP_SIZE reserves blocks without changing the file's length, so a failed write
    // leaves no zero-filled tail. The three errno values cover file systems that cannot reserve
    // space, and writing goes on anyway.
    if (f.size >= kPreallocateFrom && ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(f.size)) != 0
        && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        return DiskFailure(errno, p, "write");

    if (auto r = DecodesFast(f) ? Inflate(worker, out.get(), p, state) : Decode(worker, out.get(), p, state); !r.ok())
        return r;
    // UTIME_OMIT leaves the access time unchanged. Only the modification time is set, in whole
    // seconds from the archive, and a failure to set it is ignored.
    const timespec times[2] = {{0, UTIME_OMIT}, {f.mtime, 0}};
    ::futimens(out.get(), times);
    // close is checked because a write error can first be reported there. release hands the
    // descriptor to close so it is not closed a second time.
    if (::close(out.release()) != 0)
        return DiskFailure(errno, p, "write");
    return {};
}

ReaderResult Extraction::Inflate(Worker& worker, int out, const Planned& p, WorkState& state) const
{
    const EntryFacts& f = *p.facts;
    // ZIP_FL_COMPRESSED makes zip_fread return the raw deflate bytes, which FastInflate decodes
    // itself.
    ZipFilePtr file(zip_fopen_index(worker.za, f.index, ZIP_FL_COMPRESSED));
    if (!file)
        return ZipFailure(zip_get_error(worker.za), p);

    // A large entry is offered to workers that run out of entries; one of
    // them may then decode its later part into a file of its own.
    SharedEntry shared;
    shared.planned = &p;
    // Example: with an 8 MiB threshold, an entry of 20 MiB compressed is offered for help and one
    // of 5 MiB is not.
    const bool share = f.compressedSize >= kSplitFrom;
    if (share) {
        // shared lives in this stack frame. Its pointer is published under sharedMutex and removed
        // again below, before the frame ends.
        std::lock_guard lock(state.sharedMutex);
        state.shared.push_back(&shared);
        state.sharedChanged.notify_all();
    }
    // Copies length bytes from the helper's file at from into the output at at. copy_file_range
    // advances both offsets itself, and a zero or failed copy returns false.
    auto splice = [&](uint64_t from, uint64_t at, uint64_t length) {
        auto in = static_cast<off_t>(from), to = static_cast<off_t>(at);
        while (length > 0) {
            const ssize_t n = ::copy_file_range(shared.helperOut.get(), &in, out, &to, length, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            length -= static_cast<uint64_t>(n);
        }
        return true;
    };

    bool stopped = false;
    int writeError = 0;
    const InflateResult r = worker.inflater.Inflate(
        [&](uint8_t* buffer, size_t length) -> int64_t {
            // The read callback is where a cancel or another worker's failure is noticed.
            // Returning -1 makes the decode end with ReadFailed, which stopped turns into
            // Cancelled.
            if (state.stop.load(std::memory_order_relaxed) || Cancelled()) {
                stopped = true;
                return -1;
            }
            return zip_fread(file.get(), buffer, length);
        },
        [&](const uint8_t* data, size_t n) {
            if (!WriteAll(out, data, n)) {
                writeError = errno;
                return false;
            }
            state.AddBytes(n);
            return true;
        },
        InflateExpect{f.size, f.crc}, share ? &shared.split : nullptr, splice);
    if (share) {
        std::lock_guard lock(state.sharedMutex);
        // The entry leaves the list before this frame ends, so no helper can find it afterwards.
        // The notify wakes helpers that wait on the list.
        state.shared.erase(std::find(state.shared.begin(), state.shared.end(), &shared));
        state.sharedChanged.notify_all();
    }
    switch (r.error) {
    case InflateError::None:
        return {};
    case InflateError::ReadFailed:
        if (stopped)
            return Failure(UnzipStatus::Cancelled, "cancelled");
        // A read error that was not a stop comes from libzip and is mapped by ZipFailure.
        return ZipFailure(zip_file_get_error(file.get()), p);
    case InflateError::WriteFailed:
        return DiskFailure(writeError, p, "write");
    default:
        return Failure(UnzipStatus::Damaged, "damaged data in " + Quoted(f.name) + " (" + r.reason + ")");
    }
}

// Takes the later part of what is left of the shared entry with the most
// left, waiting while other workers may still start one. False when there is
// nothing left to help with.
bool Extraction::HelpAnother(Worker& worker, WorkState& state) const
{
    SharedEntry* entry = nullptr;
    {
        std::unique_lock lock(state.sharedMutex);
        uint64_t most = 0;
        for (;;) {
            for (SharedEntry* candidate : state.shared) {
                const uint64_t size = candidate->planned->facts->compressedSize;
                const uint64_t fed = candidate->split.Fed();
                const uint64_t left = size > fed ? size - fed : 0;
                // left is the compressed data the owner has not yet fed to its decoder. Only
                // entries never offered and with at least kSplitFrom left qualify, and the one
                // with the most left wins.
                if (!candidate->offered && left >= kSplitFrom && left > most) {
                    most = left;
                    entry = candidate;
                }
            }
            // Waiting ends once an entry is found, once no worker is still taking entries of its
            // own, or once the run is stopping. Until then, a new large entry may still appear.
            if (entry || state.taking == 0 || state.stop.load())
                break;
            state.sharedChanged.wait(lock);
        }
        if (!entry)
            return false;
        // The entry is marked before Start, so no worker tries it again even if Start refuses; a
        // refusal still returns true, so the worker goes on to look for another entry. Example: 20
        // MiB compressed with 10 MiB left starts the helper 5.4 MiB before the end, about 14.6 MiB
        // in.
        entry->offered = true;
        // The helper takes a little more than half: the owner also copies the
        // helper's part in behind its own.
        if (!entry->split.Start(entry->planned->facts->compressedSize - most / 100 * 54))
            return true;
    }
    // From here the entry lives until the split ends, as its owner waits for
    // that; every way out must end it.
    try {
        HelpWith(*entry, worker, state);
    } catch (...) {
        entry->split.Abandon();
    }
    return true;
}

void Extraction::HelpWith(SharedEntry& entry, Worker& worker, WorkState& state) const
{
    const EntryFacts& f = *entry.planned->facts;
    // The helper's part goes to a nameless file beside the staged ones, so
    // it can be copied in without leaving the file system.
    struct statvfs fs {};
    UniqueFd part;
    // The helper's part is written only if free space covers the whole entry's size. Otherwise, or
    // if O_TMPFILE cannot be opened, part stays empty and the split is abandoned.
    if (::fstatvfs(staging_->fd(), &fs) == 0 && static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= f.size)
        part.reset(::openat(staging_->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ZipFilePtr file(part ? zip_fopen_index(worker.za, f.index, ZIP_FL_COMPRESSED) : nullptr);
    // Seeking the raw data to the split's target makes the helper's reads start at the beginning
    // of its share of the compressed bytes.
    if (!file || zip_fseek(file.get(), static_cast<zip_int64_t>(entry.split.Target()), SEEK_SET) != 0) {
        entry.split.Abandon();
        return;
    }
    const int fd = part.get();
    // helperOut receives the file before decoding starts, so the owner can copy from it. fd keeps
    // the number for the write callback.
    entry.helperOut = std::move(part);
    worker.inflater.Help(
        entry.split,
        [&](uint8_t* buffer, size_t length) -> int64_t {
            if (state.stop.load(std::memory_order_relaxed) || Cancelled())
                return -1;
            return zip_fread(file.get(), buffer, length);
        },
        [&](const uint8_t* data, size_t n) {
            if (!WriteAll(fd, data, n))
                return false;
            state.AddBytes(n);
            return true;
        },
        f.size);
}

ReaderResult Extraction::Decode(Worker& worker, int out, const Planned& p, WorkState& state) const
{
    const EntryFacts& f = *p.facts;
    const bool aesWithoutCrc = f.crc == 0 && f.encryption >= ZIP_EM_AES_128 && f.encryption <= ZIP_EM_AES_256;
    EntryStream file;
    // The index set in FindPassword picks the password; an entry without one opens with none.
    if (!file.Open(worker.za, f.index, p.password >= 0 ? passwords_[static_cast<size_t>(p.password)].c_str() : nullptr,
                   aesWithoutCrc, f.method))
        return ZipFailure(zip_get_error(worker.za), p);
    char* buffer = worker.buffer.get();
    uint64_t written = 0;
    for (;;) {
        if (state.stop.load(std::memory_order_relaxed) || Cancelled())
            return Failure(UnzipStatus::Cancelled, "cancelled");
        const zip_int64_t got = file.Read(buffer, kBufferSize);
        if (got < 0)
            return ZipFailure(file.error(), p);
        if (got == 0)
            break;
        written += static_cast<uint64_t>(got);
        // Output is counted against the declared size while reading, so an entry that grows past
        // it is stopped at the first buffer that goes over, before that buffer is written.
        if (written > f.size)
            return Failure(UnzipStatus::Damaged, "damaged data in " + Quoted(f.name) + " (longer than its declared size)");
        if (!WriteAll(out, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(got)))
            return DiskFailure(errno, p, "write");
        state.AddBytes(static_cast<uint64_t>(got));
    }
    // A short output is damage too, so with both checks exactly f.size bytes are written.
    if (written != f.size)
        return Failure(UnzipStatus::Damaged, "damaged data in " + Quoted(f.name) + " (shorter than its declared size)");
    return {};
}

void Extraction::Work(WorkState& state, const std::vector<size_t>& files, const std::vector<Batch>& batches,
                      bool ownHandle) const
{
    // Each worker has its own walker over the staging folder, so the descriptors it keeps follow
    // its own batches.
    FolderWalker staged(staging_->fd());
    ZipPtr own;
    std::unique_ptr<Worker> worker;
    ReaderResult r;
    size_t index = 0;
    unsigned sinceNotice = 0;
    try {
        // Opening reads the whole central directory: each worker does that
        // itself, meanwhile the first one is already writing.
        if (ownHandle) {
            zip_error_t error;
            zip_error_init(&error);
            own = OpenZipOnFd(ar_.fd, error);
            zip_error_fini(&error);
        }
        // Without a handle of its own a worker leaves the entries to the others.
        if (!ownHandle || own) {
            worker = std::make_unique<Worker>();
            // The first worker borrows the main handle. A worker whose own open failed takes no
            // entries but still ends through EndWork.
            worker->za = own ? own.get() : ar_.za.get();
        }
    } catch (const std::bad_alloc&) {
        r = Failure(UnzipStatus::NoMemory, "out of memory");
    }
    while (worker && r.ok() && !state.stop.load()) {
        // Slots are handed out in the order of the sorted batches, heaviest first.
        const size_t slot = state.next.fetch_add(1);
        if (slot >= batches.size())
            break;
        // A failure ends this batch at once, and index keeps the failing entry for EndWork.
        for (size_t i = batches[slot].begin; i < batches[slot].end && r.ok(); ++i) {
            index = files[i];
            try {
                r = WriteFile(*worker, staged, plan_[index], state);
            } catch (const std::bad_alloc&) {
                r = Failure(UnzipStatus::NoMemory, "out of memory");
            }
            if (r.ok()) {
                // The release store pairs with the acquire load in WriteFiles that decides which
                // messages may be sent.
                state.done[index].store(true, std::memory_order_release);
                // Every 32nd finished entry wakes the calling thread, so many small files keep
                // messages flowing without one wake-up per file.
                if (++sinceNotice == kEntriesPerNotice) {
                    sinceNotice = 0;
                    state.Notify();
                }
            }
        }
    }
    // StopTaking comes before helping, so workers waiting in HelpAnother can end once every worker
    // is past its own entries.
    state.StopTaking();
    // With no entries left to start, help with those still running.
    try {
        // Each call helps with at most one entry; false ends the loop.
        while (worker && r.ok() && !state.stop.load() && HelpAnother(*worker, state)) {
        }
    } catch (const std::bad_alloc&) {
    }
    EndWork(state, std::move(r), index);
}

void Extraction::EndWork(WorkState& state, ReaderResult r, size_t index) const
{
    const bool failed = !r.ok();
    {
        std::lock_guard lock(state.mutex);
        // A worker stopped because another failed has nothing to add;
        // otherwise the failure of the earliest entry is the one reported, so
        // a run fails the same way however the entries were spread.
        if (!r.ok() && !(r.status == UnzipStatus::Cancelled && state.stop) && index < state.failedAt) {
            state.failure = std::move(r);
            state.failedAt = index;
        }
        // Any failure, a reported cancel included, stops the other workers.
        if (failed)
            state.stop = true;
        // finished is counted under the mutex, together with news, so WriteFiles sees the last
        // worker end.
        ++state.finished;
        state.news = true;
        state.wake.notify_one();
    }
    if (failed) {
        // Workers waiting for something to help with stop waiting.
        std::lock_guard lock(state.sharedMutex);
        state.sharedChanged.notify_all();
    }
}

// Entries are spread over worker threads, each with its own libzip handle on
// the shared file; every callback still runs here, on the calling thread, in
// entry order.
ReaderResult Extraction::WriteFiles()
{
    std::vector<size_t> files;
    uint64_t total = 0;
    // Only files still in the plan are written. total sums their declared sizes for progress.
    for (size_t i = 0; i < plan_.size(); ++i) {
        if (!plan_[i].dropped && !plan_[i].folder) {
            files.push_back(i);
            total = SaturatingAdd(total, plan_[i].facts->size);
        }
    }
    if (files.empty())
        return {};
    // A large deflated entry can keep a second worker busy.
    size_t shareable = 0;
    for (size_t index : files) {
        const EntryFacts& f = *plan_[index].facts;
        // Each shareable entry may add one worker, so a single deflated file of 100 MiB can still
        // get two threads.
        shareable += DecodesFast(f) && f.compressedSize >= kSplitFrom;
    }
    // A threads option of 0 means one worker per hardware thread, at least one, and the count
    // never exceeds 16.
    unsigned workers = o_.threads ? o_.threads : std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<unsigned>(std::min<size_t>({workers, kMaxThreads, files.size() + shareable}));
    // Workers take runs of neighbouring entries, so each reads the archive
    // and fills folders in order; the heaviest runs go first, so one big
    // entry does not start last and run alone.
    std::vector<Batch> batches;
    for (size_t i = 0; i < files.size(); ++i) {
        const uint64_t weight = plan_[files[i]].facts->compressedSize;
        // Example: compressed sizes of 1, 2, 2 and 6 MiB make the batches {1, 2}, {2} and {6}. 1 +
        // 2 fits in 4 MiB, adding another 2 would not, and 6 is over the limit on its own.
        if (batches.empty() || batches.back().weight + weight > kBatchBytes)
            batches.push_back({i, i + 1, weight});
        else
            batches.back().end = i + 1, batches.back().weight += weight;
    }
    if (workers > 1)
        std::stable_sort(batches.begin(), batches.end(), [](const Batch& a, const Batch& b) { return a.weight > b.weight; });
    // No more workers than batches plus shareable entries, since extra ones would find nothing to
    // do.
    workers = static_cast<unsigned>(std::min<size_t>(workers, batches.size() + shareable));

    WorkState state(plan_.size(), total, workers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        // The first worker uses the main handle.
        try {
            // Worker 0 uses the main handle; the others open their own handles on their new
            // threads.
            threads.emplace_back(&Extraction::Work, this, std::ref(state), std::cref(files), std::cref(batches), w > 0);
        } catch (const std::system_error&) {
            break;
        }
    }
    // Each thread that could not start is taken off taking, so helpers do not wait for it.
    for (size_t missing = threads.size(); missing < workers; ++missing)
        state.StopTaking();
    if (threads.empty())
        return Failure(UnzipStatus::NoMemory, "cannot start a worker thread");

    size_t messaged = 0;
    uint64_t lastProgress = 0;
    std::unique_lock lock(state.mutex);
    for (;;) {
        // The calling thread sleeps until a worker posts news: a progress step, a group of
        // finished entries or a worker ending.
        state.wake.wait(lock, [&] { return state.news; });
        state.news = false;
        // end is read before the done flags, so once all workers have finished this pass sees
        // every entry they completed.
        const bool end = state.finished == threads.size();
        std::vector<size_t> ready;
        // Messages go out strictly in file order. A finished entry waits behind an earlier one
        // that is still being written.
        while (messaged < files.size() && state.done[files[messaged]].load(std::memory_order_acquire))
            ready.push_back(files[messaged++]);
        // Callbacks run with the mutex released, so they do not hold up the workers.
        lock.unlock();
        for (size_t index : ready) {
            const Planned& p = plan_[index];
            cb_.Message((p.facts->method == ZIP_CM_STORE ? " extracting: " : "  inflating: ") + FullPath(p.path));
        }
        // Bytes a split entry decodes twice may count twice.
        const uint64_t bytes = std::min(state.bytes.load(), total);
        // Progress is reported at each progressStep, and once more at the end unless nothing
        // changed.
        if (bytes >= lastProgress + state.progressStep || (end && bytes != lastProgress)) {
            cb_.Progress(bytes, total);
            lastProgress = bytes;
        }
        lock.lock();
        if (end)
            break;
    }
    lock.unlock();
    for (std::thread& t : threads)
        t.join();
    // A recorded failure, which is the earliest failing entry's, is returned ahead of a cancel.
    if (state.failedAt != SIZE_MAX)
        return state.failure;
    if (Cancelled())
        return Failure(UnzipStatus::Cancelled, "cancelled");
    return {};
}

ReaderResult Extraction::Publish()
{
    if (!destFd_) {
        // A new destination appears complete, with one rename.
        if (o_.published)
            o_.published->Add(destPath_);
        // RENAME_NOREPLACE makes the rename fail rather than replace anything already at
        // destName_.
        if (::renameat2(staging_->parentFd(), staging_->name().c_str(), staging_->parentFd(), destName_.c_str(),
                        RENAME_NOREPLACE) == 0) {
            // Published clears the name, so the destructor run by reset leaves the moved folder in
            // place.
            staging_->Published();
            staging_.reset();
            return {};
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            return Failure(UnzipStatus::DiskError, "cannot create " + Quoted(destPath_) + ": " + ErrnoText(errno));
        // Someone made the folder meanwhile: fill it file by file.
        destFd_.reset(::openat(staging_->parentFd(), destName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!destFd_)
            return Failure(UnzipStatus::DiskError, "cannot open " + Quoted(destPath_) + ": " + ErrnoText(errno));
    }
    // staging_ is reset whatever the result, which removes everything that was not moved.
    ReaderResult r = PublishEach();
    staging_.reset();
    return r;
}

// Moves each file into the existing destination. A folder that is missing
// there moves over whole, with everything staged in it.
ReaderResult Extraction::PublishEach()
{
    // Two walkers move in step over the same relative paths, one in the destination and one in
    // staging.
    FolderWalker dest(destFd_.get());
    FolderWalker staged(staging_->fd());
    std::unordered_set<std::string> moved;
    auto add = [&](const std::string& path) {
        if (o_.published)
            o_.published->Add(FullPath(path));
    };

    for (const Planned& p : plan_) {
        if (p.dropped)
            continue;
        const size_t folders = p.folder ? p.parts.size() : p.parts.size() - 1;
        bool done = false;
        // An entry below a folder that was already moved whole went with it. The check is skipped
        // while nothing has been moved.
        for (size_t k = 1; k <= folders && !done && !moved.empty(); ++k)
            done = moved.contains(JoinParts(p.parts, k));
        // Example: staging holds 'new/a.txt' and the destination has no 'new'. Opening 'new'
        // fails, so 'new' is renamed over with a.txt inside, and later entries under 'new' are
        // skipped.
        if (!done && dest.Open(p.parts, folders) < 0) {
            // Find the first folder on the way that is missing, and move the
            // staged one there.
            for (size_t k = 1; k <= folders && !done; ++k) {
                for (int attempt = 0;; ++attempt) {
                    if (dest.Open(p.parts, k) >= 0)
                        break;
                    const std::string prefix = JoinParts(p.parts, k);
                    // Only a missing folder is moved. Any other error, or a second failure after a
                    // lost race, is reported as 'not a folder'.
                    if (errno != ENOENT || attempt > 0)
                        return Failure(UnzipStatus::DiskError, "cannot write " + Quoted(FullPath(p.path)) + ": "
                                                                   + Quoted(FullPath(prefix)) + " is not a folder");
                    const int to = dest.Open(p.parts, k - 1);
                    const int from = staged.Open(p.parts, k - 1);
                    if (to < 0 || from < 0)
                        return DiskFailure(errno, p, "write");
                    add(prefix);
                    const char* name = p.parts[k - 1].c_str();
                    if (::renameat2(from, name, to, name, RENAME_NOREPLACE) == 0) {
                        moved.insert(prefix);
                        // The staged walker's descriptors may point into the folder just moved, so
                        // it starts afresh.
                        staged.Forget();
                        done = true;
                        break;
                    }
                    // EEXIST or ENOTEMPTY means the folder was made meanwhile; the next attempt
                    // opens it instead.
                    if (errno != EEXIST && errno != ENOTEMPTY)
                        return DiskFailure(errno, p, "create");
                }
            }
        }
        // A folder entry needs nothing more once its folders exist in the destination.
        if (done || p.folder)
            continue;

        const int to = dest.Open(p.parts, folders);
        const int from = staged.Open(p.parts, folders);
        if (to < 0 || from < 0)
            return DiskFailure(errno, p, "write");
        const char* name = p.parts.back().c_str();
        add(p.path);
        // A file planned for replacing is renamed over the old one. Otherwise RENAME_NOREPLACE
        // keeps any existing file.
        int rc = ::renameat2(from, name, to, name, p.replace ? 0 : RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL && !p.replace) {
            // The file system cannot rename without replacing: check first.
            struct stat st {};
            if (::fstatat(to, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                errno = EEXIST;
            else
                rc = ::renameat(from, name, to, name);
        }
        // Keeping the existing file leaves the staged copy to be removed along with the staging
        // folder.
        if (rc != 0 && errno == EEXIST) {
            // The file appeared after the plan was made.
            if (!ShouldReplace(FullPath(p.path)))
                continue;
            rc = ::renameat(from, name, to, name);
        }
        if (rc != 0)
            return DiskFailure(errno, p, "write");
    }
    return {};
}

}  // namespace

ReaderResult RunZipReader(const ReaderOptions& options, ReaderCallbacks& callbacks)
{
    Archive archive;
    if (auto r = OpenArchive(options, archive); !r.ok())
        return r;
    // Listing needs only the facts: nothing is written, and no callback other than Listed runs.
    if (options.list) {
        std::vector<EntryFacts> facts;
        if (auto r = ReadFacts(archive.za.get(), facts); !r.ok())
            return r;
        for (const EntryFacts& f : facts)
            callbacks.Listed(ToReaderEntry(f));
        return {};
    }
    // An allocation failure anywhere in an extraction becomes NoMemory. The staging folder is
    // removed as the Extraction unwinds.
    try {
        Extraction extraction(options, callbacks, archive);
        return extraction.Run();
    } catch (const std::bad_alloc&) {
        return Failure(UnzipStatus::NoMemory, "out of memory");
    }
}

ReaderVersion ZipReaderVersion()
{
    ReaderVersion version;
    version.extra = "libzip";
    // Fields that sscanf cannot parse keep whatever values ReaderVersion gives them.
    std::sscanf(zip_libzip_version(), "%d.%d.%d", &version.major, &version.minor, &version.revision);
    return version;
}

}  // namespace bf
