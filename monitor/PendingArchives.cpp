/*
 * Keeps a mutex-guarded list of paths in arrival order. Every method holds the lock for its whole
 * body and searches linearly, so calls from the dispatch thread and from the owning thread never
 * see a half-changed list.
 */
#include "PendingArchives.h"

#include <algorithm>

namespace bf {

void PendingArchives::AddPendingArchive(const std::string& path)
{
    std::lock_guard lock(mutex_);
    if (std::find(entries_.begin(), entries_.end(), path) == entries_.end())
        entries_.push_back(path);
}

void PendingArchives::RemovePendingArchive(const std::string& path)
{
    std::lock_guard lock(mutex_);
    auto it = std::find(entries_.begin(), entries_.end(), path);
    if (it != entries_.end())
        entries_.erase(it);
}

bool PendingArchives::Contains(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    return std::find(entries_.begin(), entries_.end(), path) != entries_.end();
}

std::vector<std::string> PendingArchives::Entries() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can iterate without holding the lock.
    return entries_;
}

bool PendingArchives::Empty() const
{
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

}  // namespace bf
