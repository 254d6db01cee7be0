/*
 * Positions the window at the centre of a screen and decides, from a 1-to-100 draw, whether a
 * start opens the home page.
 */
#include "Main.h"

#include <QTime>

#include <random>

namespace bf {

QPoint CenterForm(const QRect& screen, const QSize& window)
{
    // A 1920x1080 screen at 0,0 and a 400x300 window give 760,390.
    return {screen.left() + (screen.width() - window.width()) / 2,
            screen.top() + (screen.height() - window.height()) / 2};
}

int DrawOneToHundred()
{
    // Seeded with whole seconds since midnight, so starts within the same second draw the same
    // number.
    std::mt19937 generator(static_cast<std::mt19937::result_type>(QTime::currentTime().msecsSinceStartOfDay() / 1000));
    return std::uniform_int_distribution<int>(1, 100)(generator);
}

bool VisitHomePage(const std::function<int()>& draw, const std::function<void(const QUrl&)>& open,
                   const QString& address)
{
    if (draw() != 7 || address.isEmpty())
        return false;
    open(QUrl(address));
    return true;
}

QString HomePageAddress()
{
    return QStringLiteral(BRACKENFOLD_HOME_PAGE);
}

}  // namespace bf
