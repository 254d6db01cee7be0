/*
 * Resolves the running executable through the /proc/self/exe link, then adds a run entry under its
 * file name and folder or deletes the entry with that name.
 */
#include "mStartUp.h"

#include <QFileInfo>

#include "AutostartEntry.h"

namespace bf {

namespace {
QFileInfo RunningProgram()
{
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
}
}  // namespace

void AddToStartUp()
{
    const QFileInfo program = RunningProgram();
    // A link that cannot be resolved gives an empty name, and then nothing is done.
    if (program.fileName().isEmpty())
        return;
    AddRunEntry(program.fileName(), program.absolutePath());
}

void RemoveFromStartUp()
{
    const QFileInfo program = RunningProgram();
    if (program.fileName().isEmpty())
        return;
    DeleteRunEntry(program.fileName());
}

}  // namespace bf
