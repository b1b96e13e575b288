// DownloadView: what the main window's presenter asks of a view (the Qt window on Linux, the
// Win32 dialog on Windows). A view draws, forwards the operator's actions to the presenter
// and shows what the presenter says; it holds no behaviour of its own.
//
//  addLine(text, scroll), replaceLastLine(text): the status list
//  setFileText(path): the file box
//  buttonEnabled(id), setButtonEnabled(id, enabled): the push buttons
//  focusedControl(), setFocusTo(id): the focus
//  ask(question, text), closeQuestion(question): a Yes/No question, No the default
//  warn(text): a warning box with OK
//  chooseFile(request): the file-open box
//  editConfiguration(settings): the configuration dialog on the record
//
// Every call comes on the view's GUI thread, from the presenter.
#pragma once

#include "settings/DownloadSettings.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorbel::presenter {

// Control numbers of the main window beside the three the worker drives (WorkerHost.h).
inline constexpr int flashButton = 1000;
inline constexpr int exitButton = 1001;
inline constexpr int statusListControl = 1024;
inline constexpr int browseButton = 1025;
inline constexpr int fileBoxControl = 1026;
inline constexpr int progressControl = 1028;
inline constexpr int noControl = 0;
inline constexpr int otherControl = -1;

enum class Question {
    exit,        // a download is running and the window is to end
    stopWaiting, // Escape while the worker waits for the identification
    partialRun,  // Run after a failed download
};

struct FileFilter {
    std::string description;
    std::string pattern; // "*" for every file
};

struct FileRequest {
    std::string title;
    std::string folder; // empty: the box's own choice
    std::string name;
    std::vector<FileFilter> filters; // the first one selected
};

class DownloadView {
public:
    virtual ~DownloadView() = default;

    // Appends a line to the status list; with scroll, the newest line n asks for top line
    // n - 3 (n above 3), else n.
    virtual void addLine(const std::string& text, bool scroll) = 0;
    // Rewrites the last line.
    virtual void replaceLastLine(const std::string& text) = 0;
    virtual void setFileText(const std::string& path) = 0;
    virtual bool buttonEnabled(int id) const = 0;
    // One of the push buttons by its control number. A view whose toolkit moves the focus away
    // from a button it disables does so as usual; the presenter asks focusedControl()
    // afterwards.
    virtual void setButtonEnabled(int id, bool enabled) = 0;
    // The control number holding the focus, noControl for none, otherControl for one the
    // presenter does not name. setFocusTo(id) moves it.
    virtual int focusedControl() const = 0;
    virtual void setFocusTo(int id) = 0;
    // A Yes/No question, modal to the window, No the default; returns true for Yes. It may be
    // closed from elsewhere with closeQuestion(question), which ends it as No.
    virtual bool ask(Question question, const std::string& text) = 0;
    virtual void closeQuestion(Question question) = 0;
    // A warning box with OK, modal; returns when it is closed.
    virtual void warn(const std::string& text) = 0;
    // The file-open box; nothing when the operator cancelled.
    virtual std::optional<std::string> chooseFile(const FileRequest& request) = 0;
    // The configuration dialog on the record; true after OK, which wrote the record; false
    // (record unchanged) after Cancel.
    virtual bool editConfiguration(DownloadSettings& settings) = 0;
};

} // namespace sorbel::presenter
