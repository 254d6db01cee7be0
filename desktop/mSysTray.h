// The tray control's window procedure: it raises the control's events for
// the icon's callback message and passes every message on.
#pragma once

#include "NotifyArea.h"

namespace bf::mSysTray {

// The procedure that was in place before TrayWndProc; one for the program.
extern WNDPROC PrevWndProc;

intptr_t TrayWndProc(NotifyArea& hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);

}  // namespace bf::mSysTray
