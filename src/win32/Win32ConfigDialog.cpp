/*
 * Shows the port, baud and option settings as a modal dialog built from the configuration layout,
 * and the dialog procedure reaches this object through DWLP_USER. initialise() fills the combo
 * boxes and check boxes from the choices and the settings. Only OK copies the controls' states
 * back into the settings through the choices; Cancel leaves the settings untouched.
 */
#include "win32/Win32ConfigDialog.h"

#include "system/WideText.h"
#include "win32/DialogTemplate.h"

#include <algorithm>

namespace sorbel::win32 {

namespace {

void fill(HWND dialog, int id, const presenter::ChoiceList& choices) {
    const HWND combo = GetDlgItem(dialog, id);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    // The open list is as wide as its longest entry.
    const HDC dc = GetDC(combo);
    const auto font = reinterpret_cast<HFONT>(SendMessageW(combo, WM_GETFONT, 0, 0));
    const HGDIOBJ old = SelectObject(dc, font);
    LONG widest = 0;
    for (const std::string& entry : choices.entries) {
        const std::wstring text = widen(entry);
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        SIZE size{};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        widest = std::max(widest, size.cx);
    }
    SelectObject(dc, old);
    ReleaseDC(combo, dc);
    // The widest entry plus two vertical scroll-bar widths; with no entries only the scroll-bar
    // allowance is left.
    SendMessageW(combo, CB_SETDROPPEDWIDTH,
                 static_cast<WPARAM>(widest + 2 * GetSystemMetrics(SM_CXVSCROLL)), 0);
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(choices.selected), 0);
}

int selection(HWND dialog, int id) {
    // CB_GETCURSEL gives CB_ERR, -1, when no entry is selected; the value goes to the choices
    // unchanged.
    return static_cast<int>(SendDlgItemMessageW(dialog, id, CB_GETCURSEL, 0, 0));
}

bool checked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

void check(HWND dialog, int id, bool on) {
    CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED);
}

} // namespace

Win32ConfigDialog::Win32ConfigDialog(DownloadSettings& settings,
                                     const std::vector<PortInfo>& foundPorts)
    : settings_(settings), choices_(settings, foundPorts) {}

bool Win32ConfigDialog::run(HINSTANCE instance, HWND owner) {
    const DialogTemplate layout(presenter::WindowLayout::configuration());
    // The local template outlives the modal loop, because DialogBoxIndirectParamW returns only
    // after EndDialog. A failure, returned as -1, gives false, and so does IDCANCEL.
    return DialogBoxIndirectParamW(instance, layout.get(), owner, dialogProc,
                                   reinterpret_cast<LPARAM>(this)) == IDOK;
}

void Win32ConfigDialog::initialise(HWND dialog) {
    fill(dialog, portCombo, choices_.ports());
    fill(dialog, baudCombo, choices_.bauds());
    check(dialog, massEraseBox, settings_.massErase);
    check(dialog, programBox, settings_.program);
    check(dialog, verifyBox, settings_.verify);
    check(dialog, autorunBox, settings_.autorun);
}

void Win32ConfigDialog::accept(HWND dialog) {
    choices_.accept(selection(dialog, portCombo), selection(dialog, baudCombo),
                    checked(dialog, massEraseBox), checked(dialog, programBox),
                    checked(dialog, verifyBox), checked(dialog, autorunBox), settings_);
}

INT_PTR CALLBACK Win32ConfigDialog::dialogProc(HWND dialog, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
    // self is null until WM_INITDIALOG stores lParam, the this that run() passed.
    auto* self = reinterpret_cast<Win32ConfigDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        reinterpret_cast<Win32ConfigDialog*>(lParam)->initialise(dialog);
        return TRUE; // OK, the first tab stop, holds the focus
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            self->accept(dialog);
            EndDialog(dialog, IDOK);
            return TRUE;
        case IDCANCEL:
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        case programBox:
            // Only a click of the program box changes mass erase, to what the shared choice rule
            // gives for the program box's new state.
            if (HIWORD(wParam) == BN_CLICKED)
                check(dialog, massEraseBox,
                      presenter::ConfigChoices::massEraseAfterProgramClick(
                          checked(dialog, programBox)));
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}

} // namespace sorbel::win32
