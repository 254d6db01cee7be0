// The main window's layout in twips, as the controls are placed.
#pragma once

#include <QRect>
#include <QSize>

#include "FormControls.h"

namespace bf {

inline constexpr int kFormWidthTwips = 8655;
inline constexpr int kFormHeightTwips = 4635;

struct ControlPlace {
    Control control;
    int left, top, width, height;  // twips; option buttons inside Frame1
};

inline constexpr ControlPlace kControlPlaces[] = {
    {Control::Label1, 120, 180, 1305, 225},
    {Control::Text1, 1800, 120, 6195, 330},
    {Control::Check1, 8190, 120, 325, 330},
    {Control::IncludeSubDirCheck, 120, 600, 2055, 195},
    {Control::Check5, 2340, 540, 3930, 330},
    {Control::Check8, 6165, 540, 2580, 330},
    {Control::Frame1, 135, 900, 8385, 690},
    {Control::Option1, 270, 315, 2715, 195},
    {Control::Option2, 3240, 315, 2715, 195},
    {Control::List1, 120, 1725, 8400, 2325},
    {Control::Check3, 120, 4125, 3975, 375},
    {Control::Check2, 135, 4140, 3960, 375},
    {Control::Check4, 4200, 4125, 4365, 375},
};

// The progress strip, inside Frame1 to the right of the option buttons.
inline constexpr ControlPlace kProgressPlace {Control::Frame1, 6150, 285, 2085, 255};

// 1440 twips to the inch: 15 twips make a pixel at 96 dpi.
inline int TwipsToPixels(int twips, qreal dpi)
{
    return qRound(twips * dpi / 1440.0);
}

inline QRect TwipsRect(const ControlPlace& place, qreal dpi)
{
    return QRect(TwipsToPixels(place.left, dpi), TwipsToPixels(place.top, dpi),
                 TwipsToPixels(place.width, dpi), TwipsToPixels(place.height, dpi));
}

}  // namespace bf
