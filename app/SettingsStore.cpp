/*
 * Reads and writes string settings in a per-user INI file through QSettings, with FilePath
 * reporting which file that is. Every call builds its own Section, so each write is flushed when
 * that QSettings is destroyed at the end of the call, and no settings object lives between calls.
 */
#include "SettingsStore.h"

#include <QSettings>

namespace bf {

namespace {
// Opened for every access, so each write reaches the file when it goes out of scope.
struct Section {
    QSettings settings;
    Section(const QString& application, const QString& section)
        : settings(QSettings::IniFormat, QSettings::UserScope, application, section)
    {
        // Keys live inside a group named after the section, so Read and Write both address section
        // and then key.
        settings.beginGroup(section);
    }
};
}  // namespace

QString QtSettingsStore::Read(const QString& application, const QString& section, const QString& key,
                              const QString& defaultValue)
{
    Section s(application, section);
    return s.settings.value(key, defaultValue).toString();
}

void QtSettingsStore::Write(const QString& application, const QString& section, const QString& key,
                            const QString& value)
{
    Section s(application, section);
    s.settings.setValue(key, value);
}

QString QtSettingsStore::FilePath(const QString& application, const QString& section)
{
    return Section(application, section).settings.fileName();
}

}  // namespace bf
