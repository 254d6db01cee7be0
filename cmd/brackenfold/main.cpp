// The window program: the main window with its tray icon over the
// monitoring core.
#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

#include "Form1.h"
#include "MonitorBinding.h"
#include "SettingsStore.h"

namespace {

// SIGTERM, SIGINT and SIGHUP close the window like the close box does, so
// the work in flight is cancelled cleanly instead of cut off.
class SignalPipe {
public:
    // If pipe2 fails, both ends are -1 and no handler is installed. main then skips the notifier,
    // and the signals keep their default action.
    SignalPipe()
    {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        writeFd_ = fds_[1];
        struct sigaction action {};
        action.sa_handler = &SignalPipe::OnSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART makes system calls that the signal interrupts restart instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        for (const int sig : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(sig, &action, nullptr);
    }
    // The handlers are reset and writeFd_ is cleared before the pipe closes, so a late signal
    // never writes to a closed or reused descriptor.
    ~SignalPipe()
    {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP})
            std::signal(sig, SIG_DFL);
        writeFd_ = -1;
        for (const int fd : fds_) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    int ReadFd() const { return fds_[0]; }
    void Drain() const
    {
        char buffer[64];
        while (::read(fds_[0], buffer, sizeof buffer) > 0) {
        }
    }

private:
    // Any of the three signals writes the same byte, because all of them only mean "close the
    // window". A full non-blocking pipe just drops it.
    static void OnSignal(int)
    {
        const char byte = 1;
        if (writeFd_ >= 0)
            (void)!::write(writeFd_, &byte, 1);
    }

    // Static because a signal handler has no object to reach. The sig_atomic_t type lets the
    // handler read it whole. The last SignalPipe constructed owns it.
    static inline volatile std::sig_atomic_t writeFd_ = -1;
    int fds_[2];
};

constexpr const char* kUsage =
    "Usage: brackenfold [Qt options]\n"
    "\n"
    "Opens the Brackenfold window: pick a folder, press \"Start Monitoring\", and every\n"
    "zip archive that arrives there is extracted. The window hides in the tray when\n"
    "minimised; a double click on the tray icon brings it back.\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/Tamberlyn/Brackenfold.ini\n"
    "Event log: log.txt beside the program when that folder is writable, else\n"
    "$XDG_STATE_HOME/brackenfold/log.txt (\"View Log\" opens it).\n"
    "For servers and scripts, use brackenfold-watch (see brackenfold-watch --help).\n"
    "\n"
    "  -h, --help     show this help\n"
    "  -V, --version  show the version\n";

}  // namespace

int main(int argc, char** argv)
{
    // Answered before the GUI starts, so they work without a display.
    for (int i = 1; i < argc; ++i) {
        // This scan runs before QApplication parses the Qt options, so help and version need no
        // display.
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "-V") || !std::strcmp(argv[i], "--version")) {
            std::printf("brackenfold %s\n", BRACKENFOLD_VERSION);
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(BRACKENFOLD_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("brackenfold"));
    // The window hides in the tray; only closing it ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    bf::QtSettingsStore settings;
    bf::MonitorBinding monitoring;
    bf::Form1 form(settings, monitoring);
    // Queued, so quit runs only after the closed signal's other handlers have returned.
    QObject::connect(&form, &bf::Form1::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    SignalPipe stopSignals;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (stopSignals.ReadFd() >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(stopSignals.ReadFd(), QSocketNotifier::Read);
        // The form is the context, so the lambda runs on the GUI thread. It drains the pipe first,
        // so a burst of signals leads to a single close.
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &form, [&stopSignals, &form] {
            stopSignals.Drain();
            form.close();
        });
    }

    // The window loads its settings and state in Form_Load before ShowAfterLoad decides how it
    // appears.
    form.Logic().Form_Load();
    form.Logic().ShowAfterLoad();
    return app.exec();
}
