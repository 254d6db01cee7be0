// The tray icon control: one icon with a tip in the notification area, and
// the icon's mouse actions raised as events for the host window.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "NotifyArea.h"
#include "TrayPicture.h"

namespace bf {

inline constexpr const char* kDefaultTrayTip = "Telnet Server";

// Events of the control. Arguments are references: TrayWndProc passes Id on
// as the message's wParam after the events have run.
struct TrayEvents {
    std::function<void(int32_t& Id)> MouseMove;
    std::function<void(int16_t& Button, int32_t& Id)> MouseDown;
    std::function<void(int16_t& Button, int32_t& Id)> MouseUp;
    std::function<void(int16_t& Button, int32_t& Id)> MouseDblClick;
    // "InTray", "TrayIcon" or "TrayTip": the saved state must be written again.
    std::function<void(const char* property)> PropertyChanged;
};

// The control's saved state; an absent value loads its default.
struct TrayProperties {
    std::optional<bool> InTray;
    Picture TrayIcon;
    std::optional<QString> TrayTip;
};

class cSysTray {
public:
    // runMode false: hosted by a designer, which never adds the icon.
    cSysTray(NotifyArea& window, Picture ownPicture, bool runMode = true);
    ~cSysTray();
    cSysTray(const cSysTray&) = delete;
    cSysTray& operator=(const cSysTray&) = delete;

    void InitProperties();
    void ReadProperties(const TrayProperties& saved);
    TrayProperties WriteProperties() const;

    Picture TrayIcon() const { return trayIcon_; }
    void SetTrayIcon(const Picture& Icon);
    QString TrayTip() const { return trayTip_; }
    void SetTrayTip(const QString& Tip);
    bool InTray() const { return inTray_; }
    void SetInTray(bool Show);

    Picture OwnPicture() const { return ownPicture_; }

    // Raises the event of one mouse message; called by TrayWndProc.
    void TrayCallback(int32_t& Msg, int32_t& Id);

    TrayEvents events;

private:
    void AddTrayIcon(uint32_t hWnd, int32_t Id, const QString& Tip, const Picture& Icon);
    void DeleteTrayIcon(uint32_t hWnd, int32_t Id);
    void Changed(const char* property);

    NotifyArea& window_;
    const bool runMode_;
    const int32_t trayId_ = 0;
    const uint32_t trayHwnd_;
    bool trayAdded_ = false;
    Picture ownPicture_;
    Picture trayIcon_;
    QString trayTip_;
    bool inTray_ = false;
};

// Fills the record's tip: the text cut to 63 bytes at a character boundary,
// a NUL, and blanks to the end of the field.
void FillTip(NOTIFYICONDATA& data, const QString& tip);

}  // namespace bf
