// Win32ConfigDialog: the configuration dialog on Windows, built from its layout
// (presenter/WindowLayout.h). It draws presenter::ConfigChoices: the port and baud lists, the
// options, Program's click on Mass Erase, and what OK stores.
//
//  Win32ConfigDialog(settings, foundPorts): the dialog on a settings record
//  run(instance, owner): the modal dialog; true after OK
//
// Contract (the window's thread):
//  - run(instance, owner): modal to owner; true after OK, which wrote port, baud and the four
//    switches into the record; false after Cancel, Escape or the close box (record unchanged).
#pragma once

#include "presenter/ConfigChoices.h"
#include "presenter/WindowLayout.h"

#include <windows.h>

namespace sorbel::win32 {

using presenter::autorunBox;
using presenter::baudCombo;
using presenter::massEraseBox;
using presenter::portCombo;
using presenter::programBox;
using presenter::verifyBox;

class Win32ConfigDialog {
public:
    Win32ConfigDialog(DownloadSettings& settings, const std::vector<PortInfo>& foundPorts);
    bool run(HINSTANCE instance, HWND owner);

private:
    static INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void initialise(HWND dialog);
    void accept(HWND dialog);

    DownloadSettings& settings_;
    presenter::ConfigChoices choices_;
};

} // namespace sorbel::win32
