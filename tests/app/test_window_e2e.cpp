// The window over the real monitoring core: Start on a folder, an archive
// copied in, its line in List1 and in log.txt; closing during an extraction.
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "AppFakes.h"
#include "Form1.h"
#include "Monitor.h"
#include "MonitorBinding.h"
#include "TestSupport.h"
#include "ZipReader.h"

using namespace bf;
using namespace bf::test;

namespace {

// Reads the text of each item of the real List1 widget in order; the cast relies on List1 being a
// QListWidget.
QStringList ListLines(Form1& form)
{
    QStringList lines;
    auto* list = static_cast<QListWidget*>(form.ControlWidget(Control::List1));
    for (int i = 0; i < list->count(); ++i)
        lines << list->item(i)->text();
    return lines;
}

// Copies an archive in the way a user does: written under another name
// elsewhere, then moved into the watched folder.
bool DropArchive(const QString& archive, const QString& folder)
{
    // The archive and the watched folder share one temporary root, so the archive appears under
    // its final name in a single move.
    return QFile::rename(archive, folder + '/' + QFileInfo(archive).fileName());
}

}  // namespace

class TestWindowEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void archiveLineReachesListAndLog()
    {
        QTemporaryDir root;
        const QString watched = root.filePath("in box");
        QVERIFY(QDir().mkpath(watched));
        const QString log = root.filePath("log.txt");
        QVERIFY(MakeZip(root.filePath("photos.zip").toStdString(), {Item("a.txt", "alpha"), Item("b.txt", "beta")}));

        QStringList journal;
        FakeSettings settings(journal);
        MonitorBinding monitoring;
        monitoring.SetLogPath(log);
        Form1 form(settings, monitoring);
        // The form is loaded and shown by hand, the same start-up order that Rig::Load uses in the
        // logic tests.
        form.Logic().Form_Load();
        form.Logic().ShowAfterLoad();
        form.SetText1(watched);

        QSignalSpy watching(monitoring.Core(), &Monitor::watching);
        QTest::mouseClick(form.ControlWidget(Control::Check3), Qt::LeftButton);
        // The Started line is at offset 0 as soon as the click returns, before the watcher has
        // reported anything.
        QCOMPARE(ReadFile(log.toStdString()).find("Monitoring Started at"), size_t(0));
        // The test waits for the watching signal before dropping the archive, so the move happens
        // while the folder is already being watched.
        QTRY_COMPARE_WITH_TIMEOUT(watching.count(), 1, 10000);
        QVERIFY(DropArchive(root.filePath("photos.zip"), watched));

        const QString line = watched + "/photos.zip : Unzipped";
        // The list line is the archive path followed by " : Unzipped", and the entries are
        // extracted into a folder named after the archive without ".zip".
        QTRY_COMPARE_WITH_TIMEOUT(ListLines(form), QStringList {line}, 20000);
        QCOMPARE(ReadFile((watched + "/photos/a.txt").toStdString()), std::string("alpha"));

        QTest::mouseClick(form.ControlWidget(Control::Check2), Qt::LeftButton);
        QTRY_VERIFY(ReadFile(log.toStdString()).find("Monitoring Stopped at") != std::string::npos);
        // Log lines end in CRLF. Exactly three are expected: Started, the archive line followed by
        // " at ", and Stopped.
        const QStringList logLines = QString::fromStdString(ReadFile(log.toStdString())).split("\r\n", Qt::SkipEmptyParts);
        QCOMPARE(logLines.size(), 3);
        QVERIFY(logLines[0].startsWith("Monitoring Started at"));
        QVERIFY(logLines[1].startsWith(line + " at "));
        QVERIFY(logLines[2].startsWith("Monitoring Stopped at"));
    }

    void closingDuringExtractionLeavesNoPartialFile()
    {
        QTemporaryDir root;
        const QString watched = root.filePath("in");
        QVERIFY(QDir().mkpath(watched));
        // 16 << 20 is 16,777,216 zero bytes per entry; six such entries make the extraction long
        // enough for a close to land in the middle of it.
        const std::string block(16 << 20, '\0');
        std::vector<ZipItem> items;
        for (int i = 0; i < 6; ++i)
            items.push_back(Item("part" + std::to_string(i) + ".bin", block));
        QVERIFY(MakeZip(root.filePath("big.zip").toStdString(), items));

        QStringList journal;
        FakeSettings settings(journal);
        MonitorBinding monitoring;
        monitoring.SetLogPath(root.filePath("log.txt"));
        Form1 form(settings, monitoring);
        form.Logic().Form_Load();
        form.SetText1(watched);
        QSignalSpy watching(monitoring.Core(), &Monitor::watching);
        QTest::mouseClick(form.ControlWidget(Control::Check3), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(watching.count(), 1, 10000);

        // Close as soon as the extraction reports its first bytes.
        bool closing = false;
        // The first progress change queues close with a zero-delay single shot, so the window
        // closes from the event loop after this slot returns. The flag stops later changes from
        // queueing it again.
        QObject::connect(form.ProgressBar(), &QProgressBar::valueChanged, &form, [&] {
            if (!closing) {
                closing = true;
                QTimer::singleShot(0, &form, &QWidget::close);
            }
        });
        QSignalSpy closed(&form, &Form1::closed);
        QVERIFY(DropArchive(root.filePath("big.zip"), watched));
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 20000);

        // Either nothing was extracted, or every file is whole; no staging left.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(watched.toStdString())) {
            const std::string name = entry.path().filename().string();
            // A name starting with kStagingPrefix would be a leftover staging file. Every other
            // regular file except the archive must be a full block.
            QVERIFY2(!name.starts_with(kStagingPrefix), name.c_str());
            if (entry.is_regular_file() && name != "big.zip")
                QCOMPARE(entry.file_size(), uintmax_t(block.size()));
        }
        // Closing the window does not write the Stopped line that the Stop button writes.
        QVERIFY(ReadFile(root.filePath("log.txt").toStdString()).find("Monitoring Stopped at") == std::string::npos);
    }
};

int main(int argc, char** argv)
{
    bf::test::IsolatedHome home;
    // QApplication is required because Form1 builds real widgets.
    QApplication app(argc, argv);
    TestWindowEndToEnd t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_window_e2e.moc"
