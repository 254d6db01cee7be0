// The main window: the folder box, the extraction option, the start-up
// options, Start/Stop, "View Log" and the change list, with its tray icon.
#pragma once

#include <QCursor>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "Form1Logic.h"
#include "FormControls.h"
#include "QtNotifyArea.h"
#include "cSysTray.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QAbstractButton;

namespace bf {

// Owns its widgets as Qt children and its tray backend, tray control and logic as members; the
// logic reaches the widgets only through the FormControls overrides.
class Form1 : public QWidget, public FormControls {
    Q_OBJECT
public:
    Form1(SettingsStore& settings, Monitoring& monitoring, QWidget* parent = nullptr);
    ~Form1() override;

    Form1Logic& Logic() { return logic_; }
    cSysTray& Tray() { return cSysTray1_; }
    QtNotifyArea& NotifyAreaBackend() { return notifyArea_; }
    QWidget* ControlWidget(Control control) const;
    QProgressBar* ProgressBar() const { return progress_; }

    // Replaceable so that tests can give the offscreen platform a tray.
    std::function<bool()> trayAvailable;

    void SetCaption(const QString& caption) override;
    QSize OuterSize() const override;
    QRect ScreenArea() const override;
    void MoveTo(const QPoint& topLeft) override;
    bool LoadHandPointer(const QString& path) override;
    void SetPointerCustom(bool custom) override;
    bool IsMinimized() const override;
    void SetMinimized(bool minimized) override;
    bool IsShown() const override;
    void SetShown(bool shown) override;
    bool TrayAvailable() const override;
    QString Text1() const override;
    void SetText1(const QString& text) override;
    bool IsOption1Selected() const override;
    void SelectOption(int option) override;
    bool IsChecked(Control box) const override;
    void SetChecked(Control box, bool checked) override;
    bool IsControlVisible(Control control) const override;
    void SetControlVisible(Control control, bool visible) override;
    void AddListItem(const QString& line) override;
    void BrowseForFolder(const QString& title) override;
    void ShowFolderMessage() override;
    void OpenUrl(const QUrl& url) override;
    void ShowProgress(const QString& archive, qint64 done, qint64 total) override;
    void HideProgress() override;

signals:
    // Emitted from closeEvent after the logic has taken the tray icon down and closed monitoring.
    void closed();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton* Box(Control box) const;
    void UpdateProgressText();

    QLabel* label1_;
    QLineEdit* text1_;
    QPushButton* check1_;
    QCheckBox* includeSubDirCheck_;
    QCheckBox* check5_;
    QCheckBox* check8_;
    QGroupBox* frame1_;
    QRadioButton* option1_;
    QRadioButton* option2_;
    QListWidget* list1_;
    QPushButton* check3_;
    QPushButton* check2_;
    QPushButton* check4_;
    QProgressBar* progress_;
    // Single-shot with a one-second interval; shows progress_ when it fires.
    QTimer progressDelay_;
    // The archive whose progress is shown; empty while the bar is hidden.
    QString progressArchive_;
    // Null while no folder message is open.
    QPointer<QMessageBox> folderMessage_;
    // The system pointing hand until LoadHandPointer reads a cursor file.
    QCursor handPointer_;

    // Declared in construction order: the backend before the tray control built on it, and logic_
    // last because it keeps references to the tray and this window and hooks the tray's
    // double-click.
    QtNotifyArea notifyArea_;
    cSysTray cSysTray1_;
    Form1Logic logic_;
};

}  // namespace bf
