// sorbel.exe: the desktop program on Windows. The command line may name another settings
// file, as on Linux ("sorbel board1" uses board1.ini).
#include "settings/DownloadSettings.h"
#include "system/WideText.h"
#include "win32/Win32DownloadDialog.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    std::vector<std::string> words;
    int count = 0;
    if (LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i)
            words.push_back(sorbel::win32::narrow(arguments[i]));
        LocalFree(arguments);
    }
    sorbel::SettingsStore settings;
    settings.locateSettingsFile(words);
    sorbel::win32::Win32DownloadDialog window(instance, settings);
    return window.run();
}
