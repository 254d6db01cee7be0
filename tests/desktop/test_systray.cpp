// The tray control against a recording notification area: the records'
// bytes, the order of the calls, the callback-to-event table, the tip's
// 63-byte limit, and the Qt backend's activations.
#include <QApplication>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

#include "FakeNotifyArea.h"
#include "QtNotifyArea.h"
#include "TestSupport.h"
#include "cSysTray.h"

using namespace bf;
using bf::test::FakeNotifyArea;

namespace {

QIcon SolidIcon()
{
    // Any non-null icon will do; the fill only gives the pixmap content.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::darkGreen);
    return QIcon(pixmap);
}

QByteArray Bytes(const NOTIFYICONDATA& data)
{
    // RecordBytes serialises the record, and its bytes are copied into a QByteArray so whole
    // records can be compared.
    const auto bytes = RecordBytes(data);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Writes v as four bytes, lowest first: 0x1234 gives 34 12 00 00.
QByteArray Le32(uint32_t v)
{
    QByteArray out;
    for (int b = 0; b < 4; ++b)
        out += static_cast<char>((v >> (8 * b)) & 0xFF);
    return out;
}

QByteArray Record(uint32_t flags, uint32_t callback, uint32_t icon, const QByteArray& tipField)
{
    // Six 32-bit fields followed by a 64-byte tip. The first field, 88, is 6 × 4 + 64, the
    // record's length. 0x1234 is the recording area's window handle, and the third field is 0
    // throughout.
    return Le32(88) + Le32(0x1234) + Le32(0) + Le32(flags) + Le32(callback) + Le32(icon) + tipField;
}

QByteArray TipField(const QByteArray& text)
{
    // The text, a terminating zero, then blanks up to 64 bytes; for 63 bytes of text no padding is
    // added. Records without the tip flag use 64 zero bytes instead.
    return text + '\0' + QByteArray(63 - text.size(), ' ');
}

// Events as text, in the order raised.
struct EventLog {
    // One line per raised event, in the format set by Attach.
    QStringList lines;
    cSysTray* attached = nullptr;
    // Clears the tray's handlers so none keep calling into lines after this log is gone; each test
    // declares the log after the tray, so the log is destroyed first.
    ~EventLog()
    {
        if (attached)
            attached->events = {};
    }
    void Attach(cSysTray& tray)
    {
        attached = &tray;
        // B is the button number, 1 for left and 2 for right in the callback table, and Id is the
        // identifier passed by reference.
        tray.events.MouseMove = [this](int32_t& Id) { lines << QStringLiteral("MouseMove %1").arg(Id); };
        tray.events.MouseDown = [this](int16_t& B, int32_t& Id) { lines << QStringLiteral("MouseDown %1 %2").arg(B).arg(Id); };
        tray.events.MouseUp = [this](int16_t& B, int32_t& Id) { lines << QStringLiteral("MouseUp %1 %2").arg(B).arg(Id); };
        tray.events.MouseDblClick = [this](int16_t& B, int32_t& Id) { lines << QStringLiteral("MouseDblClick %1 %2").arg(B).arg(Id); };
        tray.events.PropertyChanged = [this](const char* p) { lines << QStringLiteral("changed ") + QLatin1String(p); };
    }
};

}  // namespace

class TestSysTray : public QObject {
    Q_OBJECT
private slots:
    // The procedure is hooked and the tray stored as user data before NIM_ADD is sent. The add
    // carries flags 7, meaning message, icon and tip, plus callback 1125 and the icon handle.
    void addingSendsTheFullRecordAfterHookingTheWindow()
    {
        FakeNotifyArea area;
        const Picture icon = TrayPicture::FromIcon(SolidIcon());
        cSysTray tray(area, icon);
        tray.InitProperties();
        tray.SetTrayTip(QStringLiteral("Quillmere"));
        area.calls.clear();

        tray.SetInTray(true);
        QCOMPARE(area.calls, (QStringList {"SetWindowProc(hook)", "SetUserData", "NIM_ADD"}));
        QCOMPARE(area.GetUserData(), static_cast<void*>(&tray));
        QCOMPARE(Bytes(area.records.back().data), Record(7, 1125, icon->handle(), TipField("Quillmere")));

        // Once the icon is in the tray, each change sends NIM_MODIFY with only its own flag,
        // leaving the callback and icon fields at 0.
        tray.SetTrayTip(QStringLiteral("Busy"));
        QCOMPARE(area.records.back().message, NIM_MODIFY);
        QCOMPARE(Bytes(area.records.back().data), Record(NIF_TIP, 0, 0, TipField("Busy")));

        // An empty tip is still sent as a tip change with an empty field.
        tray.SetTrayTip(QString());
        QCOMPARE(Bytes(area.records.back().data), Record(NIF_TIP, 0, 0, TipField("")));

        const Picture other = TrayPicture::FromIcon(SolidIcon());
        tray.SetTrayIcon(other);
        QCOMPARE(area.records.back().message, NIM_MODIFY);
        // An icon change sends only NIF_ICON, and the tip field stays all zeros.
        QCOMPARE(Bytes(area.records.back().data), Record(NIF_ICON, 0, other->handle(), QByteArray(64, '\0')));

        area.calls.clear();
        // Removal sends NIM_DELETE and then puts back the own procedure; the delete record has no
        // flags and an empty tip.
        tray.SetInTray(false);
        QCOMPARE(area.calls, (QStringList {"NIM_DELETE", "SetWindowProc(own)"}));
        QCOMPARE(Bytes(area.records.back().data), Record(0, 0, 0, QByteArray(64, '\0')));
        QVERIFY(!area.Hooked());
    }

    void addingWithoutTipOrIconCarriesTheMessageFlagOnly()
    {
        FakeNotifyArea area;
        cSysTray tray(area, nullptr);
        tray.SetInTray(true);
        // With neither tip nor icon set, the add carries only NIF_MESSAGE and the callback number.
        QCOMPARE(Bytes(area.records.back().data), Record(NIF_MESSAGE, 1125, 0, QByteArray(64, '\0')));
    }

    // The cut counts UTF-8 bytes. é takes the two bytes c3 a9, so 62 d's plus é would need 64
    // bytes and é is dropped whole, while 61 e's plus é fit exactly into 63.
    void tipIsCutTo63Bytes_data()
    {
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("63 characters reach the shell whole") << QString(63, u'a') << QByteArray(63, 'a');
        QTest::newRow("64 characters are cut to 63") << QString(64, u'b') << QByteArray(63, 'b');
        QTest::newRow("a long tip is cut to 63") << QString(300, u'c') << QByteArray(63, 'c');
        QTest::newRow("a character across the cut is left out whole")
            << QString(62, u'd') + QStringLiteral("\u00e9") << QByteArray(62, 'd');
        QTest::newRow("a character ending at 63 stays")
            << QString(61, u'e') + QStringLiteral("\u00e9") << QByteArray(61, 'e') + "\xc3\xa9";
    }
    void tipIsCutTo63Bytes()
    {
        QFETCH(QString, tip);
        QFETCH(QByteArray, sent);
        FakeNotifyArea area;
        cSysTray tray(area, nullptr);
        tray.SetTrayTip(tip);
        tray.SetInTray(true);
        const NOTIFYICONDATA& data = area.records.back().data;
        QCOMPARE(QByteArray(data.szTip, 64), TipField(sent));
        // Only the bytes sent to the shell are cut; TrayTip still returns the full text.
        QCOMPARE(tray.TrayTip(), tip);
    }

    void callbackRaisesItsEventThenReachesThePreviousProcedure_data()
    {
        QTest::addColumn<int>("lParam");
        QTest::addColumn<QString>("event");
        // A move carries no button. Left and right buttons raise events with 1 and 2;
        // middle-button messages and 0 raise nothing.
        QTest::newRow("pointer moves") << 512 << "MouseMove 0";
        QTest::newRow("left press") << 513 << "MouseDown 1 0";
        QTest::newRow("left release") << 514 << "MouseUp 1 0";
        QTest::newRow("left double click") << 515 << "MouseDblClick 1 0";
        QTest::newRow("right press") << 516 << "MouseDown 2 0";
        QTest::newRow("right release") << 517 << "MouseUp 2 0";
        QTest::newRow("right double click") << 518 << "MouseDblClick 2 0";
        QTest::newRow("middle press raises nothing") << 519 << "";
        QTest::newRow("middle release raises nothing") << 520 << "";
        QTest::newRow("middle double click raises nothing") << 521 << "";
        QTest::newRow("unknown message raises nothing") << 0 << "";
    }
    void callbackRaisesItsEventThenReachesThePreviousProcedure()
    {
        QFETCH(int, lParam);
        QFETCH(QString, event);
        FakeNotifyArea area;
        cSysTray tray(area, nullptr);
        tray.SetInTray(true);
        EventLog log;
        log.Attach(tray);

        // The hooked procedure returns whatever the previous procedure returns, which is 42 from
        // the own procedure, and the message reaches it unchanged.
        QCOMPARE(area.Send(WM_TRAYCALLBACK, 0, lParam), intptr_t(42));
        QCOMPARE(log.lines, event.isEmpty() ? QStringList() : QStringList {event});
        QCOMPARE(area.ownProcMessages, (QStringList {QStringLiteral("1125 0 %1").arg(lParam)}));
    }

    void idChangedByAnEventIsPassedOn()
    {
        FakeNotifyArea area;
        cSysTray tray(area, nullptr);
        tray.SetInTray(true);
        // A handler may change Id, and the changed value is passed to the previous procedure as
        // wParam: 1125 7 515.
        tray.events.MouseDblClick = [](int16_t&, int32_t& Id) { Id = 7; };
        area.Send(WM_TRAYCALLBACK, 0, WM_LBUTTONDBLCLK);
        QCOMPARE(area.ownProcMessages, (QStringList {"1125 7 515"}));
    }

    void otherMessagesPassUnchangedWithoutEvents()
    {
        FakeNotifyArea area;
        cSysTray tray(area, nullptr);
        tray.SetInTray(true);
        EventLog log;
        log.Attach(tray);
        // A message other than the tray callback passes through with its arguments unchanged and
        // raises no event, even when lParam is 515.
        area.Send(15, 3, 515);
        QVERIFY(log.lines.isEmpty());
        QCOMPARE(area.ownProcMessages, (QStringList {"15 3 515"}));
    }

    void addingTwiceAddsOnce()
    {
        FakeNotifyArea area;
        cSysTray tray(area, nullptr);
        EventLog log;
        log.Attach(tray);
        tray.SetInTray(true);
        tray.SetInTray(true);
        QCOMPARE(area.calls.count("NIM_ADD"), 1);
        // The second SetInTray(true) sends nothing and raises no second PropertyChanged.
        QCOMPARE(log.lines, (QStringList {"changed InTray"}));
    }

    void designerHostNeverTouchesTheShell()
    {
        FakeNotifyArea area;
        // With runMode false the property still changes, but the notification area is never
        // called.
        cSysTray tray(area, nullptr, /*runMode=*/false);
        tray.SetInTray(true);
        QVERIFY(tray.InTray());
        tray.SetInTray(false);
        QVERIFY(area.calls.isEmpty());
    }

    void onlyIconPicturesAreTaken()
    {
        FakeNotifyArea area;
        const Picture own = TrayPicture::FromIcon(SolidIcon());
        cSysTray tray(area, own);
        tray.InitProperties();
        tray.SetInTray(true);
        EventLog log;
        log.Attach(tray);
        area.calls.clear();

        // Bitmap pictures and null are refused: no call is sent, no event is raised, and the icon
        // already held is kept.
        tray.SetTrayIcon(TrayPicture::FromBitmap(SolidIcon()));
        tray.SetTrayIcon(nullptr);
        QVERIFY(area.calls.isEmpty());
        QVERIFY(log.lines.isEmpty());
        QCOMPARE(tray.TrayIcon(), own);
        QCOMPARE(tray.OwnPicture(), own);
    }

    void savedStateWithIconShownAddsFirstThenModifies()
    {
        FakeNotifyArea area;
        const Picture icon = TrayPicture::FromIcon(SolidIcon());
        cSysTray tray(area, nullptr);
        // Restoring with InTray set adds the icon with the message flag only, then sends the icon
        // and the tip as two separate modifies, in that order.
        tray.ReadProperties({true, icon, QStringLiteral("Saved tip")});
        QCOMPARE(area.calls, (QStringList {"SetWindowProc(hook)", "SetUserData", "NIM_ADD", "NIM_MODIFY", "NIM_MODIFY"}));
        QCOMPARE(area.records[0].data.uFlags, NIF_MESSAGE);
        QCOMPARE(area.records[1].data.uFlags, NIF_ICON);
        QCOMPARE(area.records[2].data.uFlags, NIF_TIP);
        // WriteProperties returns the restored values.
        const TrayProperties saved = tray.WriteProperties();
        QCOMPARE(saved.InTray, std::optional<bool>(true));
        QCOMPARE(saved.TrayTip, std::optional<QString>(QStringLiteral("Saved tip")));
    }

    void endOfLifeRemovesTheIconAndUnhooks()
    {
        FakeNotifyArea area;
        {
            cSysTray tray(area, nullptr);
            tray.SetInTray(true);
            area.calls.clear();
        }
        // Destroying a tray that is shown removes the icon and restores the own procedure.
        QCOMPARE(area.calls, (QStringList {"NIM_DELETE", "SetWindowProc(own)"}));
        // Later callbacks bypass the destroyed tray and reach the own procedure with Id 0.
        area.Send(WM_TRAYCALLBACK, 0, WM_LBUTTONDBLCLK);
        QCOMPARE(area.ownProcMessages, (QStringList {"1125 0 515"}));
    }

    void activationsBecomeMouseMessages_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("activateIsDoubleClick");
        QTest::addColumn<QList<int>>("messages");
        // With activateIsDoubleClick set, Trigger becomes a single 515. On an embedded tray a
        // click is a press and release, a double click is 515 then 514, Context is a right press
        // and release, and Unknown gives nothing.
        QTest::newRow("click on an embedded tray") << int(QSystemTrayIcon::Trigger) << false << QList<int> {513, 514};
        QTest::newRow("double click on an embedded tray") << int(QSystemTrayIcon::DoubleClick) << false << QList<int> {515, 514};
        QTest::newRow("activate on a notifier host is the double click") << int(QSystemTrayIcon::Trigger) << true << QList<int> {515};
        QTest::newRow("context click is the right button") << int(QSystemTrayIcon::Context) << false << QList<int> {516, 517};
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << true << QList<int> {519, 520};
        QTest::newRow("unknown") << int(QSystemTrayIcon::Unknown) << false << QList<int> {};
    }
    void activationsBecomeMouseMessages()
    {
        QFETCH(int, reason);
        QFETCH(bool, activateIsDoubleClick);
        QFETCH(QList<int>, messages);
        // The result is copied into a QList so it can be compared with the row.
        const auto got = MouseMessagesFor(static_cast<QSystemTrayIcon::ActivationReason>(reason), activateIsDoubleClick);
        QCOMPARE(QList<int>(got.begin(), got.end()), messages);
    }

    void qtBackendShowsTheIconAndRaisesDoubleClick_data()
    {
        QTest::addColumn<bool>("activateIsDoubleClick");
        QTest::addColumn<int>("reason");
        QTest::newRow("embedded tray, double click") << false << int(QSystemTrayIcon::DoubleClick);
        QTest::newRow("notifier host, single activate") << true << int(QSystemTrayIcon::Trigger);
    }
    void qtBackendShowsTheIconAndRaisesDoubleClick()
    {
        QFETCH(bool, activateIsDoubleClick);
        QFETCH(int, reason);
        // QtNotifyArea drives a QSystemTrayIcon. The row's activateIsDoubleClick decides which
        // reason must come out as a left double click.
        QtNotifyArea area(activateIsDoubleClick, nullptr);
        const Picture icon = TrayPicture::FromIcon(SolidIcon());
        cSysTray tray(area, icon);
        tray.InitProperties();
        tray.SetTrayTip(QStringLiteral("Quillmere"));
        tray.SetInTray(true);
        QVERIFY(area.Icon().isVisible());
        QCOMPARE(area.Icon().toolTip(), QStringLiteral("Quillmere"));
        QVERIFY(!area.Icon().icon().isNull());

        EventLog log;
        log.Attach(tray);
        emit area.Icon().activated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
        QVERIFY(log.lines.contains("MouseDblClick 1 0"));

        // After removal the icon is hidden, and a new activation raises no event.
        tray.SetInTray(false);
        QVERIFY(!area.Icon().isVisible());
        log.lines.clear();
        emit area.Icon().activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(log.lines.isEmpty());
    }
};

int main(int argc, char** argv)
{
    bf::test::IsolatedHome home;
    // QApplication is needed for the pixmaps and for QSystemTrayIcon.
    QApplication app(argc, argv);
    TestSysTray t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_systray.moc"
