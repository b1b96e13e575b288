// DialogUnits: turns a dialog template's units into pixels for a given font; and places a Qt
// dialog's widgets from its layout (presenter/WindowLayout.h).
//
// A horizontal unit is a quarter of the font's average character width, a vertical unit an
// eighth of its height; the average width is taken over the 52 letters of the Latin
// alphabet, as dialog templates were measured. Results are rounded to the nearest pixel.
//
//  DialogUnits(font): the units of a font
//  x(units), y(units), rect(x, y, width, height), size(width, height): units in pixels
//  charWidth(), charHeight(): the font's average character width and height
//  placeText(control, area): a text's control at its rectangle, grown to its text
//  makeControls(dialog, layout, make), placeControls(units, controls, dx, dy): see below
//
// makeControls(dialog, layout, make): the dialog's widgets in the layout's order, which is
// also the tab order: labels and group boxes from the layout itself, every other control from
// make(row, parent), which builds and connects it. A label's buddy is the control after it; a
// control inside a group box's rectangle is the group's child, so the group's mnemonic
// reaches it. A row that starts hidden makes its widget hidden and disabled.
// placeControls(units, controls, dx, dy): each widget at its row's rectangle, moved and
// stretched by the window's extra room (dx, dy) as its row says; a widget inside another one
// (a group box's) is placed relative to it, so the outer one comes first. Labels and check
// boxes grow to what their text needs (placeText); a combo box keeps its closed height.
#pragma once

#include "presenter/WindowLayout.h"

#include <QFont>
#include <QRect>
#include <QSize>

#include <functional>
#include <vector>

class QWidget;

namespace sorbel::ui {

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    int x(int units) const;
    int y(int units) const;
    QRect rect(int x, int y, int width, int height) const;
    QSize size(int width, int height) const;

    int charWidth() const { return charWidth_; }
    int charHeight() const { return charHeight_; }

private:
    int charWidth_;
    int charHeight_;
};

// Places a control that shows a text at its template rectangle, widened and heightened to
// what the text needs when the desktop's font runs wider than the template's.
void placeText(QWidget* control, const QRect& area);

struct PlacedControl {
    const presenter::ControlLayout* layout;
    QWidget* widget;
};

void placeControls(const DialogUnits& units, const std::vector<PlacedControl>& controls, int dx,
                   int dy);
std::vector<PlacedControl>
makeControls(QWidget* dialog, const presenter::DialogLayout& layout,
             const std::function<QWidget*(const presenter::ControlLayout&, QWidget*)>& make);
// A layout's text (UTF-8) for Qt.
QString textOf(std::string_view text);

} // namespace sorbel::ui
