// Where a copy keeps its settings on Windows: a portable copy (sorbel.ini beside the
// program, as the zip ships it) there, else %APPDATA%\SORBEL, where the installer puts them.
// The contract is in DownloadSettings.h.
#include "settings/DownloadSettings.h"

#include "system/Files.h"

namespace sorbel {

SettingsPlaces settingsPlaces(const std::string& moduleDir, const PlaceProbe& probe) {
    SettingsPlaces places;
    const bool portable = files::fileFault(moduleDir + "sorbel.ini").empty();
    const char* appData = probe.environment ? probe.environment("APPDATA") : nullptr;
    places.configHome = appData != nullptr ? std::string(appData) : files::homeFolder();
    places.folder = "SORBEL";
    places.sampleFile = moduleDir + "sample.hex";
    places.installed = !portable && !places.configHome.empty();
    return places;
}

} // namespace sorbel
