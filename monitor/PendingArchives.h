// Files that were still empty when the handler saw them, in arrival order,
// to be tried again after later changes. Lives for the whole program.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ArchiveHandler.h"

namespace bf {

class PendingArchives : public PendingList {
public:
    // A path already listed is not added twice: a second copy would hand the
    // same archive over again after the first was extracted.
    void AddPendingArchive(const std::string& path) override;
    // Removes the first entry equal to the path; the rest keep their order.
    void RemovePendingArchive(const std::string& path) override;
    bool Contains(const std::string& path) const;
    std::vector<std::string> Entries() const;
    bool Empty() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

}  // namespace bf
