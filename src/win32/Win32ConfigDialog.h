// Win32ConfigDialog: the configuration dialog on Windows (dialog template 137). It draws
// presenter::ConfigChoices: the port and baud lists, the options, Program's click on Mass
// Erase, and what OK stores.
//
// Contract (the window's thread):
//  - run(instance, owner): modal to owner; true after OK, which wrote port, baud and the four
//    switches into the record; false after Cancel, Escape or the close box (record unchanged).
#pragma once

#include "presenter/ConfigChoices.h"

#include <windows.h>

namespace sorbel::win32 {

inline constexpr int configDialogTemplate = 137;
inline constexpr int portCombo = 1021;
inline constexpr int baudCombo = 1022;
inline constexpr int massEraseBox = 1030;
inline constexpr int programBox = 1031;
inline constexpr int verifyBox = 1032;
inline constexpr int autorunBox = 1033;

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
