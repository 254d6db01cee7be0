/*
 * Splits a stored entry name on either slash and keeps only usable parts. Control bytes are
 * replaced, and parts with the staging prefix are renamed. JoinParts puts a leading run of parts
 * back together with "/".
 */
#include "EntryNames.h"

#include "ZipReader.h"

namespace bf {

SafeEntryName MakeSafeEntryName(std::string_view stored)
{
    SafeEntryName result;
    // Example: "../a\\b/./c" gives the parts a, b and c, with folder false.
    result.folder = !stored.empty() && (stored.back() == '/' || stored.back() == '\\');
    std::string part;
    auto finish = [&] {
        if (!part.empty() && part != "." && part != "..") {
            if (part.starts_with(kStagingPrefix))
                part.insert(part.begin(), '_');
            result.parts.push_back(std::move(part));
        }
        part.clear();
    };
    for (char c : stored) {
        if (c == '/' || c == '\\') {
            finish();
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are kept, so UTF-8 names survive.
        part.push_back(u < 0x20 || u == 0x7F ? '_' : c);
    }
    finish();
    return result;
}

std::string JoinParts(const std::vector<std::string>& parts, size_t count)
{
    std::string path;
    // A count larger than the number of parts is clamped.
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i)
            path += '/';
        path += parts[i];
    }
    return path;
}

}  // namespace bf
