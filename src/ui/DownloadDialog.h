// DownloadDialog: the main window. It shows the HEX file, the status list and the progress
// bar, offers Configure, Start, Run, Exit and Browse, and hosts the download worker.
//
// Contract:
//  - Building the window touches no setting. The first time it is shown it initialises:
//    Run disabled, the worker created (not yet running), the settings loaded, the file box
//    filled, and two lines added: the connect prompt naming port and baud, and
//    "    Click Start.". Exit holds the focus.
//    When the settings file could not be used, a third line says so (StatusTexts.h).
//  - Start while a Run is under way does nothing. Start with mass erase, program and verify
//    all off shows "nothing to do: ..." in a box and starts nothing. Otherwise it disables Run and
//    Configure itself, before the worker runs, so that no Run or Configure is taken during the job;
//    clears targetReady, sets connectPending, linkActive and pingEnabled and resumes the worker.
//    The worker disables Start once its port is open and enables the three again at the end; when
//    the port does not open, Run and Configure come back as they were.
//  - Run sets runRequested, disables Run, enables Configure and resumes the worker. After a
//    job that ended in "Flash error." (not one whose file did not open) it first asks
//    "The last download failed, so the flash holds a partial program. Run it anyway?" (Yes
//    and No, No the default); No sends nothing. Before any job and after a successful one it
//    asks nothing.
//  - Browse asks the FileChooser; a chosen path becomes the download path and is saved at
//    once. Configure runs ConfigDialog; after OK it saves the configuration, adds one connect
//    line and disables Run. A save that fails shows a box naming the settings file and the
//    system's reason; the window keeps the new values.
//  - A status line equal to the one before it is not added again: the last line shows the
//    count instead, "TEXT (xN)".
//  - Escape while the worker waits for the identification text asks "Stop waiting for the
//    target?" (No the default): Yes ends the connection (SerialThread::stopWaiting), No lets
//    it go on; the question closes by itself when the text matches or the connection ends.
//    Exit and the close box ask the exit question as during a job.
//  - After the box of a command the target refused or never answered, one line says which
//    (commandFailed).
//  - As the worker's host (WorkerHost): every display call and showMessage runs on the GUI
//    thread. Status lines, button states, the progress range and boxes return only after
//    they took effect (a direct call on the GUI thread). setProgressPos returns at once: the
//    newest position is shown within about a frame (progressFrame), the positions in
//    between may never be, and a position always takes effect before any later waiting
//    call does. The status list takes no selection by mouse; after each added line it asks
//    for top line n - 3 for a new line index n above 3, else n. setProgressRange keeps the
//    low 16 bits. Boxes are warnings with OK only, modal to this window, titled with the
//    program's title (ProgramTitle.h).
//  - Focus: when the worker disables the button that holds the focus, the window notes it;
//    when the worker enables Start again and the focus is still where the disabling moved it
//    (or nowhere), the focus goes back to that button, or to Start when that one is still
//    disabled. A focus the operator moved meanwhile stays where it is. Run pressed while it
//    holds the focus hands the focus to Start. So Enter after a job never lands on Exit.
//  - Copy all (Ctrl+C, and an entry of the context menu) puts every line of the status list
//    on the clipboard, one a line; Ctrl+A highlights them all.
//  - Exit, Escape, Enter while no push button has the focus and the close box end the
//    window. While a job runs (the worker disabled Start once its port was open, or a Run
//    is under way) they first ask "A download is in progress. Stop it and exit?" (Yes/No,
//    No the default); No leaves everything running, and a second request while the question
//    is open adds no second question; the question closes by itself (as No) when the
//    download or the Run ends first. Idle they end at once. Ending releases pending display
//    calls, closes an open worker box, stops the worker, and it never touches the window
//    again.
//  - contextMenu(): the window's context menu (right click): "Copy all", then what the
//    application adds.
#pragma once

#include "loader/SerialThread.h"
#include "loader/WorkerHost.h"
#include "serial/PortDiscovery.h"
#include "settings/DownloadSettings.h"
#include "ui/FileChooser.h"
#include "ui/GuiCallGate.h"

#include <QDialog>
#include <QPointer>
#include <QSize>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;

namespace sorbel::ui {

inline constexpr int flashButton = 1000;
inline constexpr int exitButton = 1001;
inline constexpr int browseButton = 1025;

// The longest the progress bar lags behind the worker's newest position.
inline constexpr std::chrono::milliseconds progressFrame{16};
inline constexpr const char* exitQuestionText = "A download is in progress. Stop it and exit?";

class DownloadDialog : public QDialog, public WorkerHost {
    Q_OBJECT

public:
    explicit DownloadDialog(SettingsStore& settings, QWidget* parent = nullptr);
    ~DownloadDialog() override;

    // Before the first show. nullptr (the default): the process's one port.
    void setSerialPort(SerialPort* port) { port_ = port; }
    // Not owned. nullptr (the default): the desktop's file-open dialog.
    void setFileChooser(FileChooser* chooser) { chooser_ = chooser; }
    // The ports offered after COM1 to COM4 in the configuration; by default the ports found
    // on this machine when Configure is pressed.
    void setPortFinder(std::function<std::vector<PortInfo>()> finder) {
        portFinder_ = std::move(finder);
    }

    QMenu* contextMenu() const { return contextMenu_; }
    QAction* copyAllAction() const { return copyAllAction_; }
    // Every line of the status list, each followed by a line end.
    QString statusText() const;
    // True while the worker has the port open for a download, or a Run is under way.
    bool jobRunning() const;

    // WorkerHost, callable from any thread.
    void addStatusLine(const std::string& text) override;
    void setProgressRange(int upper) override;
    void setProgressPos(int position) override;
    void enableButton(int id, bool enabled) override;
    void showMessage(const std::string& text) override;
    void portOpened() override;
    void identificationReceived(bool matched) override;
    void commandFailed(const CommandFailure& failure) override;
    void jobEnded(const JobSummary& summary) override;
    void connectionEnded(ConnectionEnd end) override;
    void runEnded(RunEnd end) override;

    // Every way of ending the window comes here: the worker is stopped first.
    void done(int result) override;
    void setVisible(bool visible) override;

    // The controls, for tests and for pictures of the window.
    QPushButton* button(int id) const;
    QListWidget* statusList() const { return statusList_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLineEdit* fileBox() const { return fileBox_; }
    SerialThread* worker() const { return worker_.get(); }
    bool shutDown() const { return shutDown_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildControls();
    void layoutControls();
    void initialise();
    void shutdown();
    void appendLine(const QString& text, bool scroll);
    void setWorkerButton(int id, bool enabled);
    void showProgress(int position);
    void showLatestProgress();
    void copyAll();
    bool confirmExit();
    // A Yes/No question, modal to this window, No the default; held in `slot` while open so
    // that it can be closed from elsewhere. True for Yes.
    bool ask(const char* text, QPointer<QMessageBox>& slot);
    void warn(const QString& text);
    void reportSave(const std::string& reason);
    void askStopWaiting();
    // Closes an open question as if No had been answered.
    static void dismiss(QPointer<QMessageBox>& question);

    void start();
    void run();
    void browse();
    void configure();

    SettingsStore& settings_;
    SerialPort* port_ = nullptr;
    FileChooser* chooser_ = nullptr;
    PlatformFileChooser platformChooser_;
    std::function<std::vector<PortInfo>()> portFinder_;
    GuiCallGate gate_;
    bool initialised_ = false;
    bool shutDown_ = false;
    QSize templateSize_;

    QPushButton* exitButton_ = nullptr;
    QLabel* fileLabel_ = nullptr;
    QLineEdit* fileBox_ = nullptr;
    QPushButton* browseButton_ = nullptr;
    QGroupBox* statusGroup_ = nullptr;
    QListWidget* statusList_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* flashButton_ = nullptr;
    QPushButton* runButton_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPushButton* configureButton_ = nullptr;
    QMenu* contextMenu_ = nullptr;
    QAction* copyAllAction_ = nullptr;
    QAction* selectAllAction_ = nullptr;
    QPointer<QMessageBox> workerBox_;
    QPointer<QMessageBox> exitQuestion_;
    QPointer<QMessageBox> stopQuestion_;
    QPointer<QMessageBox> runQuestion_;

    // GUI thread only. Start pressed and the worker has not yet opened the port (or failed
    // to); Run's state before that press.
    bool startPending_ = false;
    bool runBeforeStart_ = false;
    // The worker has the port open and waits for the identification text.
    bool waitingForTarget_ = false;
    // The last job ended in "Flash error." (its file had opened): the flash may be half done.
    bool lastJobFailed_ = false;

    // Where the focus was when the worker disabled its button, and where that moved it.
    QPointer<QWidget> focusBeforeJob_;
    QPointer<QWidget> focusMovedTo_;

    // The worker's newest position, and whether one waits to be shown (a call is posted or
    // the frame timer runs).
    std::atomic<int> progressLatest_{0};
    std::atomic<bool> progressPending_{false};
    QTimer* progressTimer_ = nullptr;

    // Last, so that it goes first: the worker must be gone before the controls.
    std::unique_ptr<SerialThread> worker_;
};

} // namespace sorbel::ui
