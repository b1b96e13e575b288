// Win32DownloadDialog: the main window on Windows, a dialog built from the main window's layout
// (presenter/WindowLayout.h). What the window does is the presenter's
// (presenter/DownloadPresenter.h); this class draws it, hands it the operator's actions and
// carries the worker's reports over to the window's thread.
//
//  Win32DownloadDialog(instance, settings): the window, not yet shown
//  run(): shows and serves the window until it ends; the program's exit status
//
// Contract:
//  - run(): on the thread that built it; shows the window, serves it until it ends, and
//    returns once the worker has stopped. The window is modeless with a message loop of its
//    own, so that Ctrl+C (Copy all) and F1 (the help page) reach it from every control.
//  - As the board session's observer: the relay's (presenter/WorkerRelay.h), over the window's posted
//    messages (Win32CallGate) and a frame timer (WM_TIMER).
//  - Exit, Escape (unless the presenter takes it, while the worker waits for the target),
//    Enter while no push button has the focus and the close box end the window once the
//    presenter's mayClose() agrees. The system menu's "&About Sorbel..." (command 16) and
//    the context menu's entry open the About box (template 100); the context menu's "&Copy
//    all" and Ctrl+C put the status list on the clipboard, CR LF between lines.
//  - Boxes are titled with the executable's name; questions are Yes/No with No the default.
//  - A maximised window gives its extra room as the layout says: to the file box, the group
//    and the list.
#pragma once

#include "loader/WorkerHost.h"
#include "presenter/DownloadPresenter.h"
#include "presenter/DownloadView.h"
#include "presenter/WorkerRelay.h"
#include "win32/Win32CallGate.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>

namespace sorbel::win32 {

inline constexpr int aboutDialogTemplate = 100;
inline constexpr int iconResource = 128;
inline constexpr int aboutMenuText = 101;
inline constexpr UINT aboutCommand = 16;
inline constexpr int keysResource = 1;
inline constexpr int copyAllCommand = 40001;
inline constexpr int helpCommand = 40002;
inline constexpr int aboutMenuCommand = 40003;

class Win32DownloadDialog final : public presenter::WorkerRelay, private presenter::DownloadView {
public:
    Win32DownloadDialog(HINSTANCE instance, SettingsStore& settings);
    ~Win32DownloadDialog() override;

    int run();

private:
    static INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    void initialise();
    void layoutControls();
    void command(int id);
    void requestClose();
    void shutdown();
    void copyAll();
    void showHelp();
    void showAbout();
    void showContextMenu(LPARAM where);
    int box(const std::string& text, UINT flags, HWND& slot);
    HWND& questionBox(presenter::Question question);

    // WorkerRelay
    bool onViewThread() const override;
    bool callOnView(std::function<void()> fn) override;
    void postOnView(std::function<void()> fn) override;
    void startProgressFrame() override;
    void drawProgressRange(int maximum) override;
    void drawProgress(int position) override;
    void showWorkerBox(const std::string& text) override;

    // DownloadView
    void addLine(const std::string& text, bool scroll) override;
    void replaceLastLine(const std::string& text) override;
    void setFileText(const std::string& path) override;
    bool buttonEnabled(int id) const override;
    void setButtonEnabled(int id, bool enabled) override;
    int focusedControl() const override;
    void setFocusTo(int id) override;
    bool ask(presenter::Question question, const std::string& text) override;
    void closeQuestion(presenter::Question question) override;
    void warn(const std::string& text) override;
    std::optional<std::string> chooseFile(const presenter::FileRequest& request) override;
    bool editConfiguration(DownloadSettings& settings) override;

    HINSTANCE instance_;
    SettingsStore& settings_;
    HWND window_ = nullptr;
    HACCEL keys_ = nullptr;
    HICON bigIcon_ = nullptr;
    HICON smallIcon_ = nullptr;
    Win32CallGate gate_;
    bool shutDown_ = false;
    bool ended_ = false;
    std::wstring title_;

    HWND workerBox_ = nullptr;
    HWND exitQuestion_ = nullptr;
    HWND stopQuestion_ = nullptr;
    HWND runQuestion_ = nullptr;
    // F1 arrives both as the accelerator and as WM_HELP: the help page's box shows once.
    HWND helpBox_ = nullptr;
    bool helpShowing_ = false;

    presenter::DownloadPresenter presenter_;
};

} // namespace sorbel::win32
