// The main window's start-up and handlers, over the window's controls, the
// settings store, the tray icon control and monitoring.
#pragma once

#include <QString>

#include <functional>

#include "FormControls.h"
#include "SettingsStore.h"

namespace bf {

class cSysTray;

inline constexpr const char* kCaption = "Brackenfold";
inline constexpr const char* kTrayTip = "Quillmere";
inline constexpr const char* kPickerTitle = "Select a folder";
inline constexpr const char* kHandPointerFile = "HAND-M.CUR";

class Form1Logic : public MonitoringEvents {
public:
    Form1Logic(FormControls& form, SettingsStore& settings, cSysTray& tray, Monitoring& monitoring);
    ~Form1Logic() override;
    Form1Logic(const Form1Logic&) = delete;
    Form1Logic& operator=(const Form1Logic&) = delete;

    // Replaceable for tests: nothing here may open a browser or touch the
    // real run-at-logon entry.
    std::function<int()> homePageDraw;
    QString homePage;
    std::function<void()> addToStartUp;
    std::function<void()> removeFromStartUp;
    QString programFolder;  // ends in "/"

    void Form_Load();
    // Shows the window as start-up left it: hidden in the tray, or shown.
    void ShowAfterLoad();
    bool IsLoading() const { return isLoading_; }

    void Option1_Click();
    void Option2_Click();
    void Check5_Click();
    void Check8_Click();
    void Check1_Click();
    void FolderChosen(const QString& path);
    void Check4_Click();
    void Check3_Click();
    void Check2_Click();
    void MouseMove(Control over);
    void Form_Resize();
    void cSysTray1_MouseDblClick(int16_t& Button, int32_t& Id);
    void Form_QueryUnload();

    void OnChangeLine(const QByteArray& line) override;
    void OnListLine(const QByteArray& line) override;
    void OnProgress(const QByteArray& archive, qint64 done, qint64 total) override;
    void OnFolderUnavailable() override;
    void OnFolderLost(const QByteArray& reason) override;
    void OnLogFailed(const QByteArray& reason) override;

private:
    QString Read(const char* key, const QString& defaultValue);
    void Write(const char* key, const QString& value);
    // A push-button check box acts once per press and is left up.
    bool PressOnce(Control button);

    FormControls& form_;
    SettingsStore& settings_;
    cSysTray& tray_;
    Monitoring& monitoring_;
    bool isLoading_ = false;
};

}  // namespace bf
