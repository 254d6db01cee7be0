// The per-user settings store: text values addressed by application,
// section and key, with a default on reading.
#pragma once

#include <QString>

namespace bf {

inline constexpr const char* kSettingsApp = "Tamberlyn";
inline constexpr const char* kSettingsSection = "Brackenfold";
inline constexpr const char* kKeyFolders = "Folders";
inline constexpr const char* kKeyOption = "Option";
inline constexpr const char* kKeyWindowsStartup = "Windows Startup";
inline constexpr const char* kKeyMinimized = "Minimized";

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual QString Read(const QString& application, const QString& section, const QString& key,
                         const QString& defaultValue) = 0;
    virtual void Write(const QString& application, const QString& section, const QString& key,
                       const QString& value) = 0;
};

// INI file per user: $XDG_CONFIG_HOME/<application>/<section>.ini, group <section>.
class QtSettingsStore : public SettingsStore {
public:
    QString Read(const QString& application, const QString& section, const QString& key,
                 const QString& defaultValue) override;
    void Write(const QString& application, const QString& section, const QString& key,
               const QString& value) override;
    static QString FilePath(const QString& application, const QString& section);
};

}  // namespace bf
