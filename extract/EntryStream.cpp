/*
 * Reads one archive entry with libzip. When aesWithoutCrc is set and the method is store or
 * deflate, the entry is opened with ZIP_FL_COMPRESSED, and deflated data is inflated here with
 * zlib. Open must come before Read, and each Open closes the previous entry. error() returns this
 * class's own error after an inflate failure, and libzip's file error otherwise.
 */
#include "EntryStream.h"

#include <algorithm>
#include <climits>

namespace bf {

namespace {
constexpr size_t kInputSize = 64 * 1024;
}

EntryStream::EntryStream()
{
    zip_error_init(&error_);
}

EntryStream::~EntryStream()
{
    Close();
    zip_error_fini(&error_);
}

void EntryStream::Close()
{
    if (inflating_)
        inflateEnd(&z_);
    inflating_ = false;
    file_.reset();
}

bool EntryStream::Open(zip_t* za, zip_uint64_t index, const char* password, bool aesWithoutCrc, uint16_t method)
{
    Close();
    ownError_ = false;
    ended_ = false;
    // For a stored entry, the raw bytes are the content itself, so no inflater is needed.
    const bool raw = aesWithoutCrc && (method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE);
    file_.reset(zip_fopen_index_encrypted(za, index, raw ? ZIP_FL_COMPRESSED : 0, password));
    if (!file_)
        return false;
    if (raw && method == ZIP_CM_DEFLATE) {
        if (!input_)
            input_.reset(new unsigned char[kInputSize]);
        z_ = z_stream{};
        // A negative window size selects raw deflate, which has no zlib header.
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
            zip_error_set(zip_get_error(za), ZIP_ER_MEMORY, 0);
            file_.reset();
            return false;
        }
        inflating_ = true;
    }
    return true;
}

zip_int64_t EntryStream::Read(char* buffer, size_t length)
{
    return inflating_ ? Inflate(buffer, length) : zip_fread(file_.get(), buffer, length);
}

zip_error_t* EntryStream::error()
{
    return ownError_ ? &error_ : zip_file_get_error(file_.get());
}

zip_int64_t EntryStream::Inflate(char* buffer, size_t length)
{
    if (ended_)
        return 0;
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    // A length above UINT_MAX is clamped, so the call returns a short count.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(length, UINT_MAX));
    while (z_.avail_out > 0) {
        if (z_.avail_in == 0) {
            const zip_int64_t got = zip_fread(file_.get(), input_.get(), kInputSize);
            if (got < 0)
                return -1;
            z_.next_in = input_.get();
            z_.avail_in = static_cast<uInt>(got);
        }
        // Recorded before inflate, to tell whether any input was offered this round.
        const bool noInput = z_.avail_in == 0;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            ended_ = true;
            // Reading on to the end of the entry lets libzip check the
            // authentication code.
            char rest[512];
            zip_int64_t got;
            while ((got = zip_fread(file_.get(), rest, sizeof rest)) > 0) {
            }
            // A libzip error on this final read, such as a failed authentication check, fails the
            // call.
            if (got < 0)
                return -1;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            zip_error_set(&error_, rc == Z_MEM_ERROR ? ZIP_ER_MEMORY : ZIP_ER_COMPRESSED_DATA, 0);
            ownError_ = true;
            return -1;
        }
        // With no input left and inflate unable to make progress, the data has ended early.
        if (noInput && z_.avail_in == 0 && rc == Z_BUF_ERROR) {
            zip_error_set(&error_, ZIP_ER_EOF, 0);  // the data ends before the stream does
            ownError_ = true;
            return -1;
        }
    }
    // Returns the number of bytes produced; once the stream has ended, later calls return 0.
    return static_cast<zip_int64_t>(length - z_.avail_out);
}

}  // namespace bf
