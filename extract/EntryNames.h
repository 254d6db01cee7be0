// Turns an entry name as stored in an archive into a path that can only land
// below the extraction folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bf {

struct SafeEntryName {
    std::vector<std::string> parts;  // folder names then the own name; empty when nothing usable is left
    bool folder = false;             // the name ends in a separator
};

// "/" and "\" both separate folders; empty, "." and ".." parts are dropped, so
// absolute names and climbs end up inside; control characters become "_".
// A part that looks like a staging folder gets a "_" in front, so extracted
// content is never mistaken for the reader's own scratch space.
SafeEntryName MakeSafeEntryName(std::string_view stored);

// The parts joined with "/".
std::string JoinParts(const std::vector<std::string>& parts, size_t count);

}  // namespace bf
