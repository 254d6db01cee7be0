// Owners for the handles the zip reader holds: libzip archives and entries,
// and plain file descriptors (UniqueFd).
#pragma once

#include <zip.h>

#include <memory>

#include "UniqueFd.h"

namespace bf {

template<auto fn>
struct Deleter {
    template<class T>
    void operator()(T* p) const { fn(p); }
};

using ZipPtr = std::unique_ptr<zip_t, Deleter<zip_discard>>;
using ZipFilePtr = std::unique_ptr<zip_file_t, Deleter<zip_fclose>>;

}  // namespace bf
