// WindowLayout: where the controls of the main window and of the configuration dialog sit,
// written once for both views. The Qt views place their widgets from it; the Win32 views build
// their dialog templates from it. Neither view holds a rectangle, a caption or a growth rule of
// its own.
//
// Contract:
//  - mainWindow() and configuration() describe one dialog each: its caption, its size and
//    font (dialog units of that font), whether it may be resized, and its controls in template
//    order, which is also the tab order. A label or a group box comes just before the control
//    its mnemonic reaches.
//  - A control: its number (noControl for labels and group boxes, which nothing addresses),
//    its kind, its caption with its mnemonic, its rectangle in dialog units, how it follows a
//    window grown beyond the dialog's size, and whether it starts shown (a control that
//    starts hidden is disabled as well).
//  - follow(): a control's place in pixels moved and stretched by what the window has beyond
//    the dialog's size (dx, dy, never negative).
//  - find(id): the control with that number, nullptr when the dialog has none. labelOf(id):
//    the label or group box just before it, nullptr when there is none.
#pragma once

#include "loader/WorkerHost.h"
#include "presenter/DownloadView.h"

#include <span>
#include <string_view>

namespace sorbel::presenter {

// The configuration dialog's control numbers; OK and Cancel are the dialog's own 1 and 2.
inline constexpr int okButton = 1;
inline constexpr int cancelButton = 2;
inline constexpr int portCombo = 1021;
inline constexpr int baudCombo = 1022;
inline constexpr int protectionButton = 1023;
inline constexpr int massEraseBox = 1030;
inline constexpr int programBox = 1031;
inline constexpr int verifyBox = 1032;
inline constexpr int autorunBox = 1033;

enum class ControlKind {
    button,
    defaultButton,
    label,
    edit, // read-only, its text scrolls sideways
    list, // lines without a selection of their own, a vertical scroll bar
    progressBar,
    groupBox,
    combo, // a drop-down list; the height includes the open list
    checkBox,
};

// How a control follows a window grown beyond its dialog's size; combined with |.
namespace follows {
inline constexpr unsigned stays = 0;
inline constexpr unsigned right = 1;  // moves right by the extra width
inline constexpr unsigned down = 2;   // moves down by the extra height
inline constexpr unsigned wider = 4;  // widens by the extra width
inline constexpr unsigned taller = 8; // heightens by the extra height
} // namespace follows

struct LayoutRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const LayoutRect&) const = default;
};

struct ControlLayout {
    int id;
    ControlKind kind;
    std::string_view caption;
    LayoutRect area; // dialog units
    unsigned follow = follows::stays;
    bool shown = true;

    LayoutRect followed(LayoutRect placed, int dx, int dy) const;
};

struct DialogLayout {
    std::string_view caption;
    int width;
    int height;
    std::string_view fontName;
    int fontPoints;
    bool resizable; // minimise and maximise boxes; never smaller than its size
    std::span<const ControlLayout> controls;

    const ControlLayout* find(int id) const;
    const ControlLayout* labelOf(int id) const;
};

class WindowLayout {
public:
    static const DialogLayout& mainWindow();
    static const DialogLayout& configuration();
};

} // namespace sorbel::presenter
