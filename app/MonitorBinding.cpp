/*
 * Adapts the Monitor, with its std::string calls and Qt signals, to the Monitoring interface that
 * the window logic uses. Each Monitor signal is forwarded to events_ when one is set. After Close
 * destroys the Monitor, each call becomes a no-op while LogPath still answers.
 */
#include "MonitorBinding.h"

#include <QObject>

#include "Monitor.h"

namespace bf {

MonitorBinding::MonitorBinding()
    : monitor_(std::make_unique<Monitor>()), logPath_(QString::fromStdString(monitor_->LogPath()))
{
    Monitor* m = monitor_.get();
    // Delivered to a context of our own, so a handler may end the Monitor.
    QObject::connect(m, &Monitor::changeLine, &context_, [this](const QByteArray& line) { if (events_) events_->OnChangeLine(line); });
    QObject::connect(m, &Monitor::listLine, &context_, [this](const QByteArray& line) { if (events_) events_->OnListLine(line); });
    QObject::connect(m, &Monitor::progress, &context_, [this](const QByteArray& archive, qint64 done, qint64 total) {
        if (events_)
            events_->OnProgress(archive, done, total);
    });
    QObject::connect(m, &Monitor::folderUnavailable, &context_, [this] { if (events_) events_->OnFolderUnavailable(); });
    QObject::connect(m, &Monitor::folderLost, &context_, [this](const QByteArray& reason) { if (events_) events_->OnFolderLost(reason); });
    QObject::connect(m, &Monitor::logFailed, &context_, [this](const QByteArray& reason) { if (events_) events_->OnLogFailed(reason); });
}

MonitorBinding::~MonitorBinding() = default;

void MonitorBinding::SetLogPath(const QString& path)
{
    // Kept here too so that LogPath still answers after Close.
    logPath_ = path;
    if (monitor_)
        monitor_->SetLogPath(path.toStdString());
}

void MonitorBinding::Start(const QString& folder, bool includeSubfolders)
{
    if (monitor_)
        monitor_->Start(folder.toStdString(), includeSubfolders);
}

void MonitorBinding::Stop()
{
    if (monitor_)
        monitor_->Stop();
}

void MonitorBinding::SetExtractOption(int option)
{
    // 2 means the same folder; any other value means a new sub-folder.
    if (monitor_)
        monitor_->SetExtractOption(option == 2 ? ExtractOption::SameFolder : ExtractOption::NewSubfolder);
}

QString MonitorBinding::LogPath() const
{
    return logPath_;
}

void MonitorBinding::Close()
{
    // The Monitor's destructor cancels the extraction in flight and joins;
    // staging leaves no partial file behind.
    monitor_.reset();
}

}  // namespace bf
