// Plain models of the window's controls, the settings store and monitoring.
// Everything they are asked to do goes into one journal, in order.
#pragma once

#include <QMap>
#include <QStringList>

#include "FormControls.h"
#include "SettingsStore.h"

namespace bf::test {

// Keeps settings in a map keyed application/section/key. Read falls back to the given default, and
// only Write goes into the journal, as key=value.
class FakeSettings : public SettingsStore {
public:
    explicit FakeSettings(QStringList& journal) : journal_(journal) {}
    QString Read(const QString& application, const QString& section, const QString& key,
                 const QString& defaultValue) override
    {
        return values.value(application + '/' + section + '/' + key, defaultValue);
    }
    void Write(const QString& application, const QString& section, const QString& key, const QString& value) override
    {
        values[application + '/' + section + '/' + key] = value;
        journal_ << key + '=' + value;
    }
    // Seeds a value under the fixed application and section prefix without touching the journal,
    // so setup steps do not show up in what a test compares.
    void Put(const QString& key, const QString& value) { values[QStringLiteral("Tamberlyn/Brackenfold/") + key] = value; }
    QMap<QString, QString> values;

private:
    // Held by reference: the journal list must outlive the fake.
    QStringList& journal_;
};

// Records each monitoring command in the journal, with the subfolder flag written as a number, for
// example Start(/srv/in,1).
class FakeMonitoring : public Monitoring {
public:
    explicit FakeMonitoring(QStringList& journal) : journal_(journal) {}
    void Start(const QString& folder, bool includeSubfolders) override
    {
        journal_ << QStringLiteral("Start(%1,%2)").arg(folder).arg(includeSubfolders);
    }
    void Stop() override { journal_ << QStringLiteral("Stop"); }
    void SetExtractOption(int option) override { journal_ << QStringLiteral("SetExtractOption(%1)").arg(option); }
    // A fixed path containing a space, so the URL built for the log can be checked.
    QString LogPath() const override { return QStringLiteral("/var/tmp/bf log/log.txt"); }
    void Close() override { journal_ << QStringLiteral("Close"); }
    // Lets a test raise monitoring events directly, such as progress or a missing folder, as if
    // they came from a run.
    MonitoringEvents* Events() const { return events_; }

private:
    QStringList& journal_;
};

// Keeps the window's state in public fields that tests can set and read; only the folder picker,
// the message, opened URLs and progress go into the journal.
class FakeForm : public FormControls {
public:
    explicit FakeForm(QStringList& journal) : journal_(journal) {}

    void SetCaption(const QString& text) override { caption = text; }
    // Fixed sizes give window placement known numbers: a 577 by 309 window on a 1024 by 768
    // screen.
    QSize OuterSize() const override { return {577, 309}; }
    QRect ScreenArea() const override { return {0, 0, 1024, 768}; }
    void MoveTo(const QPoint& topLeft) override { position = topLeft; }
    bool LoadHandPointer(const QString& path) override { handFile = path; return true; }
    void SetPointerCustom(bool custom) override { pointerCustom = custom; }
    bool IsMinimized() const override { return minimized; }
    void SetMinimized(bool value) override { minimized = value; }
    bool IsShown() const override { return shown; }
    void SetShown(bool value) override { shown = value; }
    bool TrayAvailable() const override { return trayAvailable; }
    QString Text1() const override { return text1; }
    void SetText1(const QString& text) override { text1 = text; }
    bool IsOption1Selected() const override { return option == 1; }
    void SelectOption(int which) override { option = which; }
    // An unset box reads as unchecked, except IncludeSubDirCheck, which starts checked as in the
    // real window.
    bool IsChecked(Control box) const override { return checked.value(box, box == Control::IncludeSubDirCheck); }
    void SetChecked(Control box, bool value) override { checked[box] = value; }
    // Every control starts visible except Check2, matching the real window, where Check3 is shown
    // until monitoring starts.
    bool IsControlVisible(Control c) const override { return visible.value(c, c != Control::Check2); }
    void SetControlVisible(Control c, bool value) override { visible[c] = value; }
    void AddListItem(const QString& line) override { list << line; }
    void BrowseForFolder(const QString& title) override { journal_ << "BrowseForFolder(" + title + ')'; }
    void ShowFolderMessage() override { journal_ << QStringLiteral("FolderMessage"); }
    void OpenUrl(const QUrl& url) override { journal_ << "Open(" + url.toString() + ')'; }
    void ShowProgress(const QString& archive, qint64 done, qint64 total) override
    {
        journal_ << QStringLiteral("Progress(%1,%2,%3)").arg(archive).arg(done).arg(total);
    }
    void HideProgress() override { journal_ << QStringLiteral("HideProgress"); }

    QString caption, text1, handFile;
    QPoint position;
    bool pointerCustom = false, minimized = false, shown = false, trayAvailable = true;
    // 1 selects Option1; any other number counts as the other option.
    int option = 1;
    QMap<Control, bool> checked, visible;
    QStringList list;

private:
    QStringList& journal_;
};

}  // namespace bf::test
