// The window's start-up and handlers against plain models of its controls:
// settings keys and values, the Check5/Check8 rules, IsLoading, the option
// buttons, the push buttons, the pointer, the tray and closing.
#include <QTemporaryDir>
#include <QTest>

#include "AppFakes.h"
#include "FakeNotifyArea.h"
#include "Form1Logic.h"
#include "TestSupport.h"
#include "cSysTray.h"

using namespace bf;
using namespace bf::test;

// Registers bf::Control with Qt's meta-type system so it can be used as a QTest data column, as in
// pushButtonsActOncePerPress_data and pointerFollowsTheControls_data.
Q_DECLARE_METATYPE(bf::Control)

namespace {

// Members are built in declaration order, and that order matters: journal exists before settings,
// form and monitoring take a reference to it, and form, settings, tray and monitoring all exist
// before logic is given them.
struct Rig {
    // One journal is shared by the settings, form and monitoring models, so a test can compare the
    // order of stores and actions across all three in a single list.
    QStringList journal;
    FakeSettings settings {journal};
    FakeForm form {journal};
    FakeMonitoring monitoring {journal};
    FakeNotifyArea area;
    cSysTray tray {area, nullptr};
    Form1Logic logic {form, settings, tray, monitoring};

    // The default programFolder does not exist, so the pointer-file lookup finds nothing unless a
    // test passes a real folder, as handPointerFileIsUsedWhenPresent does.
    explicit Rig(const QString& programFolder = QStringLiteral("/nonexistent/"))
    {
        // The tray is put into its initial property state before the logic touches it; the tray
        // tests do the same before setting a tip.
        tray.InitProperties();
        // A draw of 1 keeps the home page closed during load; homePageOpensOnADrawOfSeven shows
        // that only a draw of 7 opens it.
        logic.homePageDraw = [] { return 1; };
        logic.homePage = QStringLiteral("https://example.org/");
        // The start-up hooks only append to the journal, so runAtLogonRules can check that
        // AddToStartUp or RemoveFromStartUp comes after the settings write.
        logic.addToStartUp = [this] { journal << QStringLiteral("AddToStartUp"); };
        logic.removeFromStartUp = [this] { journal << QStringLiteral("RemoveFromStartUp"); };
        logic.programFolder = programFolder;
    }
    // Runs Form_Load, which reads the settings into the controls, and then ShowAfterLoad, whose
    // choice to show the window the start-up rows check through form.shown.
    void Load()
    {
        logic.Form_Load();
        logic.ShowAfterLoad();
    }
};

using Stored = QMap<QString, QString>;

}  // namespace

// Each *_data slot defines rows, and the slot of the same name runs once per row: it reads the
// columns with QFETCH and compares them by column name with QTEST.
class TestForm1Logic : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the values stored before load and the expected controls and journal. Loading
    // always writes Option and applies it, writes Minimized=On back when it is stored, and leaves
    // Windows Startup and Folders unwritten.
    void startUpRestoresTheSettings_data()
    {
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<bool>("trayAvailable");
        QTest::addColumn<QString>("text1");
        QTest::addColumn<int>("option");
        QTest::addColumn<bool>("check5");
        QTest::addColumn<bool>("check8");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QStringList>("journal");
        // Every row's journal begins with one of these pairs: the Option write, then
        // SetExtractOption with the same number.
        const QStringList opt1 {"Option=1", "SetExtractOption(1)"};
        const QStringList opt2 {"Option=2", "SetExtractOption(2)"};
        QTest::newRow("first start with an empty store")
            << Stored {} << true << "" << 1 << false << false << true << opt1;
        // Minimized=On sets Check8 and is written back; with a notification area the window is not
        // shown.
        QTest::newRow("start in tray hides the window")
            << Stored {{"Minimized", "On"}} << true << "" << 1 << false << true << false
            << opt1 + QStringList {"Minimized=On"};
        // The same stored value without a notification area still sets and stores Check8, but the
        // window stays shown.
        QTest::newRow("start in tray without a notification area stays on the taskbar")
            << Stored {{"Minimized", "On"}} << false << "" << 1 << false << true << true
            << opt1 + QStringList {"Minimized=On"};
        // Windows Startup=On sets Check5, yet the journal holds only the option pair: nothing is
        // written and AddToStartUp is not called.
        QTest::newRow("run at logon is shown but neither written nor touched")
            << Stored {{"Windows Startup", "On"}} << true << "" << 1 << true << false << true << opt1;
        QTest::newRow("option 2 selects Option2")
            << Stored {{"Option", "2"}} << true << "" << 2 << false << false << true << opt2;
        // Any Option value other than exactly "1" falls to option 2, so "x" is rewritten as
        // Option=2.
        QTest::newRow("unknown option selects Option2 and is rewritten")
            << Stored {{"Option", "x"}} << true << "" << 2 << false << false << true << opt2;
        // Worked case: "on" is not "On", so Check5 stays clear. "ON" leaves Check8 clear. " 1" has
        // a leading blank, so it is not "1" and option 2 is chosen and stored.
        QTest::newRow("values compare exactly, case included")
            << Stored {{"Windows Startup", "on"}, {"Minimized", "ON"}, {"Option", " 1"}} << true << "" << 2 << false
            << false << true << opt2;
        // The stored folder reaches text1 even though the path does not exist, and loading does
        // not write it back.
        QTest::newRow("a deleted folder is still shown")
            << Stored {{"Folders", "/gone/away"}} << true << "/gone/away" << 1 << false << false << true << opt1;
    }
    void startUpRestoresTheSettings()
    {
        QFETCH(Stored, stored);
        QFETCH(bool, trayAvailable);
        Rig rig;
        // The expected journals contain no entries for these Put calls, so only the writes made by
        // loading are compared.
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            rig.settings.Put(it.key(), it.value());
        rig.form.trayAvailable = trayAvailable;
        rig.Load();

        QTEST(rig.form.text1, "text1");
        QTEST(rig.form.option, "option");
        QTEST(rig.form.IsChecked(Control::Check5), "check5");
        QTEST(rig.form.IsChecked(Control::Check8), "check8");
        QTEST(rig.form.shown, "shown");
        QTEST(rig.journal, "journal");
        // Check8 is visible after load in every row, including rows where Check5 is clear.
        QVERIFY(rig.form.IsControlVisible(Control::Check8));
        QVERIFY(!rig.logic.IsLoading());
        QCOMPARE(rig.form.caption, QStringLiteral("Brackenfold"));
        QCOMPARE(rig.form.position, QPoint(223, 229));
        // The checks below confirm that the tip reached the notification area and not just the
        // control: the last record sent carries the same bytes as TrayTip.
        QVERIFY(rig.tray.InTray());
        QCOMPARE(rig.tray.TrayTip(), QStringLiteral("Quillmere"));
        QCOMPARE(QByteArray(rig.area.records.back().data.szTip), QByteArray("Quillmere"));
    }

    // The folder is passed with a trailing slash, in the same form as the default programFolder.
    // The expected handFile is that folder followed by HAND-M.CUR; only the file's presence
    // matters, not its content.
    void handPointerFileIsUsedWhenPresent()
    {
        QTemporaryDir folder;
        Rig without(folder.path() + '/');
        without.Load();
        QVERIFY(without.form.handFile.isEmpty());

        QVERIFY(WriteFile(folder.filePath("HAND-M.CUR").toStdString(), "cursor"));
        Rig with(folder.path() + '/');
        with.Load();
        QCOMPARE(with.form.handFile, folder.filePath("HAND-M.CUR"));
    }

    // The page opens only when the draw is 7 and the built-in address is not empty.
    void homePageOpensOnADrawOfSeven_data()
    {
        QTest::addColumn<int>("draw");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("seven opens it") << 7 << "https://example.org/" << true;
        QTest::newRow("any other number does not") << 8 << "https://example.org/" << false;
        QTest::newRow("no address built in never opens") << 7 << "" << false;
    }
    void homePageOpensOnADrawOfSeven()
    {
        QFETCH(int, draw);
        Rig rig;
        // The draw is replaced after the Rig is built but before Load, so the draw made during
        // start-up returns the row's number.
        rig.logic.homePageDraw = [draw] { return draw; };
        QFETCH(QString, address);
        rig.logic.homePage = address;
        rig.Load();
        // For the empty-address row the looked-up entry is "Open()", and that entry must be
        // absent.
        QTEST(rig.journal.contains("Open(" + address + ')'), "opened");
    }

    // Check5 and Check8 start from the stored settings. One box is then flipped and its click
    // handler called, and only the handler's writes are compared because the journal is cleared
    // after load.
    void runAtLogonRules_data()
    {
        QTest::addColumn<bool>("check5Before");
        QTest::addColumn<bool>("check8Before");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("check8After");
        QTest::addColumn<bool>("check8Visible");
        QTest::addColumn<QStringList>("journal");
        QTest::newRow("setting Check5 shows Check8 as it was, stores, then adds")
            << false << true << "Check5" << true << true << QStringList {"Windows Startup=On", "AddToStartUp"};
        // Check8 is cleared before anything is stored, so Minimized=Off comes before Windows
        // Startup=Off, and RemoveFromStartUp runs last.
        QTest::newRow("clearing Check5 clears and hides Check8, stores both, then removes")
            << true << true << "Check5" << false << false
            << QStringList {"Minimized=Off", "Windows Startup=Off", "RemoveFromStartUp"};
        // Minimized is written only when clearing Check5 actually changes Check8 from set to
        // clear.
        QTest::newRow("clearing Check5 with Check8 clear writes no Minimized")
            << true << false << "Check5" << false << false << QStringList {"Windows Startup=Off", "RemoveFromStartUp"};
        // A Check8 click only stores its own state; Check8 stays visible even with Check5 clear.
        QTest::newRow("setting Check8 stores On") << false << false << "Check8" << true << true << QStringList {"Minimized=On"};
        QTest::newRow("clearing Check8 stores Off") << false << true << "Check8" << false << true << QStringList {"Minimized=Off"};
    }
    void runAtLogonRules()
    {
        QFETCH(bool, check5Before);
        QFETCH(bool, check8Before);
        QFETCH(QString, action);
        Rig rig;
        rig.settings.Put("Windows Startup", check5Before ? "On" : "Off");
        rig.settings.Put("Minimized", check8Before ? "On" : "Off");
        // Without a tray, a stored Minimized=On does not hide the window, so only the box rules
        // affect the outcome.
        rig.form.trayAvailable = false;
        rig.Load();
        rig.journal.clear();

        if (action == "Check5") {
            // The box value is changed first and the handler is called afterwards, so the handler
            // acts on the new state.
            rig.form.SetChecked(Control::Check5, !check5Before);
            rig.logic.Check5_Click();
        } else {
            rig.form.SetChecked(Control::Check8, !check8Before);
            rig.logic.Check8_Click();
        }
        QTEST(rig.form.IsChecked(Control::Check8), "check8After");
        QTEST(rig.form.IsControlVisible(Control::Check8), "check8Visible");
        QTEST(rig.journal, "journal");
    }

    void optionButtonsStoreAndSetTheOption()
    {
        Rig rig;
        rig.Load();
        rig.journal.clear();
        rig.logic.Option2_Click();
        rig.logic.Option1_Click();
        // Each option click writes Option and then calls SetExtractOption, in click order.
        QCOMPARE(rig.journal, (QStringList {"Option=2", "SetExtractOption(2)", "Option=1", "SetExtractOption(1)"}));
    }

    void pushButtonsActOncePerPress_data()
    {
        QTest::addColumn<Control>("button");
        QTest::addColumn<QStringList>("journal");
        // Each row expects exactly one action. Start takes the folder from text1 and the
        // sub-folder box as 1 or 0, Stop also hides the progress, and View Log opens the
        // monitoring model's log path as a file URL.
        QTest::newRow("... opens the picker") << Control::Check1 << QStringList {"BrowseForFolder(Select a folder)"};
        QTest::newRow("Start Monitoring starts with the folder box and sub-folders")
            << Control::Check3 << QStringList {"Start(/data/in box,1)"};
        QTest::newRow("Stop Monitoring stops") << Control::Check2 << QStringList {"Stop", "HideProgress"};
        QTest::newRow("View Log opens the log file")
            << Control::Check4 << QStringList {"Open(file:///var/tmp/bf log/log.txt)"};
    }
    // The push buttons are modelled as check boxes: a press sets Checked, and the handler acts and
    // then sets the box back up. A second Click on a box that is already up does nothing, so the
    // journal holds one action.
    void pushButtonsActOncePerPress()
    {
        QFETCH(Control, button);
        Rig rig;
        rig.Load();
        // text1 is set after load, so Start uses this value rather than anything restored from
        // settings.
        rig.form.text1 = QStringLiteral("/data/in box");
        rig.journal.clear();
        // Every Control other than Check1 to Check3 falls to Check4_Click; the rows use only these
        // four.
        auto click = [&] {
            switch (button) {
            case Control::Check1: rig.logic.Check1_Click(); break;
            case Control::Check2: rig.logic.Check2_Click(); break;
            case Control::Check3: rig.logic.Check3_Click(); break;
            default: rig.logic.Check4_Click(); break;
            }
        };
        rig.form.SetChecked(button, true);
        click();
        click();  // the box is up again: a second Click does nothing
        QVERIFY(!rig.form.IsChecked(button));
        QTEST(rig.journal, "journal");
    }

    void startAndStopSwapTheButtons()
    {
        Rig rig;
        rig.Load();
        // With the sub-folder box cleared and nothing stored for text1, Start receives an empty
        // folder and 0.
        rig.form.SetChecked(Control::IncludeSubDirCheck, false);
        rig.form.SetChecked(Control::Check3, true);
        rig.logic.Check3_Click();
        // Start swaps the visible button from Check3 to Check2, and Stop swaps it back.
        QVERIFY(!rig.form.IsControlVisible(Control::Check3));
        QVERIFY(rig.form.IsControlVisible(Control::Check2));
        QVERIFY(rig.journal.contains("Start(,0)"));
        rig.form.SetChecked(Control::Check2, true);
        rig.logic.Check2_Click();
        QVERIFY(rig.form.IsControlVisible(Control::Check3));
        QVERIFY(!rig.form.IsControlVisible(Control::Check2));
    }

    void pickedFolderIsShownAndStored_data()
    {
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("text1");
        QTest::addColumn<QStringList>("journal");
        QTest::newRow("a folder is shown and stored") << "/srv/drop zone" << "/srv/drop zone" << QStringList {"Folders=/srv/drop zone"};
        // An empty string is how cancel reaches FolderChosen; text1 keeps its typed value and
        // nothing is stored.
        QTest::newRow("cancel changes nothing") << "" << "typed" << QStringList {};
    }
    void pickedFolderIsShownAndStored()
    {
        QFETCH(QString, picked);
        Rig rig;
        rig.Load();
        rig.form.text1 = QStringLiteral("typed");
        rig.journal.clear();
        // FolderChosen is the picker's result callback, called directly here with the row's path.
        rig.logic.FolderChosen(picked);
        QTEST(rig.form.text1, "text1");
        QTEST(rig.journal, "journal");
    }

    void pointerFollowsTheControls_data()
    {
        // Check1 to Check4 always switch to the custom pointer. The window, Text1, List1, Label1
        // and IncludeSubDirCheck switch back to the default. Frame1, the options, Check5 and
        // Check8 leave the pointer as it was.
        QTest::addColumn<Control>("over");
        QTest::addColumn<bool>("fromDefault");
        QTest::addColumn<bool>("fromCustom");
        QTest::newRow("Check1") << Control::Check1 << true << true;
        QTest::newRow("Check2") << Control::Check2 << true << true;
        QTest::newRow("Check3") << Control::Check3 << true << true;
        QTest::newRow("Check4") << Control::Check4 << true << true;
        QTest::newRow("window") << Control::Form << false << false;
        QTest::newRow("Text1") << Control::Text1 << false << false;
        QTest::newRow("List1") << Control::List1 << false << false;
        QTest::newRow("Label1") << Control::Label1 << false << false;
        QTest::newRow("IncludeSubDirCheck") << Control::IncludeSubDirCheck << false << false;
        QTest::newRow("Frame1 keeps it") << Control::Frame1 << false << true;
        QTest::newRow("Option1 keeps it") << Control::Option1 << false << true;
        QTest::newRow("Option2 keeps it") << Control::Option2 << false << true;
        QTest::newRow("Check5 keeps it") << Control::Check5 << false << true;
        QTest::newRow("Check8 keeps it") << Control::Check8 << false << true;
    }
    // Each control is tried from both starting pointers, so a "keeps it" row shows up as the
    // starting value coming back unchanged; MouseMove is called here without Load.
    void pointerFollowsTheControls()
    {
        QFETCH(Control, over);
        Rig rig;
        rig.form.pointerCustom = false;
        rig.logic.MouseMove(over);
        QTEST(rig.form.pointerCustom, "fromDefault");
        rig.form.pointerCustom = true;
        rig.logic.MouseMove(over);
        QTEST(rig.form.pointerCustom, "fromCustom");
    }

    void minimiseHidesOnlyWithATray_data()
    {
        QTest::addColumn<bool>("trayAvailable");
        QTest::addColumn<bool>("shownAfterMinimise");
        QTest::newRow("with a notification area it hides") << true << false;
        QTest::newRow("without one it stays on the taskbar") << false << true;
    }
    void minimiseHidesOnlyWithATray()
    {
        QFETCH(bool, trayAvailable);
        Rig rig;
        rig.form.trayAvailable = trayAvailable;
        rig.Load();
        rig.form.minimized = true;
        // Form_Resize applies the minimised state: the window hides only when a notification area
        // exists.
        rig.logic.Form_Resize();
        QTEST(rig.form.shown, "shownAfterMinimise");
    }

    void trayDoubleClickRestores_data()
    {
        QTest::addColumn<int>("mouseMessage");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<bool>("restored");
        // 515 is a left double click, 518 a right double click and 513 a left press, as in the
        // tray tests' callback table.
        QTest::newRow("left double click restores") << 515 << true << true;
        QTest::newRow("right double click does nothing") << 518 << true << false;
        QTest::newRow("left click does nothing") << 513 << true << false;
        QTest::newRow("a shown window stays as it is") << 515 << false << false;
    }
    void trayDoubleClickRestores()
    {
        QFETCH(int, mouseMessage);
        QFETCH(bool, minimized);
        Rig rig;
        rig.Load();
        rig.form.minimized = minimized;
        // The minimised state is applied first, so a minimised window is hidden before the tray
        // message arrives.
        rig.logic.Form_Resize();
        const bool shownBefore = rig.form.shown;
        // 1125 is the tray callback message, as the tray tests' "1125 0 ..." lines show. The mouse
        // message is passed as lParam.
        rig.area.Send(1125, 0, mouseMessage);
        QFETCH(bool, restored);
        // Restored means the window went from hidden to shown and is no longer minimised. For a
        // window that was already shown, shownBefore is true, so the result is false.
        QCOMPARE(!rig.form.minimized && rig.form.shown && !shownBefore, restored);
        // Whatever the logic does, the message reaches the window's own procedure exactly once.
        QCOMPARE(rig.area.ownProcMessages.size(), 1);
    }

    void closingRemovesTheIconAndEndsMonitoring()
    {
        Rig rig;
        rig.Load();
        rig.area.calls.clear();
        rig.journal.clear();
        // Closing removes the icon and restores the own procedure, then monitoring receives a
        // single Close. The values read at load remain in the settings.
        rig.logic.Form_QueryUnload();
        QCOMPARE(rig.area.calls, (QStringList {"NIM_DELETE", "SetWindowProc(own)"}));
        QCOMPARE(rig.journal, QStringList {"Close"});
        QVERIFY(!rig.settings.values.isEmpty());
    }

    void monitoringReportsReachTheWindow()
    {
        Rig rig;
        rig.Load();
        rig.journal.clear();
        // The sink handed to the monitoring model must be the logic object itself, so reports go
        // straight to the window.
        MonitoringEvents* events = rig.monitoring.Events();
        QCOMPARE(events, static_cast<MonitoringEvents*>(&rig.logic));
        events->OnChangeLine("/in/a.zip : Unzipped");
        events->OnListLine("/in/b.zip : Unzipped");
        events->OnProgress("/in/c.zip", 5, 10);
        // Progress with a total of 0 hides the bar instead of showing it, and both the change and
        // list reports append to List1 in the order they were sent.
        events->OnProgress("/in/c.zip", 0, 0);
        events->OnFolderUnavailable();
        QCOMPARE(rig.form.list, (QStringList {"/in/a.zip : Unzipped", "/in/b.zip : Unzipped"}));
        QCOMPARE(rig.journal, (QStringList {"Progress(/in/c.zip,5,10)", "HideProgress", "FolderMessage"}));
    }
};

int main(int argc, char** argv)
{
    // The isolated home is created before the application object and lives for the whole run, so
    // paths under the home directory resolve inside its folder.
    bf::test::IsolatedHome home;
    // QCoreApplication is enough here, because the form is only a model and no widgets are
    // created.
    QCoreApplication app(argc, argv);
    TestForm1Logic t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_form1logic.moc"
