#include "presenter/DownloadPresenter.h"

#include "presenter/StatusTexts.h"
#include "system/Sha256.h"

#include <filesystem>

namespace sorbel::presenter {

namespace {

// The file-open box keeps at most this many characters of the initial name.
constexpr std::size_t fileNameLimit = 260;

// The first `limit` characters of a UTF-8 text (a character's continuation bytes stay with it).
std::string firstCharacters(const std::string& text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (characters++ == limit)
            return text.substr(0, i);
    }
    return text;
}

std::string connectLine(const DownloadSettings& settings) {
    return "    Connect test board to PC " + settings.port + " at " +
           std::to_string(settings.baud) + " Baud.";
}

} // namespace

DownloadPresenter::DownloadPresenter(DownloadView& view, session::SessionObserver& observer,
                                     SettingsStore& settings)
    : view_(view), observer_(observer), settings_(settings) {}

DownloadPresenter::~DownloadPresenter() {
    shutdown();
}

std::string DownloadPresenter::initialise(SerialPort& port) {
    view_.setButtonEnabled(runButton, false);

    // Created idle: the worker begins at the first Start or Run. Every Start is one board,
    // which ends with its job; only a board that got its number leaves a row.
    session::BoardSession::Options options;
    options.recordAtJobEnd = true;
    options.onlyNumberedRows = true;
    options.fileDigest = [this] {
        // A file that cannot be read leaves the digest empty; the job failed on it anyway.
        std::string digest;
        std::string error;
        if (!sha256File(session_->downloadPath(), digest, error))
            digest.clear();
        return digest;
    };
    session_ = std::make_unique<session::BoardSession>([this] { return settings_.snapshot(); },
                                                       options, observer_, &port);

    settings_.loadSettings();
    const DownloadSettings settings = settings_.snapshot();
    session_->setDownloadPath(settings.hexFile);

    statusLine(connectLine(settings), false);
    statusLine("    Click Start.", false);
    const std::string fileLine =
        settingsFileLine(settings.settingsFile, settings_.loadedFileCheck(), settings_.fileNamed());
    if (!fileLine.empty())
        statusLine(fileLine, false);
    if (settings.joinRecords)
        statusLine(joinedCommandsText, false);
    // What the load settled by itself, such as a reset sequence that wins over Reset=.
    for (const std::string& note : settings_.notes())
        statusLine(settings.settingsFile + ": " + note, false);

    view_.setFileText(settings.hexFile);
    view_.setFocusTo(exitButton);
    // A value the settings file holds that its rule refuses: named with its key and file; the
    // key's default is used.
    std::string text;
    for (const SettingsFault& fault : settings_.faults())
        text += "\n" + settings.settingsFile + ": " + fault.text;
    return text.empty() ? text : "Settings error" + text;
}

void DownloadPresenter::statusLine(const std::string& text, bool scroll) {
    // A line equal to the one before (a wrong identification text, a dozen a second) only
    // counts up on that line.
    if (!lines_.empty() && lines_.back().text == text) {
        view_.replaceLastLine(repeatedLine(text, ++lines_.back().times));
        return;
    }
    lines_.push_back({text, 1});
    view_.addLine(text, scroll);
}

std::string DownloadPresenter::statusText() const {
    std::string text;
    for (const Line& line : lines_)
        text += repeatedLine(line.text, line.times) + "\n";
    return text;
}

void DownloadPresenter::workerButton(int id, bool enabled) {
    // Only the three buttons that the worker drives; Flash stays hidden and disabled.
    if (id == startButton || id == runButton || id == configureButton)
        setWorkerButton(id, enabled);
}

void DownloadPresenter::setWorkerButton(int id, bool enabled) {
    if (!enabled) {
        const bool hadFocus = view_.focusedControl() == id;
        view_.setButtonEnabled(id, false); // the toolkit hands the focus on
        if (hadFocus) {
            if (focusBeforeJob_ == noControl)
                focusBeforeJob_ = id;
            focusMovedTo_ = view_.focusedControl();
        }
        return;
    }
    view_.setButtonEnabled(id, true);
    if (id != startButton || focusBeforeJob_ == noControl)
        return;
    const int now = view_.focusedControl();
    if (now == noControl || now == focusMovedTo_)
        view_.setFocusTo(view_.buttonEnabled(focusBeforeJob_) ? focusBeforeJob_ : startButton);
    focusBeforeJob_ = noControl;
    focusMovedTo_ = noControl;
}

void DownloadPresenter::portOpened() {
    startPending_ = false;
    waitingForTarget_ = true;
}

void DownloadPresenter::identificationReceived(bool matched) {
    if (!matched)
        return;
    waitingForTarget_ = false;
    dismiss(Question::stopWaiting); // nothing left to stop waiting for
}

void DownloadPresenter::commandFailed(const CommandFailure& failure) {
    statusLine(commandFailureLine(failure));
}

void DownloadPresenter::jobEnded(const JobSummary& summary) {
    lastJobFailed_ = summary.result == JobResult::failed;
}

void DownloadPresenter::connectionEnded(ConnectionEnd end) {
    if (end == ConnectionEnd::portNotOpened && startPending_) {
        // The worker changed no button: those Start took away come back as they were.
        setWorkerButton(runButton, runBeforeStart_);
        setWorkerButton(configureButton, true);
    }
    startPending_ = false;
    waitingForTarget_ = false;
    dismiss(Question::stopWaiting);
    dismiss(Question::exit); // the download it asked about is over
}

void DownloadPresenter::runEnded() {
    dismiss(Question::exit);
}

bool DownloadPresenter::jobRunning() const {
    // Only the worker disables Start, once its port is open, and enables it after closing it.
    return session_ && session_->worker().running() &&
           (!view_.buttonEnabled(startButton) || session_->runRequested());
}

void DownloadPresenter::start() {
    if (!session_ || shutDown_)
        return;
    // A Run under way ends by clearing linkActive, which would drop this Start half taken:
    // the press is refused until the Run is over (a few milliseconds, or its failure box).
    if (session_->runRequested())
        return;
    const DownloadSettings settings = settings_.snapshot();
    if (nothingToDo(settings)) {
        view_.warn(nothingToDoText);
        return;
    }
    if (const std::string refused = serials_.prepare(settings); !refused.empty()) {
        view_.warn(refused);
        return;
    }
    session_->setNumbers(serials_.store());
    // Run and Configure go before the worker runs: a Run or a Configure pressed right after
    // Start (a quick Alt+S, Alt+R) must never be taken during the job or carried out after.
    if (!startPending_) {
        startPending_ = true;
        runBeforeStart_ = view_.buttonEnabled(runButton);
    }
    setWorkerButton(runButton, false);
    setWorkerButton(configureButton, false);
    session_->startDownload();
}

void DownloadPresenter::run() {
    if (!session_ || shutDown_)
        return;
    if (lastJobFailed_ && !ask(Question::partialRun, partialRunQuestion))
        return;
    if (!view_.buttonEnabled(runButton))
        return; // a download began while the question was open
    const bool hadFocus = view_.focusedControl() == runButton;
    view_.setButtonEnabled(runButton, false);
    if (hadFocus && view_.buttonEnabled(startButton))
        view_.setFocusTo(startButton);
    view_.setButtonEnabled(configureButton, true);
    session_->requestRun();
}

void DownloadPresenter::browse() {
    const std::string hexFile = settings_.snapshot().hexFile;
    // A folder ends at the last slash, or on Windows at a backslash too.
    const std::string separators{'/',
                                 static_cast<char>(std::filesystem::path::preferred_separator)};
    const std::size_t slash = hexFile.find_last_of(separators);

    FileRequest request;
    request.title = "Select File";
    request.folder = slash == std::string::npos ? std::string() : hexFile.substr(0, slash + 1);
    request.name = firstCharacters(slash == std::string::npos ? hexFile : hexFile.substr(slash + 1),
                                   fileNameLimit);
    request.filters = {{"*.hex", "*.hex"}, {"All Files", "*"}};

    if (const std::optional<std::string> chosen = view_.chooseFile(request)) {
        session_->setDownloadPath(*chosen);
        view_.setFileText(session_->downloadPath());
        reportSave(settings_.saveHexFile(*chosen));
    }
    view_.setFileText(session_->downloadPath());
}

void DownloadPresenter::configure() {
    DownloadSettings settings = settings_.snapshot();
    if (!view_.editConfiguration(settings))
        return;
    const std::string reason = settings_.saveConfiguration(settings);
    statusLine(connectLine(settings) + " Click Start.");
    view_.setButtonEnabled(runButton, false);
    reportSave(reason);
}

void DownloadPresenter::reportSave(const std::string& reason) {
    if (reason.empty())
        return;
    view_.warn("Settings not saved\n" + settings_.snapshot().settingsFile + ": " + reason +
               "\nThe new settings hold until the program ends.");
}

bool DownloadPresenter::escape() {
    if (!waitingForTarget_)
        return false;
    if (stopOpen_ || exitOpen_)
        return true; // already asked; its answer decides
    if (ask(Question::stopWaiting, stopWaitingQuestion) && waitingForTarget_ && session_)
        session_->stopWaiting();
    return true;
}

bool DownloadPresenter::mayClose() {
    if (shutDown_ || !jobRunning())
        return true;
    if (exitOpen_)
        return false;               // already asked; its answer decides
    dismiss(Question::stopWaiting); // ending the program answers that one too
    dismiss(Question::partialRun);
    return ask(Question::exit, exitQuestionText);
}

bool& DownloadPresenter::open(Question question) {
    switch (question) {
    case Question::exit:
        return exitOpen_;
    case Question::stopWaiting:
        return stopOpen_;
    case Question::partialRun:
        break;
    }
    return runOpen_;
}

bool DownloadPresenter::ask(Question question, const std::string& text) {
    open(question) = true;
    const bool yes = view_.ask(question, text);
    open(question) = false;
    return yes && !shutDown_;
}

void DownloadPresenter::dismiss(Question question) {
    if (open(question))
        view_.closeQuestion(question);
}

void DownloadPresenter::shutdown() {
    if (shutDown_)
        return;
    shutDown_ = true;
    dismiss(Question::exit);
    dismiss(Question::stopWaiting);
    dismiss(Question::partialRun);
    if (!session_)
        return;
    // A board waiting for the serial store is not begun; the worker stops. A board it left in
    // its job is recorded (there is no window left to show a failure in).
    if (const std::optional<session::BoardEnd> cut = session_->interrupt())
        (void)session_->record(*cut);
}

} // namespace sorbel::presenter
