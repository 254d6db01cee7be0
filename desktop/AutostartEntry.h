// Run at logon for the current user: a Desktop Entry file in the user's
// XDG autostart folder, named after the program's own file.
#pragma once

#include <QString>

namespace bf {

// $XDG_CONFIG_HOME/autostart/<fileName>.desktop ($HOME/.config when unset).
QString AutostartFilePath(const QString& fileName);

// The program path as one argument of an Exec line: quoted, with the
// characters the quoting reserves escaped, and in the key file's escaping.
QString ExecArgument(const QString& programPath);

// Writes the entry that starts <programFolder>/<fileName> at logon.
bool AddRunEntry(const QString& fileName, const QString& programFolder);
bool DeleteRunEntry(const QString& fileName);

}  // namespace bf
