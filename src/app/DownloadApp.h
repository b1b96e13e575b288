// DownloadApp: the desktop program's start-up. It owns the settings for the life of the
// process and runs the main window.
//
//  DownloadApp(argc, argv): built from main's arguments before anything runs
//  run(): runs the main window; 0 when it has closed
//  settings(): the settings, for the life of the process
//  addWindowCommands(window): the About entry and F1 help on a main window
//  helpFile(), showHelp(parent), openHelp(parent, file, launch): the help page
#pragma once

#include "settings/DownloadSettings.h"

#include <QApplication>
#include <QString>
#include <QUrl>

#include <functional>
#include <string>
#include <vector>

namespace sorbel::ui {
class DownloadDialog;
}

namespace sorbel::app {

// The words are copied before QApplication removes the options it knows from argv.
struct CommandLineWords {
    CommandLineWords(int argc, char** argv);
    std::vector<std::string> words;
};

class DownloadApp : private CommandLineWords, public QApplication {
public:
    // Built from main's arguments before anything runs. The application name is the
    // executable's file name without its extension (ui::programTitle(), from /proc/self/exe, not
    // argv[0]); it titles every message box and is the X11 window class ("sorbel" for the
    // installed program, the desktop entry's StartupWMClass).
    DownloadApp(int& argc, char** argv);

    // Builds DownloadDialog, adds "&About Sorbel..." to its context menu (after the window's
    // "Copy all") and F1 help, locates the settings file from the command-line words after the
    // program's name (as given, before Qt reads its own options), runs the main window modally
    // and returns 0 when it has closed. The main window stops its worker as it closes.
    int run();
    SettingsStore& settings() { return settings_; }

    // Adds the About entry and F1 help to a main window.
    static void addWindowCommands(ui::DownloadDialog& window);
    static QString helpFile();
    // Opens the help file named after the executable (beside it, or in the installed share
    // folder) in the desktop's viewer. When no viewer can be started (no xdg-open), a box modal to
    // parent says where the help page is; when there is no help file, a box says so.
    static void showHelp(QWidget* parent);
    // Returns whether the page was handed to a viewer.
    // showHelp() with the file and the launcher given (tests).
    static bool openHelp(QWidget* parent, const QString& file,
                         const std::function<bool(const QUrl&)>& launch);

private:
    SettingsStore settings_;
};

} // namespace sorbel::app
