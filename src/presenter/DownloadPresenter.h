// DownloadPresenter: the main window's behaviour, without a toolkit. Both views (the Qt
// window and the Win32 dialog) forward the operator's actions and the worker's reports here
// and show what it says through DownloadView.
//
// Contract (every call on the view's GUI thread; the view carries the worker's calls over
// to that thread and makes the worker wait as WorkerHost says):
//  - initialise(port): once, when the window first shows. Run disabled, the worker created
//    (not yet running), the settings loaded, the file box filled, two lines added (the
//    connect prompt naming port and baud, and "    Click Start."), and a third when the
//    settings file could not be used (StatusTexts.h), then a line per note of the settings
//    ("<file>: ResetSequence= is used; Reset=dtr is ignored"); Exit gets the focus. Returns the
//    text of a box to show once the window is up ("Settings error" and a line per refused value),
//    or "" for none.
//  - start(): nothing while a Run is under way. With mass erase, program and verify all off
//    a box says "nothing to do: ..." and nothing starts. With serial keys in the settings the
//    store is made ready first (SerialNumbers::prepare); a key its rules refuse, or a store
//    that does not open, shows its box and nothing starts. Otherwise Run and Configure go at
//    once, before the worker runs; targetReady is cleared, connectPending, linkActive and
//    pingEnabled set and the worker resumed. The worker greys Start once the port is open
//    and gives the three back at the end; when the port does not open, Run and Configure
//    come back as they were before Start.
//  - run(): after a job that ended in "Flash error." it first asks partialRunQuestion (No
//    sends nothing). Then, Run still enabled: runRequested set, Run disabled (the focus goes
//    to Start when Run held it), Configure enabled, the worker resumed.
//  - browse(): the file-open box (title "Select File", the stored file's folder and name,
//    "*.hex" then every file); a chosen path becomes the download path and is saved at once.
//  - configure(): the configuration dialog; after OK the configuration is saved, one connect
//    line added and Run disabled. A failed save (here or in browse) shows "Settings not
//    saved" with the settings file and the system's reason; the new values are kept.
//  - A status line equal to the one before only counts up on the last line: "TEXT (xN)".
//    statusText(): every line as shown, each followed by a line end (Copy all's text).
//  - escape(): while the worker waits for the identification, asks stopWaitingQuestion (Yes
//    ends the wait, SerialThread::stopWaiting) and returns true; otherwise false, and the
//    view ends the window as for Exit. The question closes by itself when the text matches
//    or the connection ends.
//  - mayClose(): every way of ending the window asks it first. While a job runs (the worker
//    greyed Start, or a Run is under way) it asks exitQuestionText; No, or a second request
//    while the question is open, returns false. The question closes by itself (as No) when
//    the download or the Run ends first. Idle: true at once.
//  - shutdown(): closes every open question and stops the worker; from then on the worker
//    never reaches the view again (the view must have released its pending calls first).
//  - Focus: when the worker disables the button holding the focus, the presenter notes where
//    the focus was and where it went; when the worker enables Start again and the focus is
//    still there (or nowhere), it goes back to that button, or to Start when that one is
//    still disabled. A focus the operator moved meanwhile stays. So Enter after a job never
//    lands on Exit.
//  - The worker's reports (statusLine ... runEnded) mirror WorkerHost's calls.
//  - The window's board session (session::BoardSession, made by initialise on the given port)
//    owns the worker; the view is the session's observer (WorkerRelay) and carries its reports
//    here. Every Start is one board that ends with its job. The serial numbers
//    (SerialNumbers.h: the settings' store, opened at Start) are the session's to ask on the
//    worker's thread, since the store's calls block; what the store says reaches the view as
//    the session's numbersNews (boxes and lines: numbersTexts). shutdown() ends a board whose
//    job the stop cut short as "interrupted" once the worker has stopped.
#pragma once

#include "loader/SerialThread.h"
#include "loader/WorkerHost.h"
#include "presenter/DownloadView.h"
#include "presenter/SerialNumbers.h"
#include "session/BoardSession.h"
#include "session/SessionObserver.h"
#include "settings/DownloadSettings.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorbel::presenter {

class DownloadPresenter {
public:
    DownloadPresenter(DownloadView& view, session::SessionObserver& observer,
                      SettingsStore& settings);
    ~DownloadPresenter();
    DownloadPresenter(const DownloadPresenter&) = delete;
    DownloadPresenter& operator=(const DownloadPresenter&) = delete;

    std::string initialise(SerialPort& port);
    bool initialised() const { return session_ != nullptr; }

    // The operator's actions.
    void start();
    void run();
    void browse();
    void configure();
    bool escape();
    bool mayClose();
    void shutdown();

    // The worker's reports, on the GUI thread.
    void statusLine(const std::string& text, bool scroll = true);
    void workerButton(int id, bool enabled);
    void portOpened();
    void identificationReceived(bool matched);
    void commandFailed(const CommandFailure& failure);
    void jobEnded(const JobSummary& summary);
    void connectionEnded(ConnectionEnd end);
    void runEnded();

    std::string statusText() const;
    // True while the worker has the port open for a download, or a Run is under way.
    bool jobRunning() const;
    bool waitingForTarget() const { return waitingForTarget_; }
    bool shutDown() const { return shutDown_; }
    SerialThread* worker() const { return session_ ? &session_->worker() : nullptr; }
    // The window's board session; null before initialise().
    session::BoardSession* session() const { return session_.get(); }

private:
    struct Line {
        std::string text;
        int times = 1;
    };

    void setWorkerButton(int id, bool enabled);
    bool ask(Question question, const std::string& text);
    void dismiss(Question question);
    bool& open(Question question);
    void reportSave(const std::string& reason);

    DownloadView& view_;
    session::SessionObserver& observer_;
    SettingsStore& settings_;
    std::vector<Line> lines_;
    bool shutDown_ = false;

    // Start pressed and the worker has not yet opened the port (or failed to); Run's state
    // before that press.
    bool startPending_ = false;
    bool runBeforeStart_ = false;
    // The worker has the port open and waits for the identification text.
    bool waitingForTarget_ = false;
    // The last job ended in "Flash error." (its file had opened): the flash may be half done.
    bool lastJobFailed_ = false;
    // Where the focus was when the worker disabled its button, and where that moved it.
    int focusBeforeJob_ = noControl;
    int focusMovedTo_ = noControl;
    // The questions open now.
    bool exitOpen_ = false;
    bool stopOpen_ = false;
    bool runOpen_ = false;

    SerialNumbers serials_;
    // Last: the session (and its worker) ends first.
    std::unique_ptr<session::BoardSession> session_;
};

} // namespace sorbel::presenter
