/*
 * Serialises a NOTIFYICONDATA into its 88-byte form: the six 32-bit fields least significant byte
 * first, then the 64 tip bytes unchanged.
 */
#include "NotifyArea.h"

#include <cstring>

namespace bf {

std::array<uint8_t, kNotifyIconDataSize> RecordBytes(const NOTIFYICONDATA& data)
{
    std::array<uint8_t, kNotifyIconDataSize> out {};
    const uint32_t words[] = {data.cbSize, data.hWnd, data.uID, data.uFlags, data.uCallbackMessage, data.hIcon};
    size_t at = 0;
    for (uint32_t w : words) {
        for (int b = 0; b < 4; ++b)
            out[at++] = static_cast<uint8_t>(w >> (8 * b));
    }
    std::memcpy(out.data() + at, data.szTip, sizeof data.szTip);
    return out;
}

}  // namespace bf
