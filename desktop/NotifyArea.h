// The notification area as the tray control talks to it: the shell's icon
// record and the owner window whose procedure receives the icon's mouse
// messages. A Qt backend implements it on Linux; tests use a recording fake.
#pragma once

#include <array>
#include <cstdint>

namespace bf {

// Shell_NotifyIcon operations.
inline constexpr uint32_t NIM_ADD = 0;
inline constexpr uint32_t NIM_MODIFY = 1;
inline constexpr uint32_t NIM_DELETE = 2;

// NOTIFYICONDATA.uFlags
inline constexpr uint32_t NIF_MESSAGE = 1;
inline constexpr uint32_t NIF_ICON = 2;
inline constexpr uint32_t NIF_TIP = 4;

// WM_USER + 101: the message the owner window gets for the icon's mouse actions.
inline constexpr uint32_t WM_TRAYCALLBACK = 1125;

// Mouse messages carried in the callback's lParam.
inline constexpr int32_t WM_MOUSEMOVE = 512;
inline constexpr int32_t WM_LBUTTONDOWN = 513;
inline constexpr int32_t WM_LBUTTONUP = 514;
inline constexpr int32_t WM_LBUTTONDBLCLK = 515;
inline constexpr int32_t WM_RBUTTONDOWN = 516;
inline constexpr int32_t WM_RBUTTONUP = 517;
inline constexpr int32_t WM_RBUTTONDBLCLK = 518;
inline constexpr int32_t WM_MBUTTONDOWN = 519;
inline constexpr int32_t WM_MBUTTONUP = 520;
inline constexpr int32_t WM_MBUTTONDBLCLK = 521;

inline constexpr uint32_t kNotifyIconDataSize = 88;
inline constexpr int kTipChars = 64;

// First version of the record, ANSI form. Every operation starts from a
// zero record and fills only its own fields.
struct NOTIFYICONDATA {
    uint32_t cbSize = 0;
    uint32_t hWnd = 0;
    uint32_t uID = 0;
    uint32_t uFlags = 0;
    uint32_t uCallbackMessage = 0;
    uint32_t hIcon = 0;
    char szTip[kTipChars] = {};
};
static_assert(sizeof(NOTIFYICONDATA) == kNotifyIconDataSize);

// The record as the shell receives it: 88 bytes, little-endian.
std::array<uint8_t, kNotifyIconDataSize> RecordBytes(const NOTIFYICONDATA& data);

class NotifyArea;
using WNDPROC = intptr_t (*)(NotifyArea& hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);

class NotifyArea {
public:
    virtual ~NotifyArea() = default;

    // Shell_NotifyIconA. Callers never look at the result.
    virtual bool Shell_NotifyIcon(uint32_t dwMessage, const NOTIFYICONDATA& data) = 0;

    // The icon's owner window: its handle, its window procedure slot
    // (SetWindowLong GWL_WNDPROC, returning the previous procedure) and
    // its user-data slot (GWL_USERDATA).
    virtual uint32_t WindowHandle() const = 0;
    virtual WNDPROC SetWindowProc(WNDPROC proc) = 0;
    virtual void SetUserData(void* data) = 0;
    virtual void* GetUserData() const = 0;
};

}  // namespace bf
