// Start-up helpers: centring the window and the occasional home-page visit.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QUrl>

#include <functional>

namespace bf {

// Where the window's outer frame goes to sit in the middle of the screen.
QPoint CenterForm(const QRect& screen, const QSize& window);

// A whole number from 1 to 100 from a generator seeded with the time of day.
int DrawOneToHundred();

// One start in a hundred (a draw of 7) opens the home page; an empty
// address never opens anything. Returns whether it was opened.
bool VisitHomePage(const std::function<int()>& draw, const std::function<void(const QUrl&)>& open,
                   const QString& address);

// The build's home-page address; may be empty.
QString HomePageAddress();

}  // namespace bf
