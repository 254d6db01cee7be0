// Monitoring for the window through the core's Monitor: its lines,
// progress and messages come back on the window's thread, in order.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "FormControls.h"

namespace bf {

class Monitor;

class MonitorBinding : public Monitoring {
public:
    MonitorBinding();
    ~MonitorBinding() override;

    // Before the first Start; tests point the log into a temporary folder.
    void SetLogPath(const QString& path);

    void Start(const QString& folder, bool includeSubfolders) override;
    void Stop() override;
    void SetExtractOption(int option) override;
    QString LogPath() const override;
    void Close() override;

    // The core itself, null once closed; tests wait on its signals.
    Monitor* Core() const { return monitor_.get(); }

private:
    QObject context_;
    std::unique_ptr<Monitor> monitor_;
    QString logPath_;
};

}  // namespace bf
