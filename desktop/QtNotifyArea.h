// The notification area on Linux through QSystemTrayIcon. Activations of
// the icon come back as the owner window's callback message, with the icon
// id in wParam and a mouse message in lParam.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>

#include <vector>

#include "NotifyArea.h"

namespace bf {

// The mouse messages one activation stands for. Hosts of the
// StatusNotifierItem kind report a single "activate" and never a double
// click; there the activation counts as the left double click.
std::vector<int32_t> MouseMessagesFor(QSystemTrayIcon::ActivationReason reason, bool activateIsDoubleClick);

// True when the session's tray is a StatusNotifierItem host, the case in
// which Qt shows the icon over D-Bus.
bool StatusNotifierHostPresent();

class QtNotifyArea : public QObject, public NotifyArea {
    Q_OBJECT
public:
    explicit QtNotifyArea(QObject* parent = nullptr);
    QtNotifyArea(bool activateIsDoubleClick, QObject* parent);

    bool Shell_NotifyIcon(uint32_t dwMessage, const NOTIFYICONDATA& data) override;
    uint32_t WindowHandle() const override { return handle_; }
    WNDPROC SetWindowProc(WNDPROC proc) override;
    void SetUserData(void* data) override { userData_ = data; }
    void* GetUserData() const override { return userData_; }

    QSystemTrayIcon& Icon() { return tray_; }

private:
    void Activated(QSystemTrayIcon::ActivationReason reason);
    void Apply(const NOTIFYICONDATA& data);

    QSystemTrayIcon tray_;
    const bool activateIsDoubleClick_;
    const uint32_t handle_;
    WNDPROC proc_;
    void* userData_ = nullptr;
    uint32_t callbackMessage_ = 0;
    uint32_t iconId_ = 0;
    bool added_ = false;
};

}  // namespace bf
