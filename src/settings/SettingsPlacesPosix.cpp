// Where a copy keeps its settings on POSIX: a portable copy beside its executable, an
// installed one under the XDG configuration home. The contract is in DownloadSettings.h.
#include "settings/DownloadSettings.h"

#include "system/Files.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

// The installed share folder (<prefix>/share/sorbel), from the build.
#ifndef SORBEL_INSTALL_DATA_DIR
#define SORBEL_INSTALL_DATA_DIR "/usr/local/share/sorbel"
#endif

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr const char* installedDataDir = SORBEL_INSTALL_DATA_DIR;

} // namespace

SettingsPlaces settingsPlaces(const std::string& moduleDir, const PlaceProbe& probe) {
    const auto environment = [&probe](const char* name) -> std::string {
        const char* value = probe.environment ? probe.environment(name) : std::getenv(name);
        return value != nullptr ? value : "";
    };
    const bool writable =
        probe.writable ? probe.writable(moduleDir) : files::isWritableFolder(moduleDir);
    std::error_code error;
    const fs::path beside = fs::path(moduleDir) / "sample.hex";
    const fs::path shared = (fs::path(moduleDir) / "../share/sorbel/sample.hex").lexically_normal();

    SettingsPlaces places;
    places.installed =
        !writable || (!fs::exists(beside, error) && fs::is_regular_file(shared, error));
    if (fs::is_regular_file(shared, error)) {
        places.sampleFile = shared.string();
    } else {
        places.sampleFile =
            (probe.dataDir.empty() ? std::string(installedDataDir) : probe.dataDir) + "/sample.hex";
    }
    // The XDG rule: a relative XDG_CONFIG_HOME is ignored.
    const std::string xdg = environment("XDG_CONFIG_HOME");
    if (xdg.starts_with('/')) {
        places.configHome = xdg;
    } else if (const std::string home = environment("HOME"); !home.empty()) {
        places.configHome = home + "/.config";
    } else {
        places.configHome = files::homeFolder();
        if (!places.configHome.empty())
            places.configHome += "/.config";
    }
    while (places.configHome.size() > 1 && places.configHome.ends_with('/'))
        places.configHome.pop_back();
    if (places.configHome.empty())
        places.installed = false; // nowhere else to go: keep the settings beside the program
    return places;
}

} // namespace sorbel
