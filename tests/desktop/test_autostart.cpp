// Run at logon: the per-user autostart entry, its Exec quoting, and its removal.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include "AutostartEntry.h"
#include "TestSupport.h"
#include "mStartUp.h"

using namespace bf;

namespace {
// Returns an empty string when the file cannot be opened, for example after it has been removed.
QString Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
}  // namespace

class TestAutostart : public QObject {
    Q_OBJECT
private slots:
    void execArgument_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain path") << "/usr/bin/brackenfold" << "\"/usr/bin/brackenfold\"";
        QTest::newRow("folder with blanks") << "/opt/My Apps/brackenfold" << "\"/opt/My Apps/brackenfold\"";
        // In the file text, $, backtick and double quote each gain two backslashes. A backslash
        // becomes four: "/a\b" is written with four backslashes between a and b. % is doubled, a
        // newline becomes \n, and the whole path is wrapped in quotes.
        QTest::newRow("dollar, backtick and quote are escaped")
            << "/a$b/c`d/e\"f" << "\"/a\\\\$b/c\\\\`d/e\\\\\"f\"";
        QTest::newRow("backslash is escaped twice") << "/a\\b" << "\"/a\\\\\\\\b\"";
        QTest::newRow("percent is not a field code") << "/100%/x" << "\"/100%%/x\"";
        QTest::newRow("newline keeps the entry on one line") << "/a\nb" << "\"/a\\nb\"";
    }
    void execArgument()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(ExecArgument(path), exec);
    }

    void entryIsWrittenQuotedAndRemoved()
    {
        test::IsolatedHome home;
        const QString file = QString::fromStdString(home.path()) + "/.config/autostart/brackenfold.desktop";
        QCOMPARE(AutostartFilePath("brackenfold"), file);

        // Adding twice, with and without a trailing slash, must leave one Exec line whose folder
        // and name are joined by a single slash, so an existing entry is replaced rather than
        // appended to.
        QVERIFY(AddRunEntry("brackenfold", "/opt/My Apps/bin"));
        QVERIFY(AddRunEntry("brackenfold", "/opt/My Apps/bin/"));
        const QStringList lines = Read(file).split(u'\n');
        QCOMPARE(lines.first(), "[Desktop Entry]");
        QVERIFY(lines.contains("Type=Application"));
        QCOMPARE(lines.filter(QRegularExpression("^Exec=")), QStringList {"Exec=\"/opt/My Apps/bin/brackenfold\""});

        // Deleting returns true when a file was removed and false once it is already gone.
        QVERIFY(DeleteRunEntry("brackenfold"));
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(!DeleteRunEntry("brackenfold"));
    }

    void relativeConfigHomeIsIgnored()
    {
        test::IsolatedHome home;
        // A relative XDG_CONFIG_HOME is not used; the path falls back to .config under the home
        // folder.
        qputenv("XDG_CONFIG_HOME", "relative/config");
        QCOMPARE(AutostartFilePath("x"), QString::fromStdString(home.path()) + "/.config/autostart/x.desktop");
    }

    void startUpEntryIsNamedAfterTheRunningProgram()
    {
        test::IsolatedHome home;
        const QFileInfo self(QCoreApplication::applicationFilePath());
        // The entry is named after the running test binary's file name, and its Exec holds the
        // absolute path on its own line.
        const QString file = QString::fromStdString(home.path()) + "/.config/autostart/" + self.fileName() + ".desktop";
        AddToStartUp();
        QVERIFY(Read(file).contains("\nExec=\"" + self.absoluteFilePath() + "\"\n"));
        RemoveFromStartUp();
        QVERIFY(!QFileInfo::exists(file));
        // A second removal with no file present is allowed; its result is not checked.
        RemoveFromStartUp();
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "test_autostart.moc"
