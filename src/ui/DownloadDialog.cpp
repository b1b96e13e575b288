#include "ui/DownloadDialog.h"

#include "ui/ConfigDialog.h"
#include "ui/DialogUnits.h"
#include "ui/ProgramTitle.h"
#include "ui/StatusTexts.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace sorbel::ui {

namespace {

// The file dialog keeps at most this many characters of the initial name.
constexpr int fileNameLimit = 260;

// Item data of a status line: the text as it arrived, and how many times in a row.
constexpr int lineTextRole = Qt::UserRole + 1;
constexpr int lineTimesRole = Qt::UserRole + 2;

QString pathText(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

std::string pathBytes(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QPushButton* makeButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // Enter is handled by the window: a focused button is clicked, otherwise the window ends.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

// The status list: neither the mouse nor the arrow keys select a line (a click clears what
// select-all highlighted); only select-all, which goes round this, highlights the lines.
class StatusList : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex&,
                                                         const QEvent* event) const override {
        return event != nullptr && event->type() == QEvent::MouseButtonPress
                   ? QItemSelectionModel::Clear
                   : QItemSelectionModel::NoUpdate;
    }
};

} // namespace

DownloadDialog::DownloadDialog(SettingsStore& settings, QWidget* parent)
    : QDialog(parent), settings_(settings), gate_(this) {
    setWindowTitle(QStringLiteral("SORBEL"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/sorbel/sorbel.png")));
    contextMenu_ = new QMenu(this);
    buildControls();

    copyAllAction_ = new QAction(QStringLiteral("&Copy all"), this);
    copyAllAction_->setShortcut(QKeySequence::Copy);
    copyAllAction_->setShortcutContext(Qt::WindowShortcut);
    connect(copyAllAction_, &QAction::triggered, this, &DownloadDialog::copyAll);
    addAction(copyAllAction_);
    contextMenu_->addAction(copyAllAction_);

    selectAllAction_ = new QAction(this);
    selectAllAction_->setShortcut(QKeySequence::SelectAll);
    selectAllAction_->setShortcutContext(Qt::WindowShortcut);
    connect(selectAllAction_, &QAction::triggered, statusList_, &QListWidget::selectAll);
    addAction(selectAllAction_);

    progressTimer_ = new QTimer(this);
    progressTimer_->setSingleShot(true);
    progressTimer_->setInterval(progressFrame);
    connect(progressTimer_, &QTimer::timeout, this, [this] {
        // Cleared before the read, so that a position stored after the read posts anew.
        progressPending_.store(false);
        showProgress(progressLatest_.load());
    });
}

DownloadDialog::~DownloadDialog() {
    shutdown();
}

void DownloadDialog::buildControls() {
    const DialogUnits units(font());
    templateSize_ = units.size(252, 175);

    // Template order, which is also the tab order; Exit first, so it holds the focus.
    exitButton_ = makeButton(QStringLiteral("&Exit"), this);
    connect(exitButton_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });

    fileLabel_ = new QLabel(QStringLiteral("File to &download"), this);
    fileBox_ = new QLineEdit(this);
    fileBox_->setReadOnly(true);
    fileLabel_->setBuddy(fileBox_);

    browseButton_ = makeButton(QStringLiteral("&Browse..."), this);
    connect(browseButton_, &QPushButton::clicked, this, &DownloadDialog::browse);

    // The list and the bar are the group's children, so its mnemonic reaches the list.
    statusGroup_ = new QGroupBox(QStringLiteral("&Monitor Status"), this);
    statusList_ = new StatusList(statusGroup_);
    statusList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    statusList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    statusList_->setUniformItemSizes(true);
    statusList_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    startButton_ = makeButton(QStringLiteral("&Start"), this);
    connect(startButton_, &QPushButton::clicked, this, &DownloadDialog::start);

    flashButton_ = makeButton(QStringLiteral("&Flash"), this);
    flashButton_->setEnabled(false);
    flashButton_->hide();

    runButton_ = makeButton(QStringLiteral("&Run"), this);
    connect(runButton_, &QPushButton::clicked, this, &DownloadDialog::run);

    progressBar_ = new QProgressBar(statusGroup_);
    progressBar_->setTextVisible(false);
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);

    configureButton_ = makeButton(QStringLiteral("&Configure"), this);
    connect(configureButton_, &QPushButton::clicked, this, &DownloadDialog::configure);

    setTabOrder(exitButton_, fileBox_);
    setTabOrder(fileBox_, browseButton_);
    setTabOrder(browseButton_, statusList_);
    setTabOrder(statusList_, startButton_);
    setTabOrder(startButton_, flashButton_);
    setTabOrder(flashButton_, runButton_);
    setTabOrder(runButton_, configureButton_);

    setMinimumSize(templateSize_);
    resize(templateSize_);
    layoutControls();
}

void DownloadDialog::layoutControls() {
    const DialogUnits units(font());
    // Whatever the window has beyond the template's size goes to the file box and the list.
    const int dx = std::max(0, width() - templateSize_.width());
    const int dy = std::max(0, height() - templateSize_.height());

    exitButton_->setGeometry(units.rect(210, 150, 35, 15).translated(dx, dy));
    placeText(fileLabel_, units.rect(5, 10, 52, 8));
    fileBox_->setGeometry(units.rect(5, 21, 205, 14).adjusted(0, 0, dx, 0));
    browseButton_->setGeometry(units.rect(211, 21, 35, 14).translated(dx, 0));

    const QRect group = units.rect(5, 40, 240, 100).adjusted(0, 0, dx, dy);
    statusGroup_->setGeometry(group);
    statusList_->setGeometry(
        units.rect(15, 55, 220, 70).adjusted(0, 0, dx, dy).translated(-group.topLeft()));
    progressBar_->setGeometry(
        units.rect(15, 130, 220, 5).adjusted(0, dy, dx, dy).translated(-group.topLeft()));

    startButton_->setGeometry(units.rect(60, 150, 35, 15).translated(0, dy));
    flashButton_->setGeometry(units.rect(110, 150, 35, 15).translated(0, dy));
    runButton_->setGeometry(units.rect(160, 150, 35, 15).translated(0, dy));
    // As wide as its text needs in the desktop's font, never wider than the gap to Start.
    const QRect configure = units.rect(10, 150, 35, 14).translated(0, dy);
    const int widest = startButton_->x() - configure.x() - units.x(2);
    configureButton_->setGeometry(
        configure.adjusted(0, 0,
                           std::clamp(configureButton_->sizeHint().width() - configure.width(), 0,
                                      std::max(0, widest - configure.width())),
                           0));
}

void DownloadDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    layoutControls();
}

void DownloadDialog::setVisible(bool visible) {
    if (visible && !initialised_)
        initialise();
    QDialog::setVisible(visible);
}

void DownloadDialog::initialise() {
    initialised_ = true;
    runButton_->setEnabled(false);

    // Created idle: the thread begins at the first Start or Run.
    worker_ = std::make_unique<SerialThread>(*this, port_ ? *port_ : SerialPort::instance(),
                                             [this] { return settings_.snapshot(); });

    settings_.loadSettings();
    const DownloadSettings settings = settings_.snapshot();
    setDownloadPath(settings.hexFile);

    appendLine(QStringLiteral("    Connect test board to PC ") +
                   QString::fromStdString(settings.port) + QStringLiteral(" at ") +
                   QString::number(settings.baud) + QStringLiteral(" Baud."),
               false);
    appendLine(QStringLiteral("    Click Start."), false);
    const std::string fileLine =
        settingsFileLine(settings.settingsFile, settings_.loadedFileCheck(), settings_.fileNamed());
    if (!fileLine.empty())
        appendLine(QString::fromStdString(fileLine), false);

    fileBox_->setText(pathText(settings.hexFile));
    exitButton_->setFocus(Qt::OtherFocusReason);
    // A value the settings file holds that its rule refuses: named with its key and file;
    // the key's default is used.
    const std::vector<SettingsFault> faults = settings_.faults();
    if (!faults.empty()) {
        std::string text = "Settings error";
        for (const SettingsFault& fault : faults)
            text += "\n" + settings.settingsFile + ": " + fault.text;
        // Once the window shows, as the boxes of the worker are.
        QTimer::singleShot(0, this, [this, text] { showMessage(text); });
    }
}

QPushButton* DownloadDialog::button(int id) const {
    switch (id) {
    case flashButton:
        return flashButton_;
    case exitButton:
        return exitButton_;
    case startButton:
        return startButton_;
    case runButton:
        return runButton_;
    case browseButton:
        return browseButton_;
    case configureButton:
        return configureButton_;
    default:
        return nullptr;
    }
}

void DownloadDialog::appendLine(const QString& text, bool scroll) {
    // A line equal to the one before (a wrong identification text, a dozen a second) only
    // counts up on that line.
    if (const int count = statusList_->count(); count > 0) {
        QListWidgetItem* last = statusList_->item(count - 1);
        if (last->data(lineTextRole).toString() == text) {
            const int times = last->data(lineTimesRole).toInt() + 1;
            last->setData(lineTimesRole, times);
            last->setText(QString::fromStdString(repeatedLine(text.toStdString(), times)));
            return;
        }
    }
    auto* item = new QListWidgetItem(text);
    item->setData(lineTextRole, text);
    item->setData(lineTimesRole, 1);
    statusList_->addItem(item);
    if (!scroll)
        return;
    // The newest line n asks for top line n - 3 (n above 3); the view keeps the top line
    // within its scroll range, so a short list stays put and a long one shows its end.
    const int newest = statusList_->count() - 1;
    const int top = newest > 3 ? newest - 3 : newest;
    statusList_->scrollToItem(statusList_->item(top), QAbstractItemView::PositionAtTop);
}

void DownloadDialog::addStatusLine(const std::string& text) {
    gate_.call([this, line = QString::fromStdString(text)] {
        showLatestProgress();
        appendLine(line, true);
    });
}

void DownloadDialog::setProgressRange(int upper) {
    gate_.call([this, upper] {
        showLatestProgress();
        // A range of 0 would make the bar a busy indicator; an empty bar is what is meant.
        // The position stays where it was, moved to the nearer end if it lies outside.
        const int maximum = std::max(upper & 0xFFFF, 1);
        const int position = std::clamp(progressBar_->value(), 0, maximum);
        progressBar_->setRange(0, maximum);
        progressBar_->setValue(position);
    });
}

void DownloadDialog::setProgressPos(int position) {
    // The worker does not wait for the bar: it stores the newest position and posts one call
    // while none is pending. That call shows the position and starts a frame's timer, which
    // shows whatever is newest when it ends; until then the worker posts nothing more.
    progressLatest_.store(position);
    if (QThread::currentThread() == thread()) {
        showProgress(position);
        return;
    }
    if (progressPending_.exchange(true))
        return;
    gate_.post([this] {
        showProgress(progressLatest_.load());
        progressTimer_->start();
    });
}

void DownloadDialog::showProgress(int position) {
    // A position beyond the range shows as the nearest end instead of being ignored.
    progressBar_->setValue(std::clamp(position, progressBar_->minimum(), progressBar_->maximum()));
}

void DownloadDialog::showLatestProgress() {
    // Before any call the worker waits for: the position it set before that call is shown.
    if (progressPending_.load())
        showProgress(progressLatest_.load());
}

void DownloadDialog::enableButton(int id, bool enabled) {
    gate_.call([this, id, enabled] {
        showLatestProgress();
        // Only the three buttons that the worker drives; Flash stays hidden and disabled.
        if (id == startButton || id == runButton || id == configureButton)
            setWorkerButton(id, enabled);
    });
}

void DownloadDialog::setWorkerButton(int id, bool enabled) {
    QPushButton* target = button(id);
    if (!enabled) {
        const bool hadFocus = focusWidget() == target;
        target->setEnabled(false); // Qt hands the focus on to the next control
        if (hadFocus) {
            if (!focusBeforeJob_)
                focusBeforeJob_ = target;
            focusMovedTo_ = focusWidget();
        }
        return;
    }
    target->setEnabled(true);
    if (id != startButton || !focusBeforeJob_)
        return;
    QWidget* now = focusWidget();
    if (now == nullptr || now == focusMovedTo_.data()) {
        QWidget* back = focusBeforeJob_->isEnabled() ? focusBeforeJob_.data() : startButton_;
        back->setFocus(Qt::OtherFocusReason);
    }
    focusBeforeJob_ = nullptr;
    focusMovedTo_ = nullptr;
}

void DownloadDialog::showMessage(const std::string& text) {
    gate_.call([this, message = QString::fromStdString(text)] {
        showLatestProgress();
        QPointer<QMessageBox> box =
            new QMessageBox(QMessageBox::Warning, programTitle(), message, QMessageBox::Ok, this);
        box->setWindowModality(Qt::WindowModal);
        workerBox_ = box;
        box->exec();
        delete box; // null when the window went first
    });
}

void DownloadDialog::portOpened() {
    gate_.call([this] {
        startPending_ = false;
        waitingForTarget_ = true;
    });
}

void DownloadDialog::identificationReceived(bool matched) {
    if (!matched)
        return;
    gate_.call([this] {
        waitingForTarget_ = false;
        dismiss(stopQuestion_); // nothing left to stop waiting for
    });
}

void DownloadDialog::commandFailed(const CommandFailure& failure) {
    addStatusLine(commandFailureLine(failure));
}

void DownloadDialog::jobEnded(const JobSummary& summary) {
    gate_.call([this, failed = summary.result == JobResult::failed] { lastJobFailed_ = failed; });
}

void DownloadDialog::connectionEnded(ConnectionEnd end) {
    gate_.call([this, end] {
        if (end == ConnectionEnd::portNotOpened && startPending_) {
            // The worker changed no button: those Start took away come back as they were.
            setWorkerButton(runButton, runBeforeStart_);
            setWorkerButton(configureButton, true);
        }
        startPending_ = false;
        waitingForTarget_ = false;
        dismiss(stopQuestion_);
        dismiss(exitQuestion_); // the download it asked about is over
    });
}

void DownloadDialog::runEnded(RunEnd) {
    gate_.call([this] { dismiss(exitQuestion_); });
}

void DownloadDialog::dismiss(QPointer<QMessageBox>& question) {
    if (question)
        question->done(QMessageBox::No);
}

QString DownloadDialog::statusText() const {
    QString text;
    for (int i = 0; i < statusList_->count(); ++i)
        text += statusList_->item(i)->text() + QLatin1Char('\n');
    return text;
}

void DownloadDialog::copyAll() {
    QGuiApplication::clipboard()->setText(statusText());
}

bool DownloadDialog::jobRunning() const {
    // Only the worker disables Start, once its port is open, and enables it after closing it.
    return worker_ && worker_->running() &&
           (!startButton_->isEnabled() || controlFlags.runRequested.on());
}

void DownloadDialog::start() {
    if (!worker_)
        return;
    // A Run under way ends by clearing linkActive, which would drop this Start half taken:
    // the press is refused until the Run is over (a few milliseconds, or its failure box).
    if (controlFlags.runRequested.on())
        return;
    if (nothingToDo(settings_.snapshot())) {
        warn(QString::fromUtf8(nothingToDoText));
        return;
    }
    // Run and Configure go before the worker runs: a Run or a Configure pressed right after
    // Start (a quick Alt+S, Alt+R) must never be taken during the job or carried out after.
    if (!startPending_) {
        startPending_ = true;
        runBeforeStart_ = runButton_->isEnabled();
    }
    setWorkerButton(runButton, false);
    setWorkerButton(configureButton, false);
    // targetReady first: the worker may already be running and must never see the match of
    // the previous connection once linkActive is set.
    controlFlags.targetReady.set(0);
    controlFlags.connectPending.set(1);
    controlFlags.linkActive.set(1);
    controlFlags.pingEnabled.set(1);
    worker_->resume();
}

void DownloadDialog::run() {
    if (!worker_)
        return;
    if (lastJobFailed_ && !ask(partialRunQuestion, runQuestion_))
        return;
    if (!runButton_->isEnabled())
        return; // a download began while the question was open
    controlFlags.runRequested.set(1);
    const bool hadFocus = focusWidget() == runButton_;
    runButton_->setEnabled(false);
    if (hadFocus && startButton_->isEnabled())
        startButton_->setFocus(Qt::OtherFocusReason);
    configureButton_->setEnabled(true);
    worker_->resume();
}

void DownloadDialog::browse() {
    const QString hexFile = pathText(settings_.snapshot().hexFile);
    const int slash = static_cast<int>(hexFile.lastIndexOf(QLatin1Char('/')));

    FileRequest request;
    request.title = QStringLiteral("Select File");
    request.folder = slash >= 0 ? hexFile.left(slash + 1) : QString();
    request.name = hexFile.mid(slash + 1).left(fileNameLimit);
    request.filters = QStringList{QStringLiteral("*.hex (*.hex)"), QStringLiteral("All Files (*)")};

    FileChooser* chooser = chooser_ ? chooser_ : &platformChooser_;
    if (const std::optional<QString> chosen = chooser->chooseFile(this, request)) {
        const std::string path = pathBytes(*chosen);
        setDownloadPath(path);
        fileBox_->setText(pathText(downloadPath()));
        reportSave(settings_.saveHexFile(path));
    }
    fileBox_->setText(pathText(downloadPath()));
}

void DownloadDialog::configure() {
    DownloadSettings settings = settings_.snapshot();
    ConfigDialog dialog(settings, portFinder_ ? portFinder_() : discoverPorts(), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const std::string reason = settings_.saveConfiguration(settings);
    addStatusLine("    Connect test board to PC " + settings.port + " at " +
                  std::to_string(settings.baud) + " Baud. Click Start.");
    runButton_->setEnabled(false);
    reportSave(reason);
}

void DownloadDialog::reportSave(const std::string& reason) {
    if (reason.empty())
        return;
    warn(QStringLiteral("Settings not saved\n") + pathText(settings_.snapshot().settingsFile) +
         QStringLiteral(": ") + QString::fromStdString(reason) +
         QStringLiteral("\nThe new settings hold until the program ends."));
}

void DownloadDialog::warn(const QString& text) {
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Warning, programTitle(), text, QMessageBox::Ok, this);
    box->setWindowModality(Qt::WindowModal);
    box->exec();
    delete box; // null when the window went first
}

void DownloadDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (enter && plain) {
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget())) {
            if (focused->isEnabled())
                focused->click();
        } else {
            done(QDialog::Accepted);
        }
        return;
    }
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        waitingForTarget_) {
        askStopWaiting();
        return;
    }
    QDialog::keyPressEvent(event); // Escape ends the window
}

void DownloadDialog::askStopWaiting() {
    if (stopQuestion_ || exitQuestion_)
        return; // already asked; its answer decides
    if (ask(stopWaitingQuestion, stopQuestion_) && waitingForTarget_ && worker_)
        worker_->stopWaiting();
}

void DownloadDialog::contextMenuEvent(QContextMenuEvent* event) {
    if (!contextMenu_->actions().isEmpty())
        contextMenu_->exec(event->globalPos());
}

void DownloadDialog::done(int result) {
    if (!shutDown_ && jobRunning() && !confirmExit())
        return;
    shutdown();
    QDialog::done(result);
}

bool DownloadDialog::confirmExit() {
    if (exitQuestion_)
        return false;       // already asked; its answer decides
    dismiss(stopQuestion_); // ending the program answers that one too
    dismiss(runQuestion_);
    return ask(exitQuestionText, exitQuestion_);
}

bool DownloadDialog::ask(const char* text, QPointer<QMessageBox>& slot) {
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Question, programTitle(), QString::fromUtf8(text),
                        QMessageBox::Yes | QMessageBox::No, this);
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setWindowModality(Qt::WindowModal);
    slot = box;
    const bool yes = box->exec() == QMessageBox::Yes;
    delete box; // null when the window went first
    return yes && !shutDown_;
}

void DownloadDialog::shutdown() {
    if (shutDown_)
        return;
    shutDown_ = true;
    // Release a worker that waits for a display call, close its box if one is open, then
    // wait for it to end; from here on it never reaches this window.
    gate_.close();
    progressTimer_->stop();
    dismiss(exitQuestion_);
    dismiss(stopQuestion_);
    dismiss(runQuestion_);
    if (workerBox_)
        workerBox_->done(QMessageBox::Ok);
    if (worker_)
        worker_->stop();
}

} // namespace sorbel::ui
