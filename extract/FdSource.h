// A libzip source that reads an open file with pread(), so any number of
// archive handles, one per thread, can read the same file independently and
// keep reading the file they were given even when its path is deleted or
// replaced meanwhile.
#pragma once

#include "ZipHandles.h"

namespace bf {

// Opens the archive in fd read-only. The fd stays owned by the caller and
// must outlive the handle. On failure returns null with the reason in error.
ZipPtr OpenZipOnFd(int fd, zip_error_t& error);

}  // namespace bf
