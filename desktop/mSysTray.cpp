/*
 * Catches the tray callback message and has the control stored as user data raise its events. It
 * then passes every message on to the previous procedure, with any Id or Msg changed by an event
 * written back into wParam and lParam.
 */
#include "mSysTray.h"

#include "cSysTray.h"

namespace bf::mSysTray {

WNDPROC PrevWndProc = nullptr;

intptr_t TrayWndProc(NotifyArea& hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam)
{
    if (uMsg == WM_TRAYCALLBACK) {
        // Borrowed: the control outlives its icon and owns itself.
        if (auto* control = static_cast<cSysTray*>(hWnd.GetUserData())) {
            int32_t Msg = static_cast<int32_t>(lParam);
            int32_t Id = static_cast<int32_t>(wParam);
            control->TrayCallback(Msg, Id);
            lParam = Msg;
            wParam = static_cast<uintptr_t>(static_cast<uint32_t>(Id));
        }
    }
    // With no previous procedure, the result is 0.
    return PrevWndProc ? PrevWndProc(hWnd, uMsg, wParam, lParam) : 0;
}

}  // namespace bf::mSysTray
