/*
 * Creates and removes the per-user XDG autostart entry for the program. AutostartFilePath picks
 * the file, ExecArgument turns the program path into a quoted Exec value, and AddRunEntry writes
 * the entry in one step through QSaveFile. DeleteRunEntry just removes the file.
 */
#include "AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace bf {

QString AutostartFilePath(const QString& fileName)
{
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!config.startsWith(u'/'))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/") + fileName + QStringLiteral(".desktop");
}

QString ExecArgument(const QString& programPath)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : programPath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    quoted.replace(u'%', QStringLiteral("%%"));

    // A string value's own escapes apply on top of the quoting.
    QString value;
    // Second layer, the key file's string escaping: each backslash is doubled again, so a $ in the
    // path becomes \$ after quoting and \\$ in the file.
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default: value += c;
        }
    }
    return value;
}

bool AddRunEntry(const QString& fileName, const QString& programFolder)
{
    QString folder = programFolder;
    if (!folder.endsWith(u'/'))
        folder += u'/';
    const QString path = AutostartFilePath(fileName);
    // Creates the autostart folder and its parents, and fails before anything is written if that
    // cannot be done.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;

    const QString text = QStringLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Brackenfold\n"
        "Comment=Extracts every zip archive that arrives in a watched folder\n"
        "Exec=%1\n"
        "Icon=brackenfold\n"
        "Terminal=false\n").arg(ExecArgument(folder + fileName));
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves any earlier entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    return file.commit();
}

bool DeleteRunEntry(const QString& fileName)
{
    // Returns false when no entry exists, as well as when removal fails.
    return QFile::remove(AutostartFilePath(fileName));
}

}  // namespace bf
