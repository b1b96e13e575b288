// DownloadDialog: the main window on Qt. It shows the HEX file, the status list and the
// progress bar, offers Configure, Start, Run, Exit and Browse, and hosts the download worker.
// What the window does (phases, buttons, focus, questions, saves, the status lines) is the
// presenter's (presenter/DownloadPresenter.h); this class draws it and hands it the operator's
// actions and the worker's reports.
//
//  DownloadDialog(settings): the window, built without touching a setting
//  setSerialPort(port), setFileChooser(chooser), setPortFinder(finder): a test's own doubles
//  contextMenu(), copyAllAction(): the right-click menu and its Copy all
//  statusText(): every status line as Copy all takes it
//  jobRunning(), worker(), session(), shutDown(): the presenter's state, for tests
//  button(id), statusList(), progressBar(), fileBox(): the widgets, for tests
//
// Contract:
//  - Building the window touches no setting. The first time it is shown the presenter
//    initialises it.
//  - As the board session's observer: the relay's (presenter/WorkerRelay.h), over the GUI thread's
//    queued calls (GuiCallGate) and a frame timer. The status list takes no selection by
//    mouse. The worker's boxes are warnings with OK only, modal to this window, titled with
//    the program's title (ProgramTitle.h).
//  - Copy all (Ctrl+C, and an entry of the context menu) puts the presenter's status text on
//    the clipboard; Ctrl+A highlights every line.
//  - Exit, Escape (unless the presenter takes it), Enter while no push button has the focus
//    and the close box end the window once the presenter's mayClose() agrees. Ending
//    releases pending display calls, closes an open worker box, shuts the presenter down
//    (which stops the worker), and it never touches the window again.
//  - contextMenu(): the window's context menu (right click): "Copy all", then what the
//    application adds.
#pragma once

#include "loader/SerialThread.h"
#include "loader/WorkerHost.h"
#include "presenter/DownloadPresenter.h"
#include "presenter/DownloadView.h"
#include "presenter/StatusTexts.h"
#include "presenter/WorkerRelay.h"
#include "serial/PortDiscovery.h"
#include "settings/DownloadSettings.h"
#include "ui/DialogUnits.h"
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
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLineEdit;
class QListWidget;
class QMenu;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;

namespace sorbel::ui {

using presenter::browseButton;
using presenter::exitButton;
using presenter::exitQuestionText;
using presenter::flashButton;

using presenter::progressFrame;

class DownloadDialog : public QDialog,
                       public presenter::WorkerRelay,
                       private presenter::DownloadView {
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
    bool jobRunning() const { return presenter_.jobRunning(); }

    // Every way of ending the window comes here: the worker is stopped first.
    void done(int result) override;
    void setVisible(bool visible) override;

    // The controls, for tests and for pictures of the window.
    QPushButton* button(int id) const;
    QListWidget* statusList() const { return statusList_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLineEdit* fileBox() const { return fileBox_; }
    SerialThread* worker() const { return presenter_.worker(); }
    // The window's board session (its flags, its file); null before the window first shows.
    session::BoardSession* session() const { return presenter_.session(); }
    bool shutDown() const { return shutDown_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildControls();
    void layoutControls();
    void shutdown();
    void copyAll();
    QWidget* control(int id) const;
    QPointer<QMessageBox>& questionBox(presenter::Question question);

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

    SettingsStore& settings_;
    SerialPort* port_ = nullptr;
    FileChooser* chooser_ = nullptr;
    PlatformFileChooser platformChooser_;
    std::function<std::vector<PortInfo>()> portFinder_;
    GuiCallGate gate_;
    bool shutDown_ = false;
    QSize templateSize_;
    std::vector<PlacedControl> controls_; // in the layout's order

    QPushButton* exitButton_ = nullptr;
    QLineEdit* fileBox_ = nullptr;
    QPushButton* browseButton_ = nullptr;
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

    QTimer* progressTimer_ = nullptr; // the relay's progress frame

    // Last, so that it goes first: the worker must be gone before the controls.
    presenter::DownloadPresenter presenter_;
};

} // namespace sorbel::ui
