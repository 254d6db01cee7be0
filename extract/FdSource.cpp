/*
 * Feeds libzip an archive from a descriptor that is already open, reading it with pread so the
 * descriptor's own file position is never moved. OpenZipOnFd records the file's size and
 * modification time, wraps a heap FdSource in a libzip function source and opens the archive from
 * it. libzip then drives FdSourceCallback, whose READ command goes to Read. Read serves small
 * requests from a read-ahead cache and sends large uncached ones straight to ReadAt. The
 * FdSource's offset is the only reading position: OPEN and SEEK set it, reads advance it, and FREE
 * deletes the FdSource.
 */
#include "FdSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <memory>

namespace bf {

namespace {

// libzip pulls headers in small pieces; reading ahead in large blocks keeps
// it to a few system calls per megabyte. Reads this large go straight into the
// caller's buffer, which saves copying an entry's data once more.
constexpr zip_uint64_t kReadAhead = 256 * 1024;
constexpr zip_uint64_t kDirectFrom = 64 * 1024;

// The cache holds cacheLength bytes of the file starting at cacheStart. A length of 0 means the
// cache is empty, so a fresh object serves nothing from it.
struct FdSource {
    int fd = -1;
    zip_uint64_t size = 0;
    time_t mtime = 0;
    zip_uint64_t offset = 0;
    zip_error_t error{};
    std::unique_ptr<char[]> cache{new char[kReadAhead]};
    zip_uint64_t cacheStart = 0;
    zip_uint64_t cacheLength = 0;

    ~FdSource() { zip_error_fini(&error); }

    // Reads up to `want` bytes at `at`; fewer only at the end of the file
    // (it shrank under us: the caller sees a short read). -1 on failure.
    zip_int64_t ReadAt(char* into, zip_uint64_t want, zip_uint64_t at)
    {
        zip_uint64_t got = 0;
        while (got < want) {
            // Each pass asks only for the bytes still missing, at the matching file position, so a
            // partial read carries on where it stopped. An EINTR return is retried and adds
            // nothing to got.
            const ssize_t n = ::pread(fd, into + got, want - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                zip_error_set(&error, ZIP_ER_READ, errno);
                return -1;
            }
            if (n == 0)
                break;
            got += static_cast<zip_uint64_t>(n);
        }
        return static_cast<zip_int64_t>(got);
    }

    bool Fill(zip_uint64_t at)
    {
        // The block is clipped to the recorded size: at = size - 1000 reads only 1000 bytes. Read
        // calls this only with at below size, so size - at cannot wrap. A short result leaves a
        // shorter cache, and an empty one tells Read that the file has ended.
        const zip_int64_t got = ReadAt(cache.get(), std::min<zip_uint64_t>(kReadAhead, size - at), at);
        if (got < 0)
            return false;
        cacheStart = at;
        cacheLength = static_cast<zip_uint64_t>(got);
        return true;
    }

    zip_int64_t Read(char* data, zip_uint64_t length)
    {
        zip_uint64_t done = 0;
        // Reading stops at the size recorded by fstat, even if the file has grown since. A read
        // that starts at or past that size returns 0.
        while (done < length && offset < size) {
            const zip_uint64_t want = std::min(length - done, size - offset);
            const bool cached = offset >= cacheStart && offset < cacheStart + cacheLength;
            // Example: a 100 KiB request at an uncached offset goes straight into data, while a 4
            // KiB one refills the 256 KiB cache from offset and copies out of it. A request that
            // starts inside the cache is served from the cache first, even when it is large; the
            // next pass may then read the rest directly.
            if (!cached && want >= kDirectFrom) {
                const zip_int64_t got = ReadAt(data + done, want, offset);
                if (got < 0)
                    return -1;
                done += static_cast<zip_uint64_t>(got);
                offset += static_cast<zip_uint64_t>(got);
                // A short direct read means the file ended early. The bytes gathered so far are
                // returned, so the caller sees a short read and not an error.
                if (static_cast<zip_uint64_t>(got) < want)
                    break;
                continue;
            }
            if (!cached) {
                if (!Fill(offset))
                    return -1;
                if (cacheLength == 0)
                    break;
            }
            const zip_uint64_t from = offset - cacheStart;
            // Only what the cache holds past offset is copied. Anything more comes on the next
            // pass, either from a refill or from a direct read.
            const zip_uint64_t n = std::min(length - done, cacheLength - from);
            std::memcpy(data + done, cache.get() + from, n);
            done += n;
            offset += n;
        }
        return static_cast<zip_int64_t>(done);
    }
};

zip_int64_t FdSourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* self = static_cast<FdSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        // OPEN rewinds but keeps the cache, because the cache is keyed by file position and not by
        // the reading position.
        self->offset = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return self->Read(static_cast<char*>(data), length);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error);
        if (!st)
            return -1;
        zip_stat_init(st);
        st->size = self->size;
        st->mtime = self->mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        // Only size and mtime are marked valid, so libzip learns nothing else about the file from
        // this source.
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
    case ZIP_SOURCE_FREE:
        // FREE is the one place the FdSource is deleted. Its destructor also finishes the stored
        // error.
        delete self;
        return 0;
    case ZIP_SOURCE_SEEK: {
        // libzip's helper decodes the seek arguments and checks them against the current offset
        // and size. A bad request fills error and leaves offset unchanged.
        const zip_int64_t at = zip_source_seek_compute_offset(self->offset, self->size, data, length, &self->error);
        if (at < 0)
            return -1;
        self->offset = static_cast<zip_uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->offset);
    case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is not an archive
    case ZIP_SOURCE_SUPPORTS:
        // Advertises the seekable command set, whose commands are handled by the cases above, plus
        // ACCEPT_EMPTY so that libzip asks that question.
        return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
    default:
        // Any other command fails with OPNOTSUPP, which libzip reads back through the ERROR
        // command.
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

}  // namespace

ZipPtr OpenZipOnFd(int fd, zip_error_t& error)
{
    // Size and mtime are taken once, here. Later growth of the file is not seen, and shrinking
    // shows up only as short reads.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        zip_error_set(&error, ZIP_ER_OPEN, errno);
        return nullptr;
    }
    // The state is held by unique_ptr until the source exists, so a failed create frees it on
    // return.
    auto state = std::make_unique<FdSource>();
    state->fd = fd;
    state->size = static_cast<zip_uint64_t>(st.st_size);
    state->mtime = st.st_mtime;
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(FdSourceCallback, state.get(), &error);
    if (!source)
        return nullptr;
    state.release();  // the source frees it on ZIP_SOURCE_FREE
    ZipPtr za(zip_open_from_source(source, ZIP_RDONLY, &error));
    // If opening fails, the source is still the caller's to free. Freeing it reaches FREE in the
    // callback, which deletes the state.
    if (!za)
        zip_source_free(source);
    return za;
}

}  // namespace bf
