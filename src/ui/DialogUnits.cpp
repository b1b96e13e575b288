/*
 * Converts dialog-template units to pixels for a font, and builds and places a dialog's widgets
 * from a presenter layout. makeControls walks the layout once: it creates or obtains each widget,
 * parents it to the dialog or to the enclosing group box, pairs labels with buddies and chains the
 * tab order. placeControls later converts each row's rectangle through a DialogUnits, lets the row
 * spread the window's spare room, and sets each widget's geometry by its kind.
 */
#include "ui/DialogUnits.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QWidget>

#include <algorithm>

namespace sorbel::ui {

namespace {

// Rounds to the nearest pixel: 10 units at base 7 over 4 give (70 + 2) / 4 = 18, the nearest whole
// number to 17.5.
int scaled(int units, int base, int divisor) {
    return (units * base + divisor / 2) / divisor;
}

// A combo box's template height includes its drop-down list; the closed box keeps its own.
void placeCombo(QWidget* combo, const QRect& area) {
    combo->setGeometry(area.x(), area.y(), area.width(), combo->sizeHint().height());
}

bool takesFocus(presenter::ControlKind kind) {
    using enum presenter::ControlKind;
    switch (kind) {
    case label:
    case groupBox:
    case progressBar:
        return false;
    default:
        return true;
    }
}

} // namespace

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int alphabet = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // alphabet / 26 is twice the average width, and adding one before halving rounds it: 364
    // pixels give 14, then 7.
    charWidth_ = std::max(1, (alphabet / 26 + 1) / 2);
    charHeight_ = std::max(1, metrics.height());
}

int DialogUnits::x(int units) const {
    return scaled(units, charWidth_, 4);
}

int DialogUnits::y(int units) const {
    return scaled(units, charHeight_, 8);
}

QRect DialogUnits::rect(int left, int top, int width, int height) const {
    // Both edges are converted, so neighbouring controls keep their common edge.
    const int x0 = x(left);
    const int y0 = y(top);
    // A control at left 5 and width 10 ends at x(15), exactly where a neighbour at left 15 starts,
    // so rounding leaves no gap or overlap between them.
    return QRect(x0, y0, x(left + width) - x0, y(top + height) - y0);
}

QSize DialogUnits::size(int width, int height) const {
    return QSize(x(width), y(height));
}

void placeText(QWidget* control, const QRect& area) {
    const QSize needed = control->sizeHint();
    // The rectangle is never made smaller than the template's, only larger.
    control->setGeometry(area.x(), area.y(), std::max(area.width(), needed.width()),
                         std::max(area.height(), needed.height()));
}

void placeControls(const DialogUnits& units, const std::vector<PlacedControl>& controls, int dx,
                   int dy) {
    for (const auto& [layout, widget] : controls) {
        const presenter::LayoutRect& area = layout->area;
        const QRect full = units.rect(area.x, area.y, area.width, area.height);
        const presenter::LayoutRect grown =
            layout->followed({full.x(), full.y(), full.width(), full.height()}, dx, dy);
        QRect placed(grown.x, grown.y, grown.width, grown.height);
        // Layout coordinates are the dialog's, so a group box's position is subtracted. The group
        // comes earlier in the layout, so it has already been placed.
        if (QWidget* outer = widget->parentWidget(); outer != nullptr && !outer->isWindow())
            placed.translate(-outer->pos());
        switch (layout->kind) {
        case presenter::ControlKind::label:
        case presenter::ControlKind::checkBox:
            placeText(widget, placed);
            break;
        case presenter::ControlKind::combo:
            placeCombo(widget, placed);
            break;
        default:
            widget->setGeometry(placed);
            break;
        }
    }
}

std::vector<PlacedControl>
makeControls(QWidget* dialog, const presenter::DialogLayout& layout,
             const std::function<QWidget*(const presenter::ControlLayout&, QWidget*)>& make) {
    using enum presenter::ControlKind;
    std::vector<PlacedControl> controls;
    QLabel* pendingLabel = nullptr;
    const presenter::ControlLayout* groupRow = nullptr;
    QGroupBox* group = nullptr;
    for (const presenter::ControlLayout& row : layout.controls) {
        const presenter::LayoutRect& area = row.area;
        // Only the most recent group box counts, and only when the row's rectangle lies wholly
        // inside the group's rectangle.
        const bool inGroup = groupRow != nullptr && area.x >= groupRow->area.x &&
                             area.y >= groupRow->area.y &&
                             area.x + area.width <= groupRow->area.x + groupRow->area.width &&
                             area.y + area.height <= groupRow->area.y + groupRow->area.height;
        QWidget* parent = inGroup ? group : dialog;
        QWidget* widget = nullptr;
        if (row.kind == label) {
            widget = pendingLabel = new QLabel(textOf(row.caption), parent);
        } else if (row.kind == groupBox) {
            widget = group = new QGroupBox(textOf(row.caption), parent);
            groupRow = &row;
        } else {
            widget = make(row, parent);
            // A skipped row leaves a pending label waiting for the next control that is actually
            // made.
            if (widget == nullptr)
                continue;
            if (pendingLabel != nullptr)
                pendingLabel->setBuddy(widget);
            // Each made control takes the pending label; a second label arriving before it
            // replaces the first.
            pendingLabel = nullptr;
        }
        controls.push_back({&row, widget});
    }

    QWidget* previous = nullptr;
    for (const auto& [row, widget] : controls) {
        // Hidden rows stay in the tab chain, but because they are disabled, focus passes over
        // them.
        if (!row->shown) {
            widget->setEnabled(false);
            widget->hide();
        }
        // Labels, group boxes and progress bars are left out of the tab order.
        if (!takesFocus(row->kind))
            continue;
        if (previous != nullptr)
            QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
    return controls;
}

QString textOf(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace sorbel::ui
