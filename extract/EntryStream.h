// The decoded bytes of one archive entry, read in pieces.
#pragma once

#include "ZipHandles.h"

#include <zlib.h>

#include <memory>

namespace bf {

// libzip decodes every entry itself, except AES entries without a CRC (the
// AE-2 kind that 7-Zip and WinZip write): libzip 1.7 reports a CRC error at
// their end although they are sound. For those, libzip only decrypts and
// checks the authentication code, and stored or deflated data is decoded here.
class EntryStream {
public:
    EntryStream();
    ~EntryStream();
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    // False on failure, with the reason in zip_get_error(za).
    bool Open(zip_t* za, zip_uint64_t index, const char* password, bool aesWithoutCrc, uint16_t method);
    // Bytes read into buffer, 0 at the end, -1 on failure (reason in error()).
    zip_int64_t Read(char* buffer, size_t length);
    zip_error_t* error();
    void Close();

private:
    zip_int64_t Inflate(char* buffer, size_t length);

    ZipFilePtr file_;
    zip_error_t error_;
    bool ownError_ = false;
    bool inflating_ = false;
    bool ended_ = false;
    z_stream z_{};
    std::unique_ptr<unsigned char[]> input_;
};

}  // namespace bf
