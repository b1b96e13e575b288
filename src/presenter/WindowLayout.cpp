/*
 * Holds the placement tables of the main window and of the configuration dialog as constexpr
 * arrays in template order, each wrapped in a DialogLayout that shares one dialog font. Views get
 * the two dialogs through WindowLayout's static accessors. They look controls up by number with
 * find, reach a control's mnemonic label with labelOf, and shift a placed rectangle by the
 * window's growth with followed.
 */
#include "presenter/WindowLayout.h"

#include <array>

namespace sorbel::presenter {

namespace {

using enum ControlKind;
using namespace follows;

constexpr std::string_view dialogFont = "MS Sans Serif";
constexpr int dialogFontPoints = 8;

// Exit comes first, so it holds the focus when the window opens.
constexpr std::array mainControls{
    ControlLayout{exitButton, button, "&Exit", {210, 150, 35, 15}, right | down},
    ControlLayout{noControl, label, "File to &download", {5, 10, 52, 8}},
    ControlLayout{fileBoxControl, edit, "", {5, 21, 205, 14}, wider},
    ControlLayout{browseButton, button, "&Browse...", {211, 21, 35, 14}, right},
    ControlLayout{noControl, groupBox, "&Monitor Status", {5, 40, 240, 100}, wider | taller},
    ControlLayout{statusListControl, list, "", {15, 55, 220, 70}, wider | taller},
    ControlLayout{startButton, button, "&Start", {60, 150, 35, 15}, down},
    ControlLayout{flashButton, button, "&Flash", {110, 150, 35, 15}, down, false},
    ControlLayout{runButton, button, "&Run", {160, 150, 35, 15}, down},
    ControlLayout{progressControl, progressBar, "", {15, 130, 220, 5}, down | wider},
    ControlLayout{configureButton, button, "&Configure", {10, 150, 35, 14}, down},
};

// OK comes first, so it holds the focus when the dialog opens.
constexpr std::array configControls{
    ControlLayout{okButton, defaultButton, "&OK", {145, 95, 30, 20}},
    ControlLayout{cancelButton, button, "&Cancel", {105, 100, 30, 15}},
    ControlLayout{noControl, label, "&Serial Port", {10, 15, 33, 8}},
    ControlLayout{portCombo, combo, "", {10, 25, 60, 75}},
    ControlLayout{noControl, label, "Baud&rate", {10, 45, 30, 8}},
    ControlLayout{baudCombo, combo, "", {10, 55, 60, 65}},
    ControlLayout{protectionButton, button, "Pro&tection...", {10, 100, 50, 15}, stays, false},
    ControlLayout{noControl, groupBox, "&Flash", {90, 10, 85, 75}},
    ControlLayout{massEraseBox, checkBox, "&Mass Erase", {105, 25, 53, 10}},
    ControlLayout{programBox, checkBox, "&Program", {105, 40, 42, 10}},
    ControlLayout{verifyBox, checkBox, "&Verify", {105, 55, 33, 10}},
    ControlLayout{autorunBox, checkBox, "&Autorun", {105, 70, 41, 10}, stays, false},
};

// The main window is resizable, so the follow flags of its controls come into play; its controls
// span refers to the array above, which lives for the whole program.
constexpr DialogLayout mainLayout{
    .caption = "SORBEL",
    .width = 252,
    .height = 175,
    .fontName = dialogFont,
    .fontPoints = dialogFontPoints,
    .resizable = true,
    .controls = mainControls,
};

// Not resizable; the caption, size and controls differ, while the font comes from the same
// constants as the main window.
constexpr DialogLayout configLayout{
    .caption = "SORBEL Configuration",
    .width = 182,
    .height = 121,
    .fontName = dialogFont,
    .fontPoints = dialogFontPoints,
    .resizable = false,
    .controls = configControls,
};

} // namespace

// Each flag acts on its own field, so flags combine: with dx 40 and dy 20, the progress bar (down
// | wider) moves 20 down and grows 40 wider, while Exit (right | down) moves 40 right and 20 down
// at its own size.
LayoutRect ControlLayout::followed(LayoutRect placed, int dx, int dy) const {
    if (follow & right)
        placed.x += dx;
    if (follow & down)
        placed.y += dy;
    if (follow & wider)
        placed.width += dx;
    if (follow & taller)
        placed.height += dy;
    return placed;
}

const ControlLayout* DialogLayout::find(int id) const {
    // The noControl test keeps labels and group boxes from ever being found, even when noControl
    // itself is asked for.
    for (const ControlLayout& control : controls)
        if (control.id == id && id != noControl)
            return &control;
    return nullptr;
}

// Only the entry just before the control counts: the file box gets "File to &download", the status
// list gets its group box, and Browse, preceded by the file box, gets nullptr, as does Exit, the
// first entry.
const ControlLayout* DialogLayout::labelOf(int id) const {
    const ControlLayout* before = nullptr;
    for (const ControlLayout& control : controls) {
        if (control.id == id && id != noControl)
            return before != nullptr && (before->kind == label || before->kind == groupBox)
                       ? before
                       : nullptr;
        before = &control;
    }
    return nullptr;
}

// Both accessors hand out references to namespace-scope constants that stay valid for the whole
// program.
const DialogLayout& WindowLayout::mainWindow() {
    return mainLayout;
}

const DialogLayout& WindowLayout::configuration() {
    return configLayout;
}

} // namespace sorbel::presenter
