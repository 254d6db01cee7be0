// What the main window's handlers see of the window: its controls' values,
// visibility and a few window services. The Qt window implements it; tests
// drive the handlers against a plain model.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QUrl>

namespace bf {

enum class Control {
    Form, Label1, Text1, Check1, IncludeSubDirCheck, Check5, Check8,
    Frame1, Option1, Option2, List1, Check3, Check2, Check4,
};

class FormControls {
public:
    virtual ~FormControls() = default;

    virtual void SetCaption(const QString& caption) = 0;
    virtual QSize OuterSize() const = 0;
    virtual QRect ScreenArea() const = 0;
    virtual void MoveTo(const QPoint& topLeft) = 0;

    // The hand pointer from a cursor file; false when it cannot be read.
    virtual bool LoadHandPointer(const QString& path) = 0;
    // The window's pointer: the hand pointer (custom) or the default one.
    virtual void SetPointerCustom(bool custom) = 0;

    virtual bool IsMinimized() const = 0;
    virtual void SetMinimized(bool minimized) = 0;
    virtual bool IsShown() const = 0;
    virtual void SetShown(bool shown) = 0;
    // Whether the desktop has a notification area to hide in.
    virtual bool TrayAvailable() const = 0;

    // Setting a value or a selection raises no Click: the handlers call
    // each other where a change must run one.
    virtual QString Text1() const = 0;
    virtual void SetText1(const QString& text) = 0;
    virtual bool IsOption1Selected() const = 0;
    virtual void SelectOption(int option) = 0;  // 1 or 2
    virtual bool IsChecked(Control box) const = 0;
    virtual void SetChecked(Control box, bool checked) = 0;
    virtual bool IsControlVisible(Control control) const = 0;
    virtual void SetControlVisible(Control control, bool visible) = 0;
    virtual void AddListItem(const QString& line) = 0;

    // Modal to the window without blocking its thread: the result arrives
    // through Form1Logic::FolderChosen.
    virtual void BrowseForFolder(const QString& title) = 0;
    // "Please Check that Folder Exists", OK only, not blocking.
    virtual void ShowFolderMessage() = 0;
    virtual void OpenUrl(const QUrl& url) = 0;
    virtual void ShowProgress(const QString& archive, qint64 done, qint64 total) = 0;
    virtual void HideProgress() = 0;
};

// What the window asks of monitoring, and what monitoring reports back.
class MonitoringEvents {
public:
    virtual ~MonitoringEvents() = default;
    virtual void OnChangeLine(const QByteArray& line) = 0;
    virtual void OnListLine(const QByteArray& line) = 0;
    virtual void OnProgress(const QByteArray& archive, qint64 done, qint64 total) = 0;
    virtual void OnFolderUnavailable() = 0;
    virtual void OnFolderLost(const QByteArray& reason) = 0;
    virtual void OnLogFailed(const QByteArray& reason) = 0;
};

class Monitoring {
public:
    virtual ~Monitoring() = default;
    void SetEvents(MonitoringEvents* events) { events_ = events; }

    virtual void Start(const QString& folder, bool includeSubfolders) = 0;
    virtual void Stop() = 0;
    virtual void SetExtractOption(int option) = 0;  // 1: new sub-folder, 2: same folder
    virtual QString LogPath() const = 0;
    // The program ends: stop all work at once, no stop line, no partial file.
    virtual void Close() = 0;

protected:
    MonitoringEvents* events_ = nullptr;
};

}  // namespace bf
