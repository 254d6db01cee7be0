/*
 * Carries the main window's start-up and its handlers: each one reads or sets controls through
 * FormControls, writes the matching setting, and calls monitoring or the tray control. Form_Load
 * must run first, then ShowAfterLoad. Monitoring reports arrive through the MonitoringEvents
 * overrides and end up in the change list, the progress bar or the folder message.
 */
#include "Form1Logic.h"

#include "Main.h"
#include "Shared.h"
#include "cSysTray.h"
#include "mStartUp.h"

namespace bf {

namespace {
// Settings keep switches as the text On or Off.
QString On(bool on) { return on ? QStringLiteral("On") : QStringLiteral("Off"); }
}  // namespace

Form1Logic::Form1Logic(FormControls& form, SettingsStore& settings, cSysTray& tray, Monitoring& monitoring)
    : homePageDraw(&DrawOneToHundred), homePage(HomePageAddress()), addToStartUp(&AddToStartUp),
      removeFromStartUp(&RemoveFromStartUp), programFolder(QString::fromStdString(ProgramFolder())),
      form_(form), settings_(settings), tray_(tray), monitoring_(monitoring)
{
    // Only stores references and hooks callbacks; the window's widgets do not exist yet when this
    // runs.
    monitoring_.SetEvents(this);
    tray_.events.MouseDblClick = [this](int16_t& Button, int32_t& Id) { cSysTray1_MouseDblClick(Button, Id); };
}

Form1Logic::~Form1Logic()
{
    // Monitoring may outlive the window by a few queued reports.
    monitoring_.SetEvents(nullptr);
    // Cleared so the tray control cannot call into this object once it is gone.
    tray_.events.MouseDblClick = nullptr;
}

QString Form1Logic::Read(const char* key, const QString& defaultValue)
{
    return settings_.Read(kSettingsApp, kSettingsSection, key, defaultValue);
}

void Form1Logic::Write(const char* key, const QString& value)
{
    settings_.Write(kSettingsApp, kSettingsSection, key, value);
}

void Form1Logic::Form_Load()
{
    // While loading, Check5_Click does nothing, so restoring the saved box neither writes the
    // setting nor touches the run-at-logon entry.
    isLoading_ = true;
    form_.MoveTo(CenterForm(form_.ScreenArea(), form_.OuterSize()));
    form_.SetCaption(kCaption);

    const QString cursorFile = programFolder + kHandPointerFile;
    if (FileExists(cursorFile.toStdString()))
        form_.LoadHandPointer(cursorFile);

    VisitHomePage(homePageDraw, [this](const QUrl& url) { form_.OpenUrl(url); }, homePage);

    form_.SetText1(Read(kKeyFolders, QString()));

    tray_.SetTrayTip(kTrayTip);
    tray_.SetInTray(true);

    // Any saved value other than 1 selects option 2; the handler is called directly because
    // SelectOption raises none, and it passes the option on to monitoring.
    if (Read(kKeyOption, QStringLiteral("1")) == QLatin1String("1")) {
        form_.SelectOption(1);
        Option1_Click();
    } else {
        form_.SelectOption(2);
        Option2_Click();
    }

    // Only the exact text On switches this on, and the handler runs only when the box has to
    // change.
    const bool startup = Read(kKeyWindowsStartup, QStringLiteral("Off")) == QLatin1String("On");
    if (form_.IsChecked(Control::Check5) != startup) {
        form_.SetChecked(Control::Check5, startup);
        Check5_Click();
    }

    const bool minimized = Read(kKeyMinimized, QStringLiteral("Off")) == QLatin1String("On");
    if (form_.IsChecked(Control::Check8) != minimized) {
        form_.SetChecked(Control::Check8, minimized);
        Check8_Click();
    }

    // Starting minimised goes through Form_Resize, which hides the window only when there is a
    // tray to restore it from.
    if (form_.IsChecked(Control::Check8)) {
        form_.SetMinimized(true);
        Form_Resize();
    }
    isLoading_ = false;
}

void Form1Logic::ShowAfterLoad()
{
    // The window is left hidden only when start-up put it in the tray.
    if (form_.IsMinimized() && form_.TrayAvailable())
        return;
    form_.SetShown(true);
}

void Form1Logic::Option1_Click()
{
    Write(kKeyOption, QStringLiteral("1"));
    monitoring_.SetExtractOption(1);
}

void Form1Logic::Option2_Click()
{
    Write(kKeyOption, QStringLiteral("2"));
    monitoring_.SetExtractOption(2);
}

void Form1Logic::Check5_Click()
{
    if (isLoading_)
        return;
    if (form_.IsChecked(Control::Check5)) {
        form_.SetControlVisible(Control::Check8, true);
        Write(kKeyWindowsStartup, On(true));
        addToStartUp();
    } else {
        // Starting in the tray only applies with run-at-logon, so turning that off also clears and
        // hides it.
        if (form_.IsChecked(Control::Check8)) {
            form_.SetChecked(Control::Check8, false);
            Check8_Click();
        }
        form_.SetControlVisible(Control::Check8, false);
        Write(kKeyWindowsStartup, On(false));
        removeFromStartUp();
    }
}

void Form1Logic::Check8_Click()
{
    Write(kKeyMinimized, On(form_.IsChecked(Control::Check8)));
}

bool Form1Logic::PressOnce(Control button)
{
    // A click toggles the button on, so checked means a fresh press; putting it back up makes the
    // next click a press too.
    if (!form_.IsChecked(button))
        return false;
    form_.SetChecked(button, false);
    return true;
}

void Form1Logic::Check1_Click()
{
    if (PressOnce(Control::Check1))
        form_.BrowseForFolder(kPickerTitle);
}

void Form1Logic::FolderChosen(const QString& path)
{
    // Empty means the picker was cancelled, and the old folder stays.
    if (path.isEmpty())
        return;
    form_.SetText1(path);
    Write(kKeyFolders, path);
}

void Form1Logic::Check4_Click()
{
    if (PressOnce(Control::Check4))
        form_.OpenUrl(QUrl::fromLocalFile(monitoring_.LogPath()));
}

void Form1Logic::Check3_Click()
{
    if (!PressOnce(Control::Check3))
        return;
    form_.SetControlVisible(Control::Check3, false);
    form_.SetControlVisible(Control::Check2, true);
    // The folder text and sub-folder box are read at the moment of the press.
    monitoring_.Start(form_.Text1(), form_.IsChecked(Control::IncludeSubDirCheck));
}

void Form1Logic::Check2_Click()
{
    if (!PressOnce(Control::Check2))
        return;
    form_.SetControlVisible(Control::Check3, true);
    form_.SetControlVisible(Control::Check2, false);
    monitoring_.Stop();
    form_.HideProgress();
}

void Form1Logic::MouseMove(Control over)
{
    // The four push buttons take the hand pointer and these plain controls the default one; the
    // frame, options and two start-up boxes leave it as it was.
    switch (over) {
    case Control::Check1:
    case Control::Check2:
    case Control::Check3:
    case Control::Check4:
        form_.SetPointerCustom(true);
        break;
    case Control::Form:
    case Control::Text1:
    case Control::List1:
    case Control::Label1:
    case Control::IncludeSubDirCheck:
        form_.SetPointerCustom(false);
        break;
    case Control::Frame1:
    case Control::Option1:
    case Control::Option2:
    case Control::Check5:
    case Control::Check8:
        break;
    }
}

void Form1Logic::Form_Resize()
{
    // Without a notification area a hidden window could never come back.
    if (form_.IsMinimized() && form_.TrayAvailable())
        form_.SetShown(false);
}

void Form1Logic::cSysTray1_MouseDblClick(int16_t& Button, int32_t& /*Id*/)
{
    // Only button 1 counts, and only while minimised; the Id is ignored.
    if (form_.IsMinimized() && Button == 1) {
        form_.SetMinimized(false);
        form_.SetShown(true);
    }
}

void Form1Logic::Form_QueryUnload()
{
    tray_.SetInTray(false);
    monitoring_.Close();
}

void Form1Logic::OnChangeLine(const QByteArray& line)
{
    form_.AddListItem(QString::fromUtf8(line));
}

void Form1Logic::OnListLine(const QByteArray& line)
{
    form_.AddListItem(QString::fromUtf8(line));
}

void Form1Logic::OnProgress(const QByteArray& archive, qint64 done, qint64 total)
{
    // A total of 0 hides the bar.
    if (total == 0)
        form_.HideProgress();
    else
        form_.ShowProgress(QString::fromUtf8(archive), done, total);
}

void Form1Logic::OnFolderUnavailable()
{
    form_.ShowFolderMessage();
}

// The reason is not shown; this gives the same message as an unavailable folder.
void Form1Logic::OnFolderLost(const QByteArray& /*reason*/)
{
    form_.ShowFolderMessage();
}

void Form1Logic::OnLogFailed(const QByteArray& /*reason*/)
{
    // Monitoring has put the reason into the change list already.
}

}  // namespace bf
