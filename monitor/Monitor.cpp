/*
 * Runs folder monitoring for a Qt front end. Monitor owns the event log, the pending-archive list,
 * the published-path set and the archive handler. Each Start creates a MonitorRun whose thread
 * opens an InotifyWatcher, retries archives left unfinished, then feeds every change batch to a
 * Dispatcher and emits the resulting lines as signals. Stop asks the run to end and parks it in
 * oldRun_ until the run posts onRunFinished back to the Monitor's thread, which joins it, emits
 * stopped and launches any start that waited meanwhile.
 */
#include "Monitor.h"

#include <QMetaObject>

#include <filesystem>
#include <mutex>
#include <thread>

#include "Dispatch.h"
#include "EventLog.h"
#include "InflightNote.h"
#include "InotifyWatcher.h"
#include "PendingArchives.h"
#include "PublishedPaths.h"
#include "Shared.h"
#include "ZipReader.h"

namespace bf {

namespace {

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// The folder as the user gave it, made absolute without resolving links, so
// the paths reported and the paths published are spelled alike.
std::string NormalFolder(const std::string& folder)
{
    std::error_code ec;
    // If absolute() fails, the folder is used as given; either way a trailing '/' is added.
    std::string out = std::filesystem::absolute(folder, ec).lexically_normal().string();
    if (ec)
        out = folder;
    if (out.empty() || out.back() != '/')
        out += '/';
    return out;
}

}  // namespace

// One Start-to-Stop run: the watcher and the dispatch thread that reads it.
class MonitorRun {
public:
    MonitorRun(Monitor& owner, std::string folder, bool subfolders)
        : owner_(owner), folder_(std::move(folder)), subfolders_(subfolders)
    {
    }
    ~MonitorRun()
    {
        RequestStop();
        if (thread_.joinable())
            thread_.join();
    }

    void Begin() { thread_ = std::thread(&MonitorRun::Main, this); }

    void RequestStop()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Cancelling the handler cuts short an extraction in progress, so the run's thread reaches
        // its wait loop and sees the close.
        owner_.handler_->Cancel();
        // Under the mutex, either Main has not stored the watcher yet and will see stopping_, or
        // the watcher is closed here.
        if (watcher_)
            watcher_->CloseMonitoredFolder();
    }

    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    void Main();
    void Finish()
    {
        Monitor* owner = &owner_;
        // Queued to the Monitor's thread, because the run cannot join its own thread;
        // onRunFinished does that.
        QMetaObject::invokeMethod(owner, [owner, run = this] { owner->onRunFinished(run); }, Qt::QueuedConnection);
    }
    void EmitLine(const DispatchLine& line)
    {
        // A file name may hold a line break; one change stays one line.
        const std::string text = EscapeControlCharacters(line.text);
        // Logged changes go to the event log and changeLine; other lines go only to listLine.
        if (line.logged) {
            std::string reason;
            // A write failure is shown once per Start through reportLogFailure.
            if (!owner_.log_->Change(text, &reason))
                owner_.reportLogFailure(reason);
            emit owner_.changeLine(Bytes(text));
        } else {
            emit owner_.listLine(Bytes(text));
        }
    }

    Monitor& owner_;
    const std::string folder_;
    const bool subfolders_;
    std::thread thread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::unique_ptr<InotifyWatcher> watcher_;
};

void MonitorRun::Main()
{
    // A run killed earlier may have left a staging folder behind.
    RemoveStaleStaging(folder_, subfolders_);

    WatchOptions options;
    options.includeSubfolders = subfolders_;
    options.published = owner_.published_.get();
    options.notice = [this](const std::string& text) { emit owner_.listLine(Bytes(EscapeControlCharacters(text))); };
    options.lost = [this](const std::string& reason) {
        const std::string text = EscapeControlCharacters(reason);
        emit owner_.listLine(Bytes(text));
        emit owner_.folderLost(Bytes(text));
    };
    std::string error;
    std::unique_ptr<InotifyWatcher> watcher = InotifyWatcher::OpenMonitoredFolder(folder_, options, &error);
    if (!watcher) {
        emit owner_.folderUnavailable();
        Finish();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        watcher_ = std::move(watcher);
        // A stop requested while the watcher was opening closes it at once, so the wait loop below
        // ends immediately.
        if (stopping_)
            watcher_->CloseMonitoredFolder();
    }
    emit owner_.watching(Bytes(folder_), static_cast<int>(watcher_->WatchCount()));

    ArchiveHandler& handler = *owner_.handler_;
    PendingArchives& pending = *owner_.pending_;
    bool progressShown = false;
    std::string progressArchive;
    // Captures locals of Main by reference, so it is cleared before Main returns.
    handler.onProgress = [&](const std::string& archive, uint64_t done, uint64_t total) {
        progressShown = true;
        progressArchive = archive;
        emit owner_.progress(Bytes(archive), static_cast<qint64>(done), static_cast<qint64>(total));
    };
    InflightNote inflight(folder_);
    auto handle = [&](const std::string& path, const std::string& destination, bool overwrite) {
        // Only archive names are noted, so a crash in mid-extraction can be retried on the next
        // run.
        const bool zipName = path.size() >= 3 && (path[path.size() - 3] | 0x20) == 'z' &&
                             (path[path.size() - 2] | 0x20) == 'i' && (path[path.size() - 1] | 0x20) == 'p';
        if (zipName)
            inflight.Set(path);
        std::string line = handler.HandleArchive(path, destination, overwrite);
        inflight.Clear();
        if (progressShown) {
            // A zero total clears the progress display once the archive is done.
            emit owner_.progress(Bytes(progressArchive), 0, 0);
            progressShown = false;
        }
        // Stopped half-way: the next run tries it again.
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        // An extraction cut short by Stop is queued again for the next run.
        if (stopping && line.find(kCannotUnzipSuffix) != std::string::npos)
            pending.AddPendingArchive(path);
        return line;
    };
    Dispatcher dispatcher(handle, pending, folder_);
    auto emitLine = [this](const DispatchLine& line) { EmitLine(line); };

    // Archives a stopped or killed run left half-done, or that were empty then.
    if (const std::string cut = inflight.Take(); !cut.empty() && FileExists(cut))
        pending.AddPendingArchive(cut);
    if (!pending.Empty())
        dispatcher.RetryPendingArchives(emitLine);

    ChangeBuffer buffer(kChangeBufferSize);
    while (true) {
        const size_t n = watcher_->WaitForFolderChange(buffer);
        // Zero means the watcher was closed or its thread ended.
        if (n == 0)
            break;
        dispatcher.DecodeChange(buffer.data(), n, emitLine);
    }
    handler.onProgress = nullptr;
    Finish();
}

Monitor::Monitor(QObject* parent)
    : QObject(parent), logPath_(DefaultLogPath()), log_(std::make_shared<EventLog>(logPath_)),
      pending_(std::make_unique<PendingArchives>()), published_(std::make_unique<PublishedPaths>()),
      handler_(std::make_unique<ArchiveHandler>(*pending_, published_.get()))
{
}

Monitor::~Monitor()
{
    // Closing ends the program at once: stop work in flight, leave no partial
    // file, write no stop line.
    run_.reset();
    oldRun_.reset();
}

std::string Monitor::DefaultLogPath() { return EventLog::DefaultPath(); }

void Monitor::SetLogPath(const std::string& path)
{
    logPath_ = path;
    log_ = std::make_shared<EventLog>(path);
}

bool Monitor::IsWindingDown() const { return oldRun_ != nullptr; }

void Monitor::SetExtractOption(ExtractOption option)
{
    option_ = option;
    handler_->SetOption(option);
}

void Monitor::reportLogFailure(const std::string& reason)
{
    // exchange makes only the first failure after Start show, whichever thread reports it.
    if (logFailureShown_.exchange(true))
        return;
    emit listLine(Bytes(reason));
    emit logFailed(Bytes(reason));
}

void Monitor::Start(const std::string& folder, bool includeSubfolders)
{
    // Repeated Starts are ignored until Stop.
    if (active_)
        return;
    active_ = true;
    logFailureShown_ = false;
    std::string reason;
    if (!log_->Started(&reason))
        reportLogFailure(reason);
    if (folder.empty()) {
        // An empty folder box would otherwise mean the whole file system.
        QMetaObject::invokeMethod(this, [this] { emit folderUnavailable(); }, Qt::QueuedConnection);
        return;
    }
    const std::string normal = NormalFolder(folder);
    // The previous run is still winding down, so the start waits; a later Start replaces an
    // earlier waiting one.
    if (oldRun_) {
        pendingStart_ = std::make_unique<PendingStart>(PendingStart {normal, includeSubfolders});
        return;
    }
    launch(normal, includeSubfolders);
}

void Monitor::launch(const std::string& folder, bool includeSubfolders)
{
    // Clears the cancel left by the last RequestStop, so the new run can extract.
    handler_->ResetCancel();
    handler_->SetOption(option_);
    run_ = std::make_unique<MonitorRun>(*this, folder, includeSubfolders);
    run_->Begin();
}

void Monitor::Stop()
{
    if (!active_)
        return;
    active_ = false;
    std::string reason;
    if (!log_->Stopped(&reason))
        reportLogFailure(reason);
    // A start waiting for a wind-down is dropped.
    pendingStart_.reset();
    if (run_) {
        run_->RequestStop();
        if (oldRun_) {
            // Cannot happen while a start waits for a wind-down, but never lose a run.
            oldRun_->Join();
        }
        // stopped is emitted by onRunFinished once this run's thread has ended.
        oldRun_ = std::move(run_);
        return;
    }
    // No run to wait for, because it ended by itself or never began, so stopped is posted at once.
    if (!oldRun_)
        QMetaObject::invokeMethod(this, [this] { emit stopped(); }, Qt::QueuedConnection);
}

void Monitor::onRunFinished(MonitorRun* run)
{
    if (oldRun_ && run == oldRun_.get()) {
        oldRun_->Join();
        oldRun_.reset();
        emit stopped();
        // A start that arrived during the wind-down begins only if Stop did not come after it.
        if (pendingStart_ && active_) {
            const PendingStart start = *pendingStart_;
            pendingStart_.reset();
            launch(start.folder, start.subfolders);
        }
    } else if (run_ && run == run_.get()) {
        // Ended by itself (folder unavailable or lost): monitoring still
        // counts as started until Stop.
        run_->Join();
        run_.reset();
    }
}

}  // namespace bf
