// Paths the program itself is about to publish into a watched tree, so the
// watcher can tell its own renames from files that arrive.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace bf {

class PublishedPaths {
public:
    // Called by the extractor just before it renames into place.
    void Add(const std::string& path);
    // Called by the watcher for an arriving path: true (and forgotten) when
    // it was one of ours.
    bool Consume(const std::string& path);

private:
    static constexpr size_t kLimit = 4096;  // oldest forgotten first: a path outside every watch is never consumed
    std::mutex mutex_;
    std::unordered_map<std::string, unsigned> counts_;
    std::deque<std::string> order_;
};

}  // namespace bf
