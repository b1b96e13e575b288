/*
 * Writes a dialog's extended template word by word into a vector of 16-bit words, the header first
 * and then one item per control, in the field order Windows reads for DLGTEMPLATEEX. The private
 * word, dword, text and alignToDword helpers are the only writers. place() later moves the created
 * dialog's controls when its client area is larger than the layout, and it relies on the child
 * windows coming in the template's order.
 */
#include "win32/DialogTemplate.h"

#include "system/WideText.h"

#include <commctrl.h>

#include <algorithm>
#include <string>

namespace sorbel::win32 {

namespace {

using presenter::ControlKind;

// The predefined window classes of a dialog template, by their ordinals.
constexpr std::uint16_t buttonClass = 0x0080;
constexpr std::uint16_t editClass = 0x0081;
constexpr std::uint16_t staticClass = 0x0082;
constexpr std::uint16_t listBoxClass = 0x0083;
constexpr std::uint16_t comboBoxClass = 0x0085;
constexpr std::uint16_t ordinalMark = 0xFFFF;

constexpr std::uint16_t extendedVersion = 1;
constexpr BYTE defaultCharset = DEFAULT_CHARSET;

// A kind's window style and its class. The class is given either by a predefined ordinal or, for a
// class without one such as the progress bar, by its name.
struct KindStyle {
    DWORD style;
    std::uint16_t ordinal; // 0: named by className
    const wchar_t* className;
};

// The styles the resource compiler gives each kind of control.
KindStyle styleOf(ControlKind kind) {
    constexpr DWORD child = WS_CHILD | WS_VISIBLE;
    switch (kind) {
    case ControlKind::button:
        return {child | WS_TABSTOP | BS_PUSHBUTTON, buttonClass, nullptr};
    case ControlKind::defaultButton:
        return {child | WS_TABSTOP | BS_DEFPUSHBUTTON, buttonClass, nullptr};
    case ControlKind::label:
        return {child | WS_GROUP | SS_LEFT, staticClass, nullptr};
    case ControlKind::edit:
        return {child | WS_BORDER | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL | ES_READONLY, editClass,
                nullptr};
    case ControlKind::list:
        return {child | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOSEL |
                    LBS_NOINTEGRALHEIGHT,
                listBoxClass, nullptr};
    case ControlKind::progressBar:
        return {child | WS_BORDER | PBS_SMOOTH, 0, PROGRESS_CLASSW};
    case ControlKind::groupBox:
        return {child | BS_GROUPBOX, buttonClass, nullptr};
    case ControlKind::combo:
        return {child | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST, comboBoxClass, nullptr};
    case ControlKind::checkBox:
        return {child | WS_TABSTOP | BS_AUTOCHECKBOX, buttonClass, nullptr};
    }
    // Reached only for a value outside the enumeration; such a control becomes a plain visible
    // static.
    return {child, staticClass, nullptr};
}

} // namespace

DialogTemplate::DialogTemplate(const presenter::DialogLayout& layout) {
    DWORD style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    DWORD exStyle = 0;
    if (layout.resizable) {
        style |= WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
        exStyle |= WS_EX_APPWINDOW | WS_EX_CONTEXTHELP;
    }
    word(extendedVersion);
    word(ordinalMark); // the extended template's signature
    dword(0);          // help context
    dword(exStyle);
    dword(style);
    word(static_cast<std::uint16_t>(layout.controls.size()));
    word(0); // placed by the window manager
    word(0);
    word(static_cast<std::uint16_t>(layout.width));
    word(static_cast<std::uint16_t>(layout.height));
    word(0); // no menu
    word(0); // the dialog class
    text(widen(std::string(layout.caption)));
    word(static_cast<std::uint16_t>(layout.fontPoints));
    word(FW_DONTCARE);
    // One word holds two bytes: the italic flag, zero, in the low byte and the character set in
    // the high byte.
    words_.push_back(static_cast<std::uint16_t>(defaultCharset << 8)); // not italic, charset
    text(widen(std::string(layout.fontName)));

    for (const presenter::ControlLayout& control : layout.controls) {
        // Each item must start on a 4-byte boundary; a template of 41 words so far gets one
        // padding word to make 42.
        alignToDword();
        const KindStyle kind = styleOf(control.kind);
        DWORD controlStyle = kind.style;
        // A hidden control is also made disabled, so that it takes neither input nor a tab stop.
        if (!control.shown)
            controlStyle = (controlStyle & ~WS_VISIBLE) | WS_DISABLED;
        dword(0); // help context
        dword(0); // extended style
        dword(controlStyle);
        word(static_cast<std::uint16_t>(control.area.x));
        word(static_cast<std::uint16_t>(control.area.y));
        word(static_cast<std::uint16_t>(control.area.width));
        word(static_cast<std::uint16_t>(control.area.height));
        // A control without a number is written as -1, which the cast stores as all ones.
        dword(static_cast<DWORD>(control.id == presenter::noControl ? -1 : control.id));
        if (kind.ordinal != 0) {
            word(ordinalMark);
            word(kind.ordinal);
        } else {
            text(kind.className);
        }
        text(widen(std::string(control.caption)));
        word(0); // no creation data
    }
}

void DialogTemplate::place(HWND window, const presenter::DialogLayout& layout) {
    const auto pixels = [window](int x, int y, int width, int height) {
        RECT area{x, y, x + width, y + height};
        MapDialogRect(window, &area);
        return area;
    };
    RECT client{};
    GetClientRect(window, &client);
    // The layout's size in pixels, so that dx and dy are the client area's growth beyond it. A
    // client smaller than the layout gives 0, never a negative shift; a layout 400 pixels wide in
    // a 460-pixel client gives a dx of 60.
    const RECT full = pixels(0, 0, layout.width, layout.height);
    const int dx = std::max(0L, client.right - full.right);
    const int dy = std::max(0L, client.bottom - full.bottom);

    // The children come in the template's order; the ones with a number are looked up by it.
    HWND child = GetWindow(window, GW_CHILD);
    for (const presenter::ControlLayout& control : layout.controls) {
        // child walks the windows in creation order, one step per layout entry whether or not that
        // entry uses it, so an unnumbered control is found by its position.
        HWND target = control.id == presenter::noControl ? child : GetDlgItem(window, control.id);
        if (child != nullptr)
            child = GetWindow(child, GW_HWNDNEXT);
        if (target == nullptr || control.follow == presenter::follows::stays)
            continue; // where the template put it
        const RECT area =
            pixels(control.area.x, control.area.y, control.area.width, control.area.height);
        const presenter::LayoutRect placed = control.followed(
            {area.left, area.top, area.right - area.left, area.bottom - area.top}, dx, dy);
        MoveWindow(target, placed.x, placed.y, placed.width, placed.height, TRUE);
    }
    InvalidateRect(window, nullptr, TRUE);
}

void DialogTemplate::word(std::uint16_t value) {
    words_.push_back(value);
}

void DialogTemplate::dword(std::uint32_t value) {
    word(static_cast<std::uint16_t>(value & 0xFFFF));
    word(static_cast<std::uint16_t>(value >> 16));
}

// Writes UTF-16 code units followed by a zero word, the form every string field of the template
// takes.
void DialogTemplate::text(std::wstring_view value) {
    for (const wchar_t c : value)
        words_.push_back(static_cast<std::uint16_t>(c));
    words_.push_back(0);
}

void DialogTemplate::alignToDword() {
    // Pads with a zero word when the count of words is odd. This lands on a 4-byte boundary
    // because the vector's storage from operator new is itself aligned at least that far.
    if (words_.size() % 2 != 0)
        words_.push_back(0);
}

} // namespace sorbel::win32
