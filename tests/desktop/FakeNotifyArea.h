// A notification area that records every call, and every message that
// reaches the owner window's own procedure, as text.
#pragma once

#include <QString>
#include <QStringList>

#include <cstring>
#include <vector>

#include "NotifyArea.h"

namespace bf::test {

class FakeNotifyArea : public NotifyArea {
public:
    struct Record {
        uint32_t message;
        NOTIFYICONDATA data;
    };

    bool Shell_NotifyIcon(uint32_t dwMessage, const NOTIFYICONDATA& data) override
    {
        static const char* const names[] = {"NIM_ADD", "NIM_MODIFY", "NIM_DELETE"};
        calls << QString::fromLatin1(dwMessage < 3 ? names[dwMessage] : "NIM_?");
        records.push_back({dwMessage, data});
        return true;
    }
    uint32_t WindowHandle() const override { return 0x1234; }
    WNDPROC SetWindowProc(WNDPROC proc) override
    {
        calls << (proc == &OwnProc ? QStringLiteral("SetWindowProc(own)") : QStringLiteral("SetWindowProc(hook)"));
        const WNDPROC previous = proc_;
        proc_ = proc;
        return previous;
    }
    void SetUserData(void* data) override
    {
        calls << QStringLiteral("SetUserData");
        userData_ = data;
    }
    void* GetUserData() const override { return userData_; }

    // Delivers a message the way the shell does: to the current procedure.
    intptr_t Send(uint32_t uMsg, uintptr_t wParam, intptr_t lParam) { return proc_(*this, uMsg, wParam, lParam); }
    bool Hooked() const { return proc_ != &OwnProc; }

    QStringList calls;
    std::vector<Record> records;
    QStringList ownProcMessages;  // "uMsg wParam lParam"

private:
    static intptr_t OwnProc(NotifyArea& hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam)
    {
        static_cast<FakeNotifyArea&>(hWnd).ownProcMessages << QStringLiteral("%1 %2 %3").arg(uMsg).arg(wParam).arg(lParam);
        return 42;
    }

    WNDPROC proc_ = &OwnProc;
    void* userData_ = nullptr;
};

}  // namespace bf::test
