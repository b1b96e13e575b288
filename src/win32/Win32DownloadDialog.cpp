/*
 * Runs the main window as a modeless dialog built from the layout template. Its own message loop
 * gives accelerators and dialog keys their turn before dispatch. Window messages become presenter
 * calls (start, run, browse, configure, escape, mayClose). The presenter draws back through the
 * DownloadView methods, and the worker's reports reach the window's thread through the WorkerRelay
 * methods, the call gate's posted message and a one-shot progress timer. Every message box goes
 * through box(), which records the box's window in a slot so that shutdown() and closeQuestion()
 * can end it by sending it a command. shutdown() does its work once, from requestClose, the end of
 * run() or the destructor.
 */
#include "win32/Win32DownloadDialog.h"

#include "presenter/WindowLayout.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialPort.h"
#include "system/WideText.h"
#include "win32/DialogTemplate.h"
#include "win32/Win32ConfigDialog.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace sorbel::win32 {

namespace {

// The relay's progress frame: a timer of the window's own.
constexpr UINT_PTR progressTimer = 1;

using presenter::Question;

// The file-open box's buffer, in characters: a long path fits.
constexpr std::size_t fileBufferSize = 32768;

// The buffer holds fileBufferSize characters and is trimmed to the length the call returns; on
// failure that length is 0 and the result is empty.
std::wstring moduleFile() {
    std::wstring path(fileBufferSize, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path;
}

// The box being created on this thread, while box() waits for it: the hook notes its window
// so that it can be closed from elsewhere.
thread_local HWND* creatingBox = nullptr;

// The CBT hook sees the message box's activation as the first HCBT_ACTIVATE after box() arms it.
// It stores that handle in the waiting slot and clears the pointer, so later activations on the
// thread leave the slot alone. Every event is still passed on down the chain.
LRESULT CALLBACK noteBox(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && creatingBox != nullptr) {
        *creatingBox = reinterpret_cast<HWND>(wParam);
        creatingBox = nullptr;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

} // namespace

// The presenter is given this object twice: once as its relay and once as its view. The title is
// the executable's name without folder or extension, so board.exe gives board; an empty stem falls
// back to the fixed name.
Win32DownloadDialog::Win32DownloadDialog(HINSTANCE instance, SettingsStore& settings)
    : instance_(instance), settings_(settings), presenter_(*this, *this, settings) {
    attachPresenter(presenter_);
    title_ = std::filesystem::path(moduleFile()).stem().wstring();
    if (title_.empty())
        title_ = L"sorbel";
}

// shutdown() returns at once if run() already called it, so the worker is stopped here only when
// run() did not end normally. The icons came from LoadImageW without sharing, so this object
// destroys them.
Win32DownloadDialog::~Win32DownloadDialog() {
    shutdown();
    if (bigIcon_)
        DestroyIcon(bigIcon_);
    if (smallIcon_)
        DestroyIcon(smallIcon_);
}

// Returns 1 when the dialog cannot be created and 0 otherwise. The accelerator table gets the
// first look at every message, so its keys work whichever control has the focus; IsDialogMessageW
// then handles Tab, Enter and Escape.
int Win32DownloadDialog::run() {
    keys_ = LoadAcceleratorsW(instance_, MAKEINTRESOURCEW(keysResource));
    const DialogTemplate layout(presenter::WindowLayout::mainWindow());
    window_ = CreateDialogIndirectParamW(instance_, layout.get(), nullptr, dialogProc,
                                         reinterpret_cast<LPARAM>(this));
    if (window_ == nullptr)
        return 1;
    ShowWindow(window_, SW_SHOW);
    MSG message;
    // GetMessageW returns -1 on error and 0 for WM_QUIT, so either ends the loop, as does ended_
    // once WM_DESTROY has set it.
    while (!ended_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (keys_ && TranslateAcceleratorW(window_, keys_, &message))
            continue;
        if (IsDialogMessageW(window_, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    shutdown();
    return 0;
}

// The object pointer arrives only with WM_INITDIALOG, as its lParam, and is kept in DWLP_USER.
// Messages that come before it find no pointer and get FALSE, which leaves them to default
// handling.
INT_PTR CALLBACK Win32DownloadDialog::dialogProc(HWND dialog, UINT message, WPARAM wParam,
                                                 LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* self = reinterpret_cast<Win32DownloadDialog*>(lParam);
        // window_ is set here because initialise() runs inside CreateDialogIndirectParamW, before
        // that call returns the handle.
        self->window_ = dialog;
        self->initialise();
        return FALSE; // the presenter set the focus
    }
    auto* self = reinterpret_cast<Win32DownloadDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    return self ? self->handle(message, wParam, lParam) : FALSE;
}

// The gate is attached first so that posted calls have a target. Both icons are loaded at the
// system's large and small icon widths. The About item goes on the system menu under aboutCommand,
// which handle() matches under WM_SYSCOMMAND. The progress bar starts with the range 0 to 100.
void Win32DownloadDialog::initialise() {
    gate_.attach(window_);
    const int big = GetSystemMetrics(SM_CXICON);
    const int small = GetSystemMetrics(SM_CXSMICON);
    bigIcon_ = static_cast<HICON>(
        LoadImageW(instance_, MAKEINTRESOURCEW(iconResource), IMAGE_ICON, big, big, 0));
    smallIcon_ = static_cast<HICON>(
        LoadImageW(instance_, MAKEINTRESOURCEW(iconResource), IMAGE_ICON, small, small, 0));
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));

    if (HMENU system = GetSystemMenu(window_, FALSE)) {
        wchar_t text[64] = {};
        LoadStringW(instance_, aboutMenuText, text, static_cast<int>(std::size(text)));
        AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(system, MF_STRING, aboutCommand, text);
    }
    SendDlgItemMessageW(window_, presenter::progressControl, PBM_SETRANGE32, 0, 100);

    const std::string faults = presenter_.initialise(SerialPort::instance());
    if (!faults.empty()) // once the window shows, as the worker's boxes are
        gate_.post([this, faults] { box(faults, MB_OK | MB_ICONWARNING, workerBox_); });
}

INT_PTR Win32DownloadDialog::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case Win32CallGate::callMessage:
        // A zero lParam carries no call and is ignored, but the message still counts as handled.
        if (lParam != 0)
            Win32CallGate::run(lParam);
        return TRUE;
    case WM_TIMER:
        if (wParam == progressTimer) {
            // SetTimer repeats, so the timer is killed on its first tick; each
            // startProgressFrame() therefore yields one WM_TIMER, and the relay decides whether
            // another frame follows.
            KillTimer(window_, progressTimer);
            progressFrameEnded();
            return TRUE;
        }
        return FALSE;
    case WM_COMMAND:
        // Every command is reported as handled, including ids that command() ignores.
        command(LOWORD(wParam));
        return TRUE;
    case WM_CLOSE:
        requestClose();
        return TRUE;
    case WM_SYSCOMMAND:
        // The system uses the low four bits of WM_SYSCOMMAND's wParam, so they are masked off;
        // aboutCommand is 16, whose low four bits are zero.
        if ((wParam & 0xFFF0) == aboutCommand) {
            showAbout();
            return TRUE;
        }
        return FALSE;
    case WM_CONTEXTMENU:
        showContextMenu(lParam);
        return TRUE;
    case WM_HELP:
        showHelp();
        return TRUE;
    case WM_SIZE:
        // Layout is skipped while minimised. Returning FALSE lets default handling run as well.
        if (wParam != SIZE_MINIMIZED)
            layoutControls();
        return FALSE;
    case WM_DESTROY:
        // ended_ stops run()'s loop at its next test. PostQuitMessage also makes a waiting
        // GetMessageW return 0.
        ended_ = true;
        PostQuitMessage(0);
        return TRUE;
    default:
        return FALSE;
    }
}

void Win32DownloadDialog::layoutControls() {
    DialogTemplate::place(window_, presenter::WindowLayout::mainWindow());
}

void Win32DownloadDialog::command(int id) {
    switch (id) {
    case startButton:
        presenter_.start();
        break;
    case runButton:
        presenter_.run();
        break;
    case presenter::browseButton:
        presenter_.browse();
        break;
    case configureButton:
        presenter_.configure();
        break;
    case presenter::exitButton:
    case IDOK: // Enter while no push button has the focus
        requestClose();
        break;
    case IDCANCEL: // Escape
        // escape() returning true means the presenter used the key itself; only otherwise does
        // Escape try to close the window.
        if (!presenter_.escape())
            requestClose();
        break;
    case copyAllCommand:
        copyAll();
        break;
    case helpCommand:
        showHelp();
        break;
    case aboutMenuCommand:
        showAbout();
        break;
    default:
        break;
    }
}

void Win32DownloadDialog::requestClose() {
    // Does nothing after shutdown or when the presenter refuses. shutdown() comes before
    // DestroyWindow, so the gate and the worker stop while the window still exists.
    if (shutDown_ || !presenter_.mayClose())
        return;
    shutdown();
    DestroyWindow(window_);
}

void Win32DownloadDialog::shutdown() {
    if (shutDown_)
        return;
    // The flag is set before any step, so a second call, from the destructor or from a close
    // request during these steps, returns at once.
    shutDown_ = true;
    // Release a worker that waits for a display call, close its box if one is open, then let
    // the presenter close its questions and stop the worker; from here on it never reaches
    // this window.
    gate_.close();
    // Killing the timer drops any pending frame, so no WM_TIMER can reach progressFrameEnded()
    // after shutdown.
    KillTimer(window_, progressTimer);
    if (workerBox_)
        SendMessageW(workerBox_, WM_COMMAND, IDOK, 0);
    presenter_.shutdown();
}

// Each LF gains a CR before it, so "a\nb" becomes "a\r\nb". The clipboard takes movable global
// memory holding the text and its terminating null, which is why size() + 1 characters are copied.
// The block passes to the clipboard once SetClipboardData succeeds and is freed here only when
// that call fails. If another window holds the clipboard, nothing is copied.
void Win32DownloadDialog::copyAll() {
    std::wstring text;
    const std::wstring lines = widen(presenter_.statusText());
    for (const wchar_t c : lines) {
        if (c == L'\n')
            text += L'\r';
        text += c;
    }
    if (!OpenClipboard(window_))
        return;
    EmptyClipboard();
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        std::copy_n(text.c_str(), text.size() + 1, static_cast<wchar_t*>(GlobalLock(memory)));
        GlobalUnlock(memory);
        if (!SetClipboardData(CF_UNICODETEXT, memory))
            GlobalFree(memory);
    }
    CloseClipboard();
}

void Win32DownloadDialog::showHelp() {
    // One F1 comes as the accelerator and again as WM_HELP, and a second F1 may come while
    // the page is being opened or its box shows: the first one alone is served.
    if (helpShowing_) {
        if (helpBox_ != nullptr)
            SetForegroundWindow(helpBox_);
        return;
    }
    // The flag covers the whole call, including the modal box whose message loop lets a second F1
    // arrive. While that box is open, helpBox_ holds it, so a repeat brings it to the front.
    helpShowing_ = true;
    const std::filesystem::path page =
        std::filesystem::path(moduleFile()).parent_path() / (title_ + L".html");
    std::error_code error;
    // This overload of exists reports errors through the error_code and does not throw, so a
    // failed check is treated as a missing page.
    if (!std::filesystem::exists(page, error)) {
        box("The help page " + narrow(title_) + ".html is not installed beside the program.",
            MB_OK | MB_ICONWARNING, helpBox_);
    } else {
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(window_, L"open", page.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteW returns a value above 32 on success; 32 or less is an error code, such as
        // no program being associated with the file type.
        if (result <= 32)
            box("No program to show the help page was found.\nThe help page is " +
                    narrow(page.wstring()) + "; open it in a web browser.",
                MB_OK | MB_ICONWARNING, helpBox_);
    }
    helpShowing_ = false;
}

void Win32DownloadDialog::showAbout() {
    // The lambda captures nothing, so it converts to a DLGPROC. Returning TRUE on WM_INITDIALOG
    // lets the dialog manager set the default focus; OK or Cancel ends the box.
    DialogBoxParamW(
        instance_, MAKEINTRESOURCEW(aboutDialogTemplate), window_,
        [](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
            if (message == WM_INITDIALOG)
                return TRUE;
            if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
                EndDialog(dialog, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        },
        0);
}

void Win32DownloadDialog::showContextMenu(LPARAM where) {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, copyAllCommand, L"&Copy all");
    // The About entry reads as the system menu's: string 101 of the resources.
    wchar_t about[64] = {};
    LoadStringW(instance_, aboutMenuText, about, static_cast<int>(std::size(about)));
    AppendMenuW(menu, MF_STRING, aboutMenuCommand, about);
    // WM_CONTEXTMENU carries screen coordinates, read as signed values so that negative positions
    // on other monitors survive. The pair (-1, -1) means the menu was asked for from the keyboard.
    POINT at{GET_X_LPARAM(where), GET_Y_LPARAM(where)};
    if (at.x == -1 && at.y == -1) { // from the keyboard: at the window's corner
        RECT frame{};
        GetWindowRect(window_, &frame);
        at = {frame.left + 8, frame.top + 8};
    }
    // The chosen item arrives as WM_COMMAND to window_ and is handled by command(); the menu is
    // destroyed once TrackPopupMenu returns.
    TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
    DestroyMenu(menu);
}

int Win32DownloadDialog::box(const std::string& text, UINT flags, HWND& slot) {
    // The previous pointer is saved and restored, so a box opened from within another box's
    // message loop leaves the outer state as it found it. The hook is installed for this thread
    // alone and only while the box exists. The slot is cleared on return so that nothing later
    // sends to a destroyed window. The answer is MessageBoxW's, or 0 if the box could not be
    // shown.
    HWND* const outer = creatingBox;
    creatingBox = &slot;
    const HHOOK hook = SetWindowsHookExW(WH_CBT, noteBox, nullptr, GetCurrentThreadId());
    const int answer = MessageBoxW(window_, widen(text).c_str(), title_.c_str(), flags);
    if (hook)
        UnhookWindowsHookEx(hook);
    creatingBox = outer;
    slot = nullptr;
    return answer;
}

HWND& Win32DownloadDialog::questionBox(Question question) {
    // Each question has its own slot; partialRun, and any value outside the enumeration, use
    // runQuestion_.
    switch (question) {
    case Question::exit:
        return exitQuestion_;
    case Question::stopWaiting:
        return stopQuestion_;
    case Question::partialRun:
        break;
    }
    return runQuestion_;
}

// DownloadView

void Win32DownloadDialog::addLine(const std::string& text, bool scroll) {
    const HWND list = GetDlgItem(window_, presenter::statusListControl);
    const std::wstring line = widen(text);
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
    if (!scroll)
        return;
    // The newest line n asks for top line n - 3 (n above 3); the list keeps the top line
    // within its scroll range, so a short list stays put and a long one shows its end.
    const auto newest = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0)) - 1;
    SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(newest > 3 ? newest - 3 : newest), 0);
}

void Win32DownloadDialog::replaceLastLine(const std::string& text) {
    const HWND list = GetDlgItem(window_, presenter::statusListControl);
    const auto count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
    if (count <= 0)
        return;
    // Redraw is off while the last line is deleted and re-added, and the old top index is put
    // back, so the view neither jumps nor flickers; the list repaints once at the end.
    const auto top = SendMessageW(list, LB_GETTOPINDEX, 0, 0);
    const std::wstring line = widen(text);
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(list, LB_DELETESTRING, static_cast<WPARAM>(count - 1), 0);
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
    SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

void Win32DownloadDialog::setFileText(const std::string& path) {
    SetDlgItemTextW(window_, presenter::fileBoxControl, widen(path).c_str());
}

bool Win32DownloadDialog::buttonEnabled(int id) const {
    const HWND button = GetDlgItem(window_, id);
    // A missing control counts as disabled.
    return button != nullptr && IsWindowEnabled(button);
}

void Win32DownloadDialog::setButtonEnabled(int id, bool enabled) {
    const HWND button = GetDlgItem(window_, id);
    if (button == nullptr)
        return;
    // The focus is read before EnableWindow changes anything.
    const bool hadFocus = GetFocus() == button;
    EnableWindow(button, enabled ? TRUE : FALSE);
    // A disabled control keeps the focus on Windows, and the keyboard with it: hand it on to
    // the next control, as the dialog's Tab does.
    if (!enabled && hadFocus)
        SendMessageW(window_, WM_NEXTDLGCTL, 0, FALSE);
}

int Win32DownloadDialog::focusedControl() const {
    const HWND focused = GetFocus();
    // GetFocus returns null when no window of this thread has the focus, which gives noControl. A
    // focused window that is not a direct child of the dialog gives otherControl: a box, or a
    // nested child such as a combo box's edit. So does a control whose id is 0 or less.
    if (focused == nullptr || GetParent(focused) != window_)
        return focused == nullptr ? presenter::noControl : presenter::otherControl;
    const int id = GetDlgCtrlID(focused);
    return id > 0 ? id : presenter::otherControl;
}

void Win32DownloadDialog::setFocusTo(int id) {
    if (const HWND control = GetDlgItem(window_, id))
        SendMessageW(window_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
}

bool Win32DownloadDialog::ask(Question question, const std::string& text) {
    // MB_DEFBUTTON2 makes No the default. Any answer but Yes counts as no, including the IDNO that
    // closeQuestion() sends.
    return box(text, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, questionBox(question)) == IDYES;
}

void Win32DownloadDialog::closeQuestion(Question question) {
    // Sending IDNO makes the waiting ask() return false. With no box open, nothing happens.
    if (const HWND open = questionBox(question))
        SendMessageW(open, WM_COMMAND, IDNO, 0);
}

void Win32DownloadDialog::warn(const std::string& text) {
    // The slot is a local, so no other code can close this box.
    HWND unused = nullptr;
    box(text, MB_OK | MB_ICONWARNING, unused);
}

std::optional<std::string> Win32DownloadDialog::chooseFile(const presenter::FileRequest& request) {
    std::wstring filter;
    // The common dialog wants pairs of description and pattern, each ending in a null, with one
    // more null at the end. A bare "*" pattern becomes "*.*". For example, {"Hex files", "*.hex"}
    // yields "Hex files\0*.hex\0\0".
    for (const presenter::FileFilter& each : request.filters) {
        filter += widen(each.description) + L'\0';
        filter += (each.pattern == "*" ? std::wstring(L"*.*") : widen(each.pattern)) + L'\0';
    }
    filter += L'\0';
    std::wstring file(fileBufferSize, L'\0');
    const std::wstring name = widen(request.name);
    // The proposed name is cut to fileBufferSize - 1 characters, so the buffer keeps its
    // terminating null.
    std::copy_n(name.c_str(), std::min(name.size(), fileBufferSize - 1), file.begin());
    std::wstring folder = widen(request.folder);
    std::replace(folder.begin(), folder.end(), L'/', L'\\');
    const std::wstring title = widen(request.title);

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.lpstrTitle = title.c_str();
    // A name that does not exist yet may be chosen: the download reports it.
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    // Cancel or failure returns nullopt. OFN_NOCHANGEDIR keeps the process's working folder as it
    // was.
    if (!GetOpenFileNameW(&dialog))
        return std::nullopt;
    return narrow(file.c_str());
}

bool Win32DownloadDialog::editConfiguration(DownloadSettings& settings) {
    // The ports are discovered each time the dialog opens; the result is true after OK.
    Win32ConfigDialog dialog(settings, discoverPorts());
    return dialog.run(instance_, window_);
}

// WorkerRelay

bool Win32DownloadDialog::onViewThread() const {
    // True only on the thread that created the window.
    return GetCurrentThreadId() == GetWindowThreadProcessId(window_, nullptr);
}

bool Win32DownloadDialog::callOnView(std::function<void()> fn) {
    // Both calls hand fn to the call gate. Its posted messages are run by handle() on the window's
    // thread.
    return gate_.call(std::move(fn));
}

void Win32DownloadDialog::postOnView(std::function<void()> fn) {
    gate_.post(std::move(fn));
}

void Win32DownloadDialog::startProgressFrame() {
    // Calling this again before the tick resets the same timer id. handle() kills it at its first
    // tick.
    SetTimer(window_, progressTimer, static_cast<UINT>(presenter::progressFrame.count()), nullptr);
}

void Win32DownloadDialog::drawProgressRange(int maximum) {
    // The position stays where it was, moved to the nearer end if it lies outside.
    const HWND bar = GetDlgItem(window_, presenter::progressControl);
    // For example, position 80 with a new maximum of 50 becomes 50. The range always starts at 0.
    const int position =
        std::clamp(static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)), 0, maximum);
    SendMessageW(bar, PBM_SETRANGE32, 0, maximum);
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void Win32DownloadDialog::drawProgress(int position) {
    const HWND bar = GetDlgItem(window_, presenter::progressControl);
    // With wParam FALSE, PBM_GETRANGE returns the high limit, so the position is clamped to 0
    // through maximum.
    const int maximum = static_cast<int>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0));
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(std::clamp(position, 0, maximum)), 0);
}

void Win32DownloadDialog::showWorkerBox(const std::string& text) {
    // The box is recorded in workerBox_ so that shutdown() can end it.
    box(text, MB_OK | MB_ICONWARNING, workerBox_);
}

} // namespace sorbel::win32
