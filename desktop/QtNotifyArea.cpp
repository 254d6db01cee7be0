/*
 * Implements NotifyArea on QSystemTrayIcon. Shell_NotifyIcon calls show, update or hide a single
 * tray icon. Tray activations are turned into the mouse messages a window procedure expects and
 * passed to the procedure set by SetWindowProc. Each instance gets its own numeric handle, and
 * every record must carry that handle and the 88-byte size. The icon must be added before it can
 * be modified, deleted or deliver messages.
 */
#include "QtNotifyArea.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cstring>

#include "TrayPicture.h"

namespace bf {

namespace {

// Ignores every message. It stands in whenever no procedure is set, so proc_ is never null.
intptr_t DefWindowProc(NotifyArea&, uint32_t, uintptr_t, intptr_t)
{
    return 0;
}

// Handles start at 1 and go up by one for each instance.
uint32_t nextWindowHandle = 1;

}  // namespace

std::vector<int32_t> MouseMessagesFor(QSystemTrayIcon::ActivationReason reason, bool activateIsDoubleClick)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        // When the host reports a plain activation for what was a double click, Trigger maps to
        // WM_LBUTTONDBLCLK. Otherwise it maps to a left press and release.
        if (activateIsDoubleClick)
            return {WM_LBUTTONDBLCLK};
        return {WM_LBUTTONDOWN, WM_LBUTTONUP};
    case QSystemTrayIcon::DoubleClick:
        return {WM_LBUTTONDBLCLK, WM_LBUTTONUP};
    case QSystemTrayIcon::Context:
        return {WM_RBUTTONDOWN, WM_RBUTTONUP};
    case QSystemTrayIcon::MiddleClick:
        return {WM_MBUTTONDOWN, WM_MBUTTONUP};
    case QSystemTrayIcon::Unknown:
        break;
    }
    return {};
}

bool StatusNotifierHostPresent()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    if (!bus.interface()->isServiceRegistered(watcher))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks for up to 2000 ms. No reply, an error reply or an empty reply all count as no host.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

QtNotifyArea::QtNotifyArea(QObject* parent)
    : QtNotifyArea(StatusNotifierHostPresent(), parent)
{
}

QtNotifyArea::QtNotifyArea(bool activateIsDoubleClick, QObject* parent)
    : QObject(parent), tray_(this), activateIsDoubleClick_(activateIsDoubleClick),
      handle_(nextWindowHandle++), proc_(&DefWindowProc)
{
    connect(&tray_, &QSystemTrayIcon::activated, this, &QtNotifyArea::Activated);
}

WNDPROC QtNotifyArea::SetWindowProc(WNDPROC proc)
{
    const WNDPROC previous = proc_;
    // A null procedure falls back to the default one, and the previous procedure is returned so a
    // caller can put it back.
    proc_ = proc ? proc : &DefWindowProc;
    return previous;
}

bool QtNotifyArea::Shell_NotifyIcon(uint32_t dwMessage, const NOTIFYICONDATA& data)
{
    if (data.cbSize != kNotifyIconDataSize || data.hWnd != handle_)
        return false;
    switch (dwMessage) {
    case NIM_ADD:
        // A second NIM_ADD without a NIM_DELETE fails. The uID stored here is the one that later
        // modify and delete calls must match.
        if (added_)
            return false;
        iconId_ = data.uID;
        Apply(data);
        tray_.show();
        added_ = true;
        return true;
    case NIM_MODIFY:
        if (!added_ || data.uID != iconId_)
            return false;
        Apply(data);
        return true;
    case NIM_DELETE:
        if (!added_ || data.uID != iconId_)
            return false;
        tray_.hide();
        added_ = false;
        // Clearing the callback message means a later add must set NIF_MESSAGE again before
        // messages flow.
        callbackMessage_ = 0;
        return true;
    default:
        return false;
    }
}

void QtNotifyArea::Apply(const NOTIFYICONDATA& data)
{
    if (data.uFlags & NIF_ICON)
        tray_.setIcon(TrayPicture::IconForHandle(data.hIcon));
    if (data.uFlags & NIF_TIP)
        tray_.setToolTip(QString::fromUtf8(data.szTip, static_cast<qsizetype>(strnlen(data.szTip, sizeof data.szTip))));
    if (data.uFlags & NIF_MESSAGE)
        callbackMessage_ = data.uCallbackMessage;
}

void QtNotifyArea::Activated(QSystemTrayIcon::ActivationReason reason)
{
    for (const int32_t message : MouseMessagesFor(reason, activateIsDoubleClick_)) {
        // This is checked before each message because the procedure may delete the icon: if it
        // does so on WM_LBUTTONDOWN, the WM_LBUTTONUP is never sent.
        if (!added_ || callbackMessage_ == 0)
            return;
        proc_(*this, callbackMessage_, iconId_, message);
    }
}

}  // namespace bf
