/*
 * Holds the tray state (shown, icon, tip) and, once the icon has been added, copies each change
 * into the notification area as a NotifyArea record. Showing the icon in run mode installs
 * TrayWndProc and stores this control as the window's user data. Icon callbacks then come back to
 * TrayCallback, which turns them into events. Hiding the icon deletes it and puts back the
 * previous procedure. Each setter that takes effect reports its property through PropertyChanged.
 */
#include "cSysTray.h"

#include <QByteArray>

#include <cstring>

#include "mSysTray.h"

namespace bf {

void FillTip(NOTIFYICONDATA& data, const QString& tip)
{
    QByteArray bytes = tip.toUtf8();
    // Example: a limit L that falls on the second byte of a two-byte character at L-1..L finds a
    // continuation byte there, so cut drops to L-1 and the whole character is left out.
    if (bytes.size() > kTipChars - 1) {
        qsizetype cut = kTipChars - 1;
        // Never split a character: back off over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
            --cut;
        bytes.truncate(cut);
    }
    // Blanks fill the field first, so everything after the NUL is spaces.
    std::memset(data.szTip, ' ', sizeof data.szTip);
    std::memcpy(data.szTip, bytes.constData(), static_cast<size_t>(bytes.size()));
    data.szTip[bytes.size()] = '\0';
}

cSysTray::cSysTray(NotifyArea& window, Picture ownPicture, bool runMode)
    : window_(window), runMode_(runMode), trayHwnd_(window.WindowHandle()), ownPicture_(std::move(ownPicture))
{
}

cSysTray::~cSysTray()
{
    // Takes the icon off and puts back the previous procedure if the control is still shown.
    if (InTray())
        SetInTray(false);
}

void cSysTray::InitProperties()
{
    SetInTray(false);
    SetTrayTip(kDefaultTrayTip);
    SetTrayIcon(ownPicture_);
}

void cSysTray::ReadProperties(const TrayProperties& saved)
{
    // InTray is applied first, so an icon added here is later updated with the icon and tip by
    // NIM_MODIFY.
    SetInTray(saved.InTray.value_or(false));
    // A saved picture that is not of type Icon is turned down by SetTrayIcon, which leaves the
    // current icon in place.
    SetTrayIcon(saved.TrayIcon ? saved.TrayIcon : ownPicture_);
    SetTrayTip(saved.TrayTip.value_or(kDefaultTrayTip));
}

TrayProperties cSysTray::WriteProperties() const
{
    return TrayProperties {inTray_, trayIcon_, trayTip_};
}

void cSysTray::SetTrayIcon(const Picture& Icon)
{
    // A null picture or a bitmap is ignored, and no change is reported.
    if (!Icon || Icon->type() != TrayPicture::Icon)
        return;
    if (trayAdded_) {
        NOTIFYICONDATA data;
        data.hWnd = trayHwnd_;
        data.uID = static_cast<uint32_t>(trayId_);
        data.hIcon = Icon->handle();
        // Only the icon is sent; the tip and callback already set in the area stay as they are.
        data.uFlags = NIF_ICON;
        data.cbSize = kNotifyIconDataSize;
        window_.Shell_NotifyIcon(NIM_MODIFY, data);
    }
    trayIcon_ = Icon;
    // The accepted icon also becomes the fallback that ReadProperties uses when nothing was saved.
    ownPicture_ = Icon;
    Changed("TrayIcon");
}

void cSysTray::SetTrayTip(const QString& Tip)
{
    if (trayAdded_) {
        NOTIFYICONDATA data;
        data.hWnd = trayHwnd_;
        data.uID = static_cast<uint32_t>(trayId_);
        FillTip(data, Tip);
        data.uFlags = NIF_TIP;
        data.cbSize = kNotifyIconDataSize;
        window_.Shell_NotifyIcon(NIM_MODIFY, data);
    }
    trayTip_ = Tip;
    Changed("TrayTip");
}

void cSysTray::SetInTray(bool Show)
{
    // An unchanged value returns here without raising PropertyChanged.
    if (Show == inTray_)
        return;
    if (Show) {
        // In designer mode inTray_ becomes true, but nothing is added to the area.
        if (runMode_) {
            // The procedure and the user data are put in place before NIM_ADD, so the control can
            // be reached once the icon can be activated.
            mSysTray::PrevWndProc = window_.SetWindowProc(&mSysTray::TrayWndProc);
            window_.SetUserData(this);
            AddTrayIcon(trayHwnd_, trayId_, trayTip_, trayIcon_);
            trayAdded_ = true;
        }
    } else if (trayAdded_) {
        DeleteTrayIcon(trayHwnd_, trayId_);
        window_.SetWindowProc(mSysTray::PrevWndProc);
        trayAdded_ = false;
    }
    inTray_ = Show;
    Changed("InTray");
}

void cSysTray::AddTrayIcon(uint32_t hWnd, int32_t Id, const QString& Tip, const Picture& Icon)
{
    NOTIFYICONDATA data;
    data.hWnd = hWnd;
    data.uID = static_cast<uint32_t>(Id);
    if (Icon) {
        data.hIcon = Icon->handle();
        data.uFlags |= NIF_ICON;
        trayIcon_ = Icon;
    }
    // An empty tip leaves NIF_TIP unset, so the icon is added without a tip.
    if (!Tip.isEmpty()) {
        FillTip(data, Tip);
        data.uFlags |= NIF_TIP;
        trayTip_ = Tip;
    }
    data.uCallbackMessage = WM_TRAYCALLBACK;
    data.uFlags |= NIF_MESSAGE;
    data.cbSize = kNotifyIconDataSize;
    window_.Shell_NotifyIcon(NIM_ADD, data);
}

void cSysTray::DeleteTrayIcon(uint32_t hWnd, int32_t Id)
{
    NOTIFYICONDATA data;
    data.hWnd = hWnd;
    data.uID = static_cast<uint32_t>(Id);
    data.uFlags = 0;
    data.cbSize = kNotifyIconDataSize;
    window_.Shell_NotifyIcon(NIM_DELETE, data);
}

void cSysTray::TrayCallback(int32_t& Msg, int32_t& Id)
{
    // The button is passed as a copy, so an event's change to it stays local. Id is a reference,
    // so a changed Id goes back to TrayWndProc.
    auto raise = [&Id](const std::function<void(int16_t&, int32_t&)>& event, int16_t button) {
        if (event)
            event(button, Id);
    };
    switch (Msg) {
    case WM_MOUSEMOVE:
        if (events.MouseMove)
            events.MouseMove(Id);
        break;
    // Button numbers are 1 for left and 2 for right. Any other message raises nothing.
    case WM_LBUTTONDOWN: raise(events.MouseDown, 1); break;
    case WM_RBUTTONDOWN: raise(events.MouseDown, 2); break;
    case WM_LBUTTONUP: raise(events.MouseUp, 1); break;
    case WM_RBUTTONUP: raise(events.MouseUp, 2); break;
    case WM_LBUTTONDBLCLK: raise(events.MouseDblClick, 1); break;
    case WM_RBUTTONDBLCLK: raise(events.MouseDblClick, 2); break;
    default: break;
    }
}

void cSysTray::Changed(const char* property)
{
    if (events.PropertyChanged)
        events.PropertyChanged(property);
}

}  // namespace bf
