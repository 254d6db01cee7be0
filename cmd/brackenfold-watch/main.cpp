// brackenfold-watch: the headless watcher for servers and scripts. Watches one
// folder and extracts every zip archive that arrives, printing each line of
// the change list on standard output as it happens.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Monitor.h"

namespace {

constexpr const char* kUsage =
    "Usage: brackenfold-watch [--no-subfolders] [--same-folder] [--log FILE] FOLDER\n"
    "\n"
    "Watches FOLDER and extracts every zip archive that arrives there, exactly once.\n"
    "Each line of the change list is printed on standard output as it happens, e.g.\n"
    "  /srv/in/photos.zip : Unzipped\n"
    "  /srv/in/broken.zip : Cannot Unzip, Error:<reason>\n"
    "\n"
    "Options:\n"
    "  --no-subfolders  watch FOLDER only, not its sub-folders\n"
    "  --same-folder    extract into the folder where the archive arrived\n"
    "                   (default: a new sub-folder named after the archive)\n"
    "  --log FILE       write the event log to FILE (default: log.txt beside the\n"
    "                   program if that folder is writable, else\n"
    "                   $XDG_STATE_HOME/brackenfold/log.txt)\n"
    "  -h, --help       show this help\n"
    "  -V, --version    show the version\n"
    "\n"
    "SIGINT or SIGTERM stops monitoring: work in flight is abandoned without leaving\n"
    "partial files, the stop line is logged, and the exit status is 0.\n"
    "Exit status: 0 stopped by a signal, 1 the watched folder was removed or\n"
    "renamed, 2 bad usage or a folder that cannot be watched.\n";

// Self-pipe: the signal handler only writes into the write end, and a QSocketNotifier on the read
// end runs the stop on the main thread, outside the handler.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int sig)
{
    const char c = static_cast<char>(sig);
    // The handler calls nothing but write. The result is ignored because the pipe is non-blocking,
    // and a full pipe already holds a pending wake-up.
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

void PrintLine(const QByteArray& line)
{
    // Writes the byte array by its length and flushes after each line, so every change line
    // appears at once even when stdout is a pipe or a file.
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "brackenfold-watch: %s\n%s", message.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bool subfolders = true;
    bool sameFolder = false;
    std::string logFile;
    std::string folder;
    // Options and FOLDER may come in any order. A lone "-" counts as the folder, because only
    // arguments longer than one character that start with '-' are options.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-V" || arg == "--version") {
            std::printf("brackenfold-watch %s\n", BRACKENFOLD_VERSION);
            return 0;
        } else if (arg == "--no-subfolders") {
            subfolders = false;
        } else if (arg == "--same-folder") {
            sameFolder = true;
        } else if (arg == "--log") {
            if (++i >= argc || !*argv[i])
                return UsageError("--log needs a FILE");
            logFile = argv[i];
        } else if (arg.rfind("--log=", 0) == 0 && arg.size() > 6) {
            logFile = arg.substr(6);
        } else if (arg == "--") {
            // "--" must be followed by exactly one last argument, and no folder may have been
            // given before it: "-- -odd" watches a folder named "-odd".
            if (i + 1 < argc && folder.empty() && i + 2 == argc) {
                folder = argv[++i];
            } else {
                return UsageError("expected exactly one FOLDER");
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option '" + arg + "'");
        } else if (folder.empty()) {
            folder = arg;
        } else {
            return UsageError("expected exactly one FOLDER");
        }
    }
    if (folder.empty())
        return UsageError("no FOLDER given");

    QCoreApplication app(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // The pipe is non-blocking, so the handler never blocks and the drain loop stops once the pipe
    // is empty.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("brackenfold-watch: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    bf::Monitor monitor;
    if (!logFile.empty())
        monitor.SetLogPath(logFile);
    monitor.SetExtractOption(sameFolder ? bf::ExtractOption::SameFolder : bf::ExtractOption::NewSubfolder);

    // Every handler names the application as its context, so it runs on this
    // thread, queued and in order, whichever thread emitted.
    int exitCode = 0;
    // Progress is drawn only when stderr is a terminal, so a redirected stderr gets no
    // carriage-return progress lines.
    const bool interactive = ::isatty(STDERR_FILENO);
    QObject::connect(&monitor, &bf::Monitor::changeLine, &app, &PrintLine);
    QObject::connect(&monitor, &bf::Monitor::listLine, &app, &PrintLine);
    QObject::connect(&monitor, &bf::Monitor::watching, &app, [](const QByteArray& dir, int folders) {
        std::fprintf(stderr, "brackenfold-watch: watching %s (%d folder%s)\n", dir.constData(), folders,
                     folders == 1 ? "" : "s");
    });
    QObject::connect(&monitor, &bf::Monitor::progress, &app, [interactive](const QByteArray& archive, qint64 done, qint64 total) {
        if (!interactive)
            return;
        // A total of zero or less clears the progress line. Otherwise the percentage is computed
        // in qint64: done 250 of total 1000 prints 25%.
        if (total <= 0)
            std::fputs("\r\033[K", stderr);
        else
            std::fprintf(stderr, "\r\033[KExtracting %s: %d%%", archive.constData(), static_cast<int>(done * 100 / total));
        std::fflush(stderr);
    });
    QObject::connect(&monitor, &bf::Monitor::logFailed, &app,
                     [](const QByteArray& reason) { std::fprintf(stderr, "brackenfold-watch: %s\n", reason.constData()); });
    // An unwatchable folder sets status 2 and a lost folder sets 1. Both call Stop, and the
    // stopped handler then exits with that code. A stop caused by a signal leaves the code at 0.
    QObject::connect(&monitor, &bf::Monitor::folderUnavailable, &app, [&] {
        std::fputs("Please Check that Folder Exists\n", stderr);
        exitCode = 2;
        monitor.Stop();
    });
    QObject::connect(&monitor, &bf::Monitor::folderLost, &app, [&](const QByteArray& reason) {
        std::fprintf(stderr, "brackenfold-watch: %s\n", reason.constData());
        exitCode = 1;
        monitor.Stop();
    });
    // The event loop ends only when the monitor reports it has stopped, not when Stop is called.
    QObject::connect(&monitor, &bf::Monitor::stopped, &app, [&] { app.exit(exitCode); });

    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        // Reads every pending byte, so several signals that arrive together cause a single stop.
        while (::read(g_signalPipe[0], &c, 1) == 1) {
        }
        // When the monitor is already winding down, the default actions are restored and SIGTERM
        // is raised, so the process ends at once. Otherwise Stop starts the orderly shutdown.
        if (!monitor.IsActive()) {
            // A second signal while winding down: leave now.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            ::raise(SIGTERM);
        }
        monitor.Stop();
    });

    // Start comes after every connection is made, so no signal from the monitor is missed.
    monitor.Start(folder, subfolders);
    return app.exec();
}
