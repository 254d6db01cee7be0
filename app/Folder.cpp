#include "Folder.h"

#include <QDir>
#include <QFileDialog>

namespace bf {

QFileDialog* BrowseForFolder(QWidget* owner, const QString& title, std::function<void(const QString&)> done)
{
    auto* dialog = new QFileDialog(owner, title);
    dialog->setObjectName(QStringLiteral("BrowseForFolder"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setWindowModality(Qt::WindowModal);
    // The top of the user's own folders, where the shell's browser starts too.
    dialog->setDirectory(QDir::homePath());
    // Either accepted or rejected fires exactly once when the dialog closes.
    QObject::connect(dialog, &QFileDialog::accepted, dialog, [dialog, done] {
        const QStringList files = dialog->selectedFiles();
        done(files.isEmpty() || files.first().isEmpty() ? QString() : QDir::cleanPath(files.first()));
    });
    QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done(QString()); });
    dialog->open();
    return dialog;
}

}  // namespace bf
