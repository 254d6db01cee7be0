// Owners for the handles the zip reader holds: libzip archives and entries,
// and plain file descriptors.
#pragma once

#include <zip.h>

#include <unistd.h>

#include <memory>
#include <utility>

namespace bf {

template<auto fn>
struct Deleter {
    template<class T>
    void operator()(T* p) const { fn(p); }
};

using ZipPtr = std::unique_ptr<zip_t, Deleter<zip_discard>>;
using ZipFilePtr = std::unique_ptr<zip_file_t, Deleter<zip_fclose>>;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace bf
