/*
 * Keeps a one-line note of the archive in progress for each watched folder, stored in a file named
 * from a hash of the folder path. Set writes the note, Clear removes it only if this object wrote
 * it, and Take reads any note already there, for example one left by an earlier run, and deletes
 * it.
 */
#include "InflightNote.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Shared.h"
#include "UniqueFd.h"

namespace bf {

InflightNote::InflightNote(const std::string& folder)
{
    // The same folder string always gives the same name: "inflight-" followed by 16 hex digits.
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a: a short stable name per folder
    for (const unsigned char c : folder)
        hash = (hash ^ c) * 1099511628211ULL;
    char name[40];
    std::snprintf(name, sizeof name, "inflight-%016llx", static_cast<unsigned long long>(hash));
    const std::string dir = UserStateFolder() + "brackenfold/";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    path_ = dir + name;
}

void InflightNote::Set(const std::string& archive)
{
    // Written aside and renamed, so a kill never leaves half a path.
    const std::string temp = path_ + ".new";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        return;
    // set_ becomes true only after the rename, so Clear never unlinks a note that Set did not
    // finish.
    if (::write(fd.get(), archive.data(), archive.size()) == static_cast<ssize_t>(archive.size()) &&
        ::rename(temp.c_str(), path_.c_str()) == 0)
        set_ = true;
}

void InflightNote::Clear()
{
    if (set_)
        ::unlink(path_.c_str());
    set_ = false;
}

std::string InflightNote::Take()
{
    std::string archive;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return archive;
    char buf[4096];
    ssize_t n;
    // Reads until end of file or an error, and then unlinks the note either way.
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
        archive.append(buf, static_cast<size_t>(n));
    ::unlink(path_.c_str());
    return archive;
}

}  // namespace bf
