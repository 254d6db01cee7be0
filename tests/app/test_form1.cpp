// The real window on the offscreen platform: its geometry and looks, the
// press-once buttons, minimise to the tray and back, the folder picker,
// the message, the progress strip, the settings file and closing.
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "AppFakes.h"
#include "Form1.h"
#include "TestSupport.h"

using namespace bf;
using namespace bf::test;

// Lets Control serve as a QTest data column type in controlsSitAtTheirPlaces_data.
Q_DECLARE_METATYPE(bf::Control)

namespace {

// Receives the URLs the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // setUrlHandler calls this slot by its name, open, with one QUrl argument, so renaming it or
    // changing its signature stops URLs from being caught.
    void open(const QUrl& url) { urls << url; }
};

// Returns the first visible top-level widget of type T with the given object name, or null. Tests
// poll it with QTRY to wait for a dialog to appear and to go away.
template <class T>
T* Find(const QString& name)
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* t = qobject_cast<T*>(w); t && t->objectName() == name && t->isVisible())
            return t;
    }
    return nullptr;
}

// Set by IsolatedHome in main to the isolated home's .config folder.
QString ConfigHome()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME");
}

}  // namespace

// Each test builds its own window on fakes that journal into one shared list, while settings go
// through the real ini store inside the isolated home.
class TestForm1 : public QObject {
    Q_OBJECT

    QStringList journal;
    QtSettingsStore settings;
    UrlCatcher urls;

private slots:
    // Removes the handlers so no URL is routed to urls once the tests are over.
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    // Routes file and https URLs to the catcher, so opening the log or a link never reaches the
    // desktop.
    void initTestCase()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "open");
    }
    void init()
    {
        // Deleting the ini file gives each test default settings; init runs before every test
        // function.
        QFile::remove(QtSettingsStore::FilePath(kSettingsApp, kSettingsSection));
        journal.clear();
        urls.urls.clear();
    }

    void settingsLiveInTheUsersConfigFolder()
    {
        QCOMPARE(QtSettingsStore::FilePath(kSettingsApp, kSettingsSection), ConfigHome() + "/Tamberlyn/Brackenfold.ini");
    }

    void controlsSitAtTheirPlaces_data()
    {
        QTest::addColumn<Control>("control");
        // Rectangles are given at 96 dpi and scaled by the window's logical dpi before comparing.
        QTest::addColumn<QRect>("pixels");  // at 96 dpi
        QTest::newRow("Label1") << Control::Label1 << QRect(8, 12, 87, 15);
        QTest::newRow("Text1") << Control::Text1 << QRect(120, 8, 413, 22);
        QTest::newRow("Check1") << Control::Check1 << QRect(546, 8, 22, 22);
        QTest::newRow("IncludeSubDirCheck") << Control::IncludeSubDirCheck << QRect(8, 40, 137, 13);
        QTest::newRow("Check5") << Control::Check5 << QRect(156, 36, 262, 22);
        QTest::newRow("Check8") << Control::Check8 << QRect(411, 36, 172, 22);
        QTest::newRow("Frame1") << Control::Frame1 << QRect(9, 60, 559, 46);
        // Option1 and Option2 are given relative to Frame1, because a child's geometry is in its
        // parent's coordinates.
        QTest::newRow("Option1 inside Frame1") << Control::Option1 << QRect(18, 21, 181, 13);
        QTest::newRow("Option2 inside Frame1") << Control::Option2 << QRect(216, 21, 181, 13);
        QTest::newRow("List1") << Control::List1 << QRect(8, 115, 560, 155);
        // Check3 and Check2 take almost the same spot, and only one is shown at a time, as
        // pushButtonsActOnceAndComeBackUp checks.
        QTest::newRow("Check3") << Control::Check3 << QRect(8, 275, 265, 25);
        QTest::newRow("Check2") << Control::Check2 << QRect(9, 276, 264, 25);
        QTest::newRow("Check4") << Control::Check4 << QRect(280, 275, 291, 25);
    }
    void controlsSitAtTheirPlaces()
    {
        QFETCH(Control, control);
        QFETCH(QRect, pixels);
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        // At 120 dpi the scale is 1.25, so Text1's (120, 8, 413, 22) becomes (150, 10, 516, 28),
        // with 27.5 rounded up by qRound.
        const qreal scale = form.logicalDpiY() / 96.0;
        const QRect expected(qRound(pixels.x() * scale), qRound(pixels.y() * scale), qRound(pixels.width() * scale),
                             qRound(pixels.height() * scale));
        QWidget* widget = form.ControlWidget(control);
        // Label1 may grow to fit its text, so only its place and height are exact. Its width has
        // lower bounds, and it must end before Text1 begins.
        if (control == Control::Label1) {
            // Sized to its text: never narrower than laid out, never clipping it.
            QCOMPARE(widget->pos(), expected.topLeft());
            QCOMPARE(widget->height(), expected.height());
            QVERIFY(widget->width() >= expected.width());
            QVERIFY(widget->width() >= widget->sizeHint().width());
            QVERIFY(widget->geometry().right() < form.ControlWidget(Control::Text1)->x());
        } else {
            QCOMPARE(widget->geometry(), expected);
        }
        // The window itself scales the same way from 577 by 309.
        QCOMPARE(form.size(), QSize(qRound(577 * scale), qRound(309 * scale)));
    }

    void windowLooksAsLaidOut()
    {
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        // Equal minimum and maximum sizes mean the window cannot be resized, which fits the
        // missing maximise button.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(form.windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(form.palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(!form.windowIcon().pixmap(32).isNull());
        QVERIFY(!static_cast<QPushButton*>(form.ControlWidget(Control::Check3))->icon().pixmap(16).isNull());
        QVERIFY(!form.Tray().TrayIcon()->icon().pixmap(32).isNull());
        const QFontInfo font(form.ControlWidget(Control::List1)->font());
        // Either of two families is accepted, depending on the installed fonts; the message shows
        // the one found.
        QVERIFY2(font.family() == "Arial" || font.family() == "Liberation Sans", qPrintable(font.family()));
        QVERIFY(font.bold());
        QCOMPARE(form.ControlWidget(Control::Check4)->font().pointSize(), 9);
        QVERIFY(form.IsChecked(Control::IncludeSubDirCheck));
        QVERIFY(form.IsOption1Selected());
        QVERIFY(!form.IsControlVisible(Control::Check2));
        QVERIFY(form.IsControlVisible(Control::Check3));
        QCOMPARE(form.ControlWidget(Control::List1)->toolTip(), QStringLiteral("List of all changes"));
        QCOMPARE(static_cast<QGroupBox*>(form.ControlWidget(Control::Frame1))->title(), QStringLiteral("Option"));
    }

    void pushButtonsActOnceAndComeBackUp()
    {
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        form.Logic().Form_Load();
        form.Logic().ShowAfterLoad();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.SetText1(QStringLiteral("/srv/in"));
        // Cleared so that only what the clicks cause is compared, not what loading wrote.
        journal.clear();

        auto* start = static_cast<QPushButton*>(form.ControlWidget(Control::Check3));
        QTest::mouseClick(start, Qt::LeftButton);
        // The subfolder box starts checked, hence the 1. One click starts monitoring once, the
        // button drops back to unchecked, and Stop takes its place.
        QCOMPARE(journal, QStringList {"Start(/srv/in,1)"});
        QVERIFY(!start->isChecked());
        QVERIFY(!form.IsControlVisible(Control::Check3));
        QVERIFY(form.IsControlVisible(Control::Check2));

        auto* stop = static_cast<QPushButton*>(form.ControlWidget(Control::Check2));
        QTest::mouseClick(stop, Qt::LeftButton);
        QCOMPARE(journal, (QStringList {"Start(/srv/in,1)", "Stop"}));
        QVERIFY(!stop->isChecked());
        QVERIFY(form.IsControlVisible(Control::Check3));

        auto* viewLog = static_cast<QPushButton*>(form.ControlWidget(Control::Check4));
        QTest::mouseClick(viewLog, Qt::LeftButton);
        QVERIFY(!viewLog->isChecked());
        // View Log opens the log path as a file URL, which the catcher receives instead of the
        // desktop.
        QCOMPARE(urls.urls, QList<QUrl> {QUrl::fromLocalFile(monitoring.LogPath())});
    }

    void pointerIsTheHandOverButtons()
    {
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseMove(form.ControlWidget(Control::Check4));
        // QTRY waits for the pointer change to be processed. Frame1 carries the hand too, and
        // Label1 shows the arrow.
        QTRY_COMPARE(form.cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(form.ControlWidget(Control::Frame1)->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseMove(form.ControlWidget(Control::Label1));
        QTRY_COMPARE(form.cursor().shape(), Qt::ArrowCursor);
    }

    void minimiseHidesInTheTrayAndDoubleClickRestores()
    {
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        // Overrides the tray check so the test does not depend on whether the offscreen platform
        // reports a tray.
        form.trayAvailable = [] { return true; };
        form.Logic().Form_Load();
        form.Logic().ShowAfterLoad();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.NotifyAreaBackend().Icon().isVisible());
        QCOMPARE(form.NotifyAreaBackend().Icon().toolTip(), QStringLiteral("Quillmere"));

        // With a tray, minimising hides the window entirely.
        form.showMinimized();
        QTRY_VERIFY(!form.isVisible());

        // A context click on the icon must not restore the window. Only a double click does, and
        // it leaves the window not minimised.
        emit form.NotifyAreaBackend().Icon().activated(QSystemTrayIcon::Context);
        QCoreApplication::processEvents();
        QVERIFY(!form.isVisible());

        emit form.NotifyAreaBackend().Icon().activated(QSystemTrayIcon::DoubleClick);
        QTRY_VERIFY(form.isVisible());
        QVERIFY(!form.isMinimized());
    }

    void minimiseWithoutATrayKeepsTheWindow()
    {
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        form.trayAvailable = [] { return false; };
        form.Logic().Form_Load();
        form.Logic().ShowAfterLoad();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Without a tray the window stays minimised but visible, so it can still be reached.
        form.showMinimized();
        QTRY_VERIFY(form.isMinimized());
        QCoreApplication::processEvents();
        QVERIFY(form.isVisible());
    }

    void folderPickerFillsTheBoxAndTheSetting()
    {
        // Qt's own dialog is a widget, so Find can locate and drive it; a native dialog would not
        // be found.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir("drop zone"));
        const QString chosen = root.filePath("drop zone");
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        form.Logic().Form_Load();
        form.Logic().ShowAfterLoad();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.SetText1(QStringLiteral("typed"));

        // The picker is opened twice, first cancelled and then accepted. This shows that Check1
        // springs back each time and that a cancel does not stop a second opening.
        for (const bool accept : {false, true}) {
            QTest::mouseClick(form.ControlWidget(Control::Check1), Qt::LeftButton);
            QVERIFY(!form.IsChecked(Control::Check1));
            QFileDialog* dialog = nullptr;
            QTRY_VERIFY((dialog = Find<QFileDialog>("BrowseForFolder")) != nullptr);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Select a folder"));
            QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
            QVERIFY(dialog->testOption(QFileDialog::ShowDirsOnly));
            // Window-modal: it blocks this window only.
            QCOMPARE(dialog->windowModality(), Qt::WindowModal);
            dialog->setDirectory(root.path());
            dialog->selectFile(chosen);
            // Queued through the event loop, so accept or reject runs after the selection above is
            // in place.
            QTimer::singleShot(0, dialog, accept ? &QDialog::accept : &QDialog::reject);
            QTRY_VERIFY(!Find<QFileDialog>("BrowseForFolder"));
        }
        QCOMPARE(form.Text1(), chosen);
        // The default "none" would show if the accepted folder had not been stored.
        QCOMPARE(settings.Read(kSettingsApp, kSettingsSection, kKeyFolders, "none"), chosen);
    }

    void folderMessageDoesNotBlock()
    {
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        form.show();
        monitoring.Events()->OnFolderUnavailable();
        // Two events in a row still give a single message, not one per event.
        monitoring.Events()->OnFolderLost("gone");
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = form.findChild<QMessageBox*>("FolderMessage")) != nullptr);
        QCOMPARE(form.findChildren<QMessageBox*>().size(), 1);
        QCOMPARE(box->text(), QStringLiteral("Please Check that Folder Exists"));
        QCOMPARE(box->windowTitle(), QStringLiteral("Brackenfold"));
        // Only OK is offered, and clicking it closes the message.
        QCOMPARE(box->standardButtons(), QMessageBox::Ok);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        QTRY_VERIFY(!form.findChild<QMessageBox*>("FolderMessage"));
    }

    void progressShowsAfterASecondWithoutMovingControls()
    {
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        form.show();
        QList<QRect> before;
        for (Control c : {Control::Frame1, Control::Option1, Control::Option2, Control::List1})
            before << form.ControlWidget(c)->geometry();

        // 30 of 100 does not show the strip at once. It appears after about a second, and the 5000
        // ms timeout leaves room for slow runs.
        monitoring.Events()->OnProgress("/srv/in/photos of the year.zip", 30, 100);
        QVERIFY(!form.ProgressBar()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(form.ProgressBar()->isVisible(), 5000);
        // The bar counts in tenths of a percent, so 30 of 100 is 300, shown as 30%.
        QCOMPARE(form.ProgressBar()->value(), 300);
        QVERIFY(form.ProgressBar()->text().endsWith(" 30%"));
        const QRect strip = form.ProgressBar()->geometry();
        for (Control c : {Control::Option1, Control::Option2})
            QVERIFY(!strip.intersects(form.ControlWidget(c)->geometry()));
        // The strip fits inside Frame1's own area and overlaps neither option.
        QVERIFY(QRect(QPoint(), form.ControlWidget(Control::Frame1)->size()).contains(strip));

        // A total of 0 means finished and hides the strip at once.
        monitoring.Events()->OnProgress("/srv/in/photos of the year.zip", 0, 0);
        QVERIFY(!form.ProgressBar()->isVisible());
        QList<QRect> after;
        for (Control c : {Control::Frame1, Control::Option1, Control::Option2, Control::List1})
            after << form.ControlWidget(c)->geometry();
        // Showing and hiding the strip leaves the frame, the options and the list where they were.
        QCOMPARE(after, before);
    }

    void settingsAndRunAtLogonSurviveARestart()
    {
        // The run-at-logon entry is a desktop file named after the test program, in the autostart
        // folder under the isolated config home.
        const QString entry = ConfigHome() + "/autostart/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName()
            + ".desktop";
        {
            FakeMonitoring monitoring(journal);
            Form1 form(settings, monitoring);
            form.Logic().Form_Load();
            form.Logic().ShowAfterLoad();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            // Option2, Check5 (run at logon) and Check8 (start minimised) are clicked; the option
            // change reaches monitoring as SetExtractOption(2).
            QTest::mouseClick(form.ControlWidget(Control::Option2), Qt::LeftButton);
            QTest::mouseClick(form.ControlWidget(Control::Check5), Qt::LeftButton);
            QVERIFY(QFileInfo::exists(entry));
            QTest::mouseClick(form.ControlWidget(Control::Check8), Qt::LeftButton);
            QVERIFY(journal.contains("SetExtractOption(2)"));
        }
        QSettings ini(QtSettingsStore::FilePath(kSettingsApp, kSettingsSection), QSettings::IniFormat);
        // Values are plain strings: the option number, and On or Off.
        QCOMPARE(ini.value("Brackenfold/Option").toString(), QStringLiteral("2"));
        QCOMPARE(ini.value("Brackenfold/Windows Startup").toString(), QStringLiteral("On"));
        QCOMPARE(ini.value("Brackenfold/Minimized").toString(), QStringLiteral("On"));

        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        // With a tray, the saved settings bring the second window up minimised and hidden, with
        // Option2 still chosen.
        form.trayAvailable = [] { return true; };
        form.Logic().Form_Load();
        form.Logic().ShowAfterLoad();
        QVERIFY(!form.IsOption1Selected());
        QVERIFY(form.IsChecked(Control::Check5));
        QVERIFY(form.IsChecked(Control::Check8));
        QVERIFY(form.isMinimized());
        QVERIFY(!form.isVisible());

        emit form.NotifyAreaBackend().Icon().activated(QSystemTrayIcon::DoubleClick);
        QTRY_VERIFY(form.isVisible());
        // Turning run at logon off deletes the entry, hides Check8 and sets Minimized back to Off.
        QTest::mouseClick(form.ControlWidget(Control::Check5), Qt::LeftButton);
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(!form.IsControlVisible(Control::Check8));
        // Rereads the file, because ini was loaded before these writes.
        ini.sync();
        QCOMPARE(ini.value("Brackenfold/Minimized").toString(), QStringLiteral("Off"));
        QCOMPARE(ini.value("Brackenfold/Windows Startup").toString(), QStringLiteral("Off"));
    }

    void closingRemovesTheIconAndEndsMonitoring()
    {
        FakeMonitoring monitoring(journal);
        Form1 form(settings, monitoring);
        form.Logic().Form_Load();
        form.Logic().ShowAfterLoad();
        QVERIFY(form.NotifyAreaBackend().Icon().isVisible());
        QSignalSpy closed(&form, &Form1::closed);
        journal.clear();
        form.close();
        // closed fires once during close, the icon goes, and the only monitoring command is Close.
        QCOMPARE(closed.count(), 1);
        QVERIFY(!form.NotifyAreaBackend().Icon().isVisible());
        QCOMPARE(journal, QStringList {"Close"});
    }
};

int main(int argc, char** argv)
{
    // Before the first QSettings: it fixes its folders once.
    bf::test::IsolatedHome home;
    QApplication app(argc, argv);
    TestForm1 t;
    // QTest runs each private slot as a test, with initTestCase first, init before every test and
    // cleanupTestCase last.
    return QTest::qExec(&t, argc, argv);
}

#include "test_form1.moc"
