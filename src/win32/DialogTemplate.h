// DialogTemplate: a dialog's extended template (DLGTEMPLATEEX) built in memory from its
// layout (presenter/WindowLayout.h), for CreateDialogIndirectParamW and
// DialogBoxIndirectParamW; and the same layout's growth rule for a resized dialog.
//
// Contract:
//  - DialogTemplate(layout): the template as the resource compiler would write it: a
//    modal-frame popup with caption and system menu (minimise and maximise boxes, a taskbar
//    button and the help button when the layout may be resized), the layout's font, and each
//    control with the window styles of its kind, a control that starts hidden disabled.
//    get() stays valid for the object's life.
//  - place(window, layout): moves and stretches the window's controls by what its client area
//    has beyond the layout's size, as the layout says; a control that stays is left where the
//    template put it. Labels and group boxes, which have no number, are found by their place
//    in the template's order.
#pragma once

#include "presenter/WindowLayout.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace sorbel::win32 {

class DialogTemplate {
public:
    explicit DialogTemplate(const presenter::DialogLayout& layout);

    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

    static void place(HWND window, const presenter::DialogLayout& layout);

private:
    void word(std::uint16_t value);
    void dword(std::uint32_t value);
    void text(std::wstring_view value);
    void alignToDword();

    std::vector<std::uint16_t> words_;
};

} // namespace sorbel::win32
