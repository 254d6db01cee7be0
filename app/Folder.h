// The folder picker: a dialog modal to its owner, folders only, opened
// without blocking the owner's thread.
#pragma once

#include <QString>

#include <functional>

class QFileDialog;
class QWidget;

namespace bf {

// Calls done with the chosen folder's path (no trailing "/" except for "/"),
// or with empty text when the picker is cancelled or closed.
QFileDialog* BrowseForFolder(QWidget* owner, const QString& title, std::function<void(const QString&)> done);

}  // namespace bf
