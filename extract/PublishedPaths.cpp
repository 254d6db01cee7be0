/*
 * Keeps a bounded multiset of paths: counts_ says how many pending Adds each path has, and order_
 * lists them oldest first, so once more than kLimit are held the oldest are forgotten.
 */
#include "PublishedPaths.h"

namespace bf {

void PublishedPaths::Add(const std::string& path)
{
    std::lock_guard lock(mutex_);
    ++counts_[path];
    order_.push_back(path);
    while (order_.size() > kLimit) {
        auto it = counts_.find(order_.front());
        if (it != counts_.end() && --it->second == 0)
            counts_.erase(it);
        order_.pop_front();
    }
}

bool PublishedPaths::Consume(const std::string& path)
{
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    if (it == counts_.end())
        return false;
    if (--it->second == 0)
        counts_.erase(it);
    for (auto o = order_.begin(); o != order_.end(); ++o) {
        if (*o == path) {
            order_.erase(o);
            break;
        }
    }
    return true;
}

}  // namespace bf
