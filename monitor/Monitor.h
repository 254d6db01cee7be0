// Monitoring from Start to Stop: owns the watcher, the dispatch thread that
// decodes changes and runs the archive handler, the pending list and the
// event log. Lines come back as queued signals, in order, on the thread that
// owns the Monitor.
#pragma once

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <memory>
#include <string>

#include "ArchiveHandler.h"

namespace bf {

class EventLog;
class MonitorRun;
class PendingArchives;
class PublishedPaths;

class Monitor : public QObject {
    Q_OBJECT
public:
    explicit Monitor(QObject* parent = nullptr);
    ~Monitor() override;  // cancels and joins any run; writes no stop line

    // Where the event log goes: log.txt beside the program when that folder
    // is writable, else $XDG_STATE_HOME/brackenfold/log.txt.
    static std::string DefaultLogPath();
    void SetLogPath(const std::string& path);
    std::string LogPath() const { return logPath_; }

    // "Start Monitoring": writes the start line and watches the folder (and
    // its sub-folders). If an earlier run is still winding down, the watch
    // begins once it has ended. folderUnavailable() follows when the folder
    // cannot be watched; monitoring then counts as started until Stop.
    void Start(const std::string& folder, bool includeSubfolders);
    // "Stop Monitoring": writes the stop line and stops work in flight
    // (no partial file is left). stopped() follows once the run has ended.
    void Stop();
    bool IsActive() const { return active_; }
    bool IsWindingDown() const;

    void SetExtractOption(ExtractOption option);
    ExtractOption Option() const { return option_; }

signals:
    void changeLine(const QByteArray& line);  // for the change list and the log (already logged)
    void listLine(const QByteArray& line);    // for the change list only
    void progress(const QByteArray& archive, qint64 done, qint64 total);  // total == 0: finished
    void watching(const QByteArray& folder, int folders);  // the watch is in place
    void folderUnavailable();                 // "Please Check that Folder Exists"
    void folderLost(const QByteArray& reason);// the watched folder was removed or renamed
    void logFailed(const QByteArray& reason); // once per run: a log line could not be written
    void stopped();

private:
    friend class MonitorRun;
    void launch(const std::string& folder, bool includeSubfolders);
    void onRunFinished(MonitorRun* run);
    void reportLogFailure(const std::string& reason);

    std::string logPath_;
    std::shared_ptr<EventLog> log_;
    std::unique_ptr<PendingArchives> pending_;    // lives as long as the program
    std::unique_ptr<PublishedPaths> published_;
    std::unique_ptr<ArchiveHandler> handler_;     // one unzip component for the whole run
    std::atomic<bool> logFailureShown_ {false};
    bool active_ = false;
    ExtractOption option_ = ExtractOption::NewSubfolder;
    std::unique_ptr<MonitorRun> run_;       // the live run
    std::unique_ptr<MonitorRun> oldRun_;    // a run winding down
    struct PendingStart { std::string folder; bool subfolders; };
    std::unique_ptr<PendingStart> pendingStart_;
};

}  // namespace bf
