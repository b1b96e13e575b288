/*
 * The program's main window: it builds its widgets from the main window layout and passes itself
 * twice to presenter_, which receives the button clicks and drives every display call back into
 * the window. Status lines, file text, button states, focus and progress go through the small
 * setters below. Questions, warnings and the worker's boxes are window-modal message boxes held in
 * QPointers, so a shutdown can end them. Worker calls pass through gate_, and the presenter is
 * initialised on the window's first showing. Endings go through done, which asks the presenter
 * first, and then shutdown, which runs once and is also called by the destructor.
 */
#include "ui/DownloadDialog.h"

#include "ui/ConfigDialog.h"
#include "ui/DialogUnits.h"
#include "ui/ProgramTitle.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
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

// Paths travel as bytes in the local file-name encoding; pathText and pathBytes convert with
// QFile's decodeName and encodeName, each the reverse of the other.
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
        // Only a mouse press changes the selection, and only to clear it; keys and drags return
        // NoUpdate.
        return event != nullptr && event->type() == QEvent::MouseButtonPress
                   ? QItemSelectionModel::Clear
                   : QItemSelectionModel::NoUpdate;
    }
};

} // namespace

DownloadDialog::DownloadDialog(SettingsStore& settings, QWidget* parent)
    : QDialog(parent), settings_(settings), gate_(this), presenter_(*this, *this, settings) {
    attachPresenter(presenter_);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/sorbel/sorbel.png")));
    contextMenu_ = new QMenu(this);
    buildControls();

    // The shortcut is live in the window's context, and the same action fills the context menu, so
    // the Copy key and the menu both copy every status line.
    copyAllAction_ = new QAction(QStringLiteral("&Copy all"), this);
    copyAllAction_->setShortcut(QKeySequence::Copy);
    copyAllAction_->setShortcutContext(Qt::WindowShortcut);
    connect(copyAllAction_, &QAction::triggered, this, &DownloadDialog::copyAll);
    addAction(copyAllAction_);
    contextMenu_->addAction(copyAllAction_);

    // It has no text, so it stays out of the menu; it is the only way lines get highlighted.
    selectAllAction_ = new QAction(this);
    selectAllAction_->setShortcut(QKeySequence::SelectAll);
    selectAllAction_->setShortcutContext(Qt::WindowShortcut);
    connect(selectAllAction_, &QAction::triggered, statusList_, &QListWidget::selectAll);
    addAction(selectAllAction_);

    progressTimer_ = new QTimer(this);
    // One frame per start: startProgressFrame restarts the timer, and each timeout hands over to
    // progressFrameEnded.
    progressTimer_->setSingleShot(true);
    progressTimer_->setInterval(progressFrame);
    connect(progressTimer_, &QTimer::timeout, this, [this] { progressFrameEnded(); });
}

DownloadDialog::~DownloadDialog() {
    // A window destroyed without going through done still stops the worker; shutdown ignores a
    // second call.
    shutdown();
}

void DownloadDialog::buildControls() {
    const presenter::DialogLayout& layout = presenter::WindowLayout::mainWindow();
    setWindowTitle(textOf(layout.caption));
    const DialogUnits units(font());
    // The template size in the current font is both the window's minimum size and the base from
    // which layoutControls measures the extra room.
    templateSize_ = units.size(layout.width, layout.height);

    controls_ = makeControls(
        this, layout, [this](const presenter::ControlLayout& row, QWidget* parent) -> QWidget* {
            const QString text = textOf(row.caption);
            switch (row.id) {
            case exitButton:
                exitButton_ = makeButton(text, parent);
                connect(exitButton_, &QPushButton::clicked, this,
                        [this] { done(QDialog::Rejected); });
                return exitButton_;
            case presenter::fileBoxControl:
                fileBox_ = new QLineEdit(parent);
                fileBox_->setReadOnly(true);
                return fileBox_;
            case browseButton:
                browseButton_ = makeButton(text, parent);
                connect(browseButton_, &QPushButton::clicked, this,
                        [this] { presenter_.browse(); });
                return browseButton_;
            case presenter::statusListControl:
                statusList_ = new StatusList(parent);
                statusList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
                statusList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
                statusList_->setUniformItemSizes(true);
                statusList_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
                return statusList_;
            case startButton:
                startButton_ = makeButton(text, parent);
                connect(startButton_, &QPushButton::clicked, this, [this] { presenter_.start(); });
                return startButton_;
            case flashButton:
                return flashButton_ = makeButton(text, parent);
            case runButton:
                runButton_ = makeButton(text, parent);
                connect(runButton_, &QPushButton::clicked, this, [this] { presenter_.run(); });
                return runButton_;
            case presenter::progressControl:
                progressBar_ = new QProgressBar(parent);
                progressBar_->setTextVisible(false);
                progressBar_->setRange(0, 100);
                progressBar_->setValue(0);
                return progressBar_;
            case configureButton:
                configureButton_ = makeButton(text, parent);
                connect(configureButton_, &QPushButton::clicked, this,
                        [this] { presenter_.configure(); });
                return configureButton_;
            default:
                return nullptr; // a row this window does not show
            }
        });

    setMinimumSize(templateSize_);
    resize(templateSize_);
    layoutControls();
}

void DownloadDialog::layoutControls() {
    const DialogUnits units(font());
    // Whatever the window has beyond the template's size goes where the layout says.
    const int dx = std::max(0, width() - templateSize_.width());
    const int dy = std::max(0, height() - templateSize_.height());
    // For example, a window 600 pixels wide on a 520-pixel template passes dx 80.
    placeControls(units, controls_, dx, dy);

    // Configure: as wide as its text needs in the desktop's font, never wider than the gap to
    // Start.
    const QRect configure = configureButton_->geometry();
    // Configure's room reaches up to Start's left edge, less two horizontal units of gap.
    const int widest = startButton_->x() - configure.x() - units.x(2);
    // The button only grows: with width 50, a hint of 70 and room of 60, the clamp allows min(20,
    // 10) = 10, making it 60 wide. The max keeps the clamp's bounds in order when there is no
    // room.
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
    // Initialisation happens once, on the first showing, and a window shown again after shutdown
    // starts nothing. port_ replaces the system serial port when set.
    if (visible && !presenter_.initialised() && !shutDown_) {
        const std::string faults = presenter_.initialise(port_ ? *port_ : SerialPort::instance());
        // Once the window shows, as the boxes of the worker are.
        if (!faults.empty())
            QTimer::singleShot(0, this, [this, faults] { showMessage(faults); });
    }
    QDialog::setVisible(visible);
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

QWidget* DownloadDialog::control(int id) const {
    switch (id) {
    case presenter::statusListControl:
        return statusList_;
    case presenter::fileBoxControl:
        return fileBox_;
    case presenter::progressControl:
        return progressBar_;
    default:
        return button(id);
    }
}

void DownloadDialog::addLine(const std::string& text, bool scroll) {
    statusList_->addItem(QString::fromStdString(text));
    if (!scroll)
        return;
    // The newest line n asks for top line n - 3 (n above 3); the view keeps the top line
    // within its scroll range, so a short list stays put and a long one shows its end.
    const int newest = statusList_->count() - 1;
    const int top = newest > 3 ? newest - 3 : newest;
    statusList_->scrollToItem(statusList_->item(top), QAbstractItemView::PositionAtTop);
}

void DownloadDialog::replaceLastLine(const std::string& text) {
    // An empty list has no last line, so nothing changes.
    if (const int count = statusList_->count(); count > 0)
        statusList_->item(count - 1)->setText(QString::fromStdString(text));
}

void DownloadDialog::setFileText(const std::string& path) {
    fileBox_->setText(pathText(path));
}

bool DownloadDialog::buttonEnabled(int id) const {
    // Ids that name no button read as disabled.
    const QPushButton* target = button(id);
    return target != nullptr && target->isEnabled();
}

void DownloadDialog::setButtonEnabled(int id, bool enabled) {
    if (QPushButton* target = button(id))
        target->setEnabled(enabled); // Qt hands the focus on when it disables the focused one
}

int DownloadDialog::focusedControl() const {
    // Returns noControl when nothing in the window has focus; a focused widget outside the eight
    // listed, such as the progress bar, is otherControl.
    const QWidget* focused = focusWidget();
    if (focused == nullptr)
        return presenter::noControl;
    for (const int id :
         {exitButton, presenter::fileBoxControl, browseButton, presenter::statusListControl,
          startButton, flashButton, runButton, configureButton})
        if (control(id) == focused)
            return id;
    return presenter::otherControl;
}

void DownloadDialog::setFocusTo(int id) {
    if (QWidget* target = control(id))
        target->setFocus(Qt::OtherFocusReason);
}

// WorkerRelay

bool DownloadDialog::onViewThread() const {
    // Compares the calling thread with the thread the window lives on.
    return QThread::currentThread() == thread();
}

bool DownloadDialog::callOnView(std::function<void()> fn) {
    // Both hand fn to gate_, which shutdown closes; call passes on the gate's result.
    return gate_.call(std::move(fn));
}

void DownloadDialog::postOnView(std::function<void()> fn) {
    gate_.post(std::move(fn));
}

void DownloadDialog::startProgressFrame() {
    progressTimer_->start();
}

void DownloadDialog::drawProgressRange(int maximum) {
    // A range of 0 would make the bar a busy indicator: the relay never gives one.
    const int position = std::clamp(progressBar_->value(), 0, maximum);
    progressBar_->setRange(0, maximum);
    progressBar_->setValue(position);
}

// For example, 120 on a 0 to 100 bar draws as 100.
void DownloadDialog::drawProgress(int position) {
    // A position beyond the range shows as the nearest end instead of being ignored.
    progressBar_->setValue(std::clamp(position, progressBar_->minimum(), progressBar_->maximum()));
}

void DownloadDialog::showWorkerBox(const std::string& text) {
    // Held in workerBox_ so shutdown can end it; being window-modal, it blocks this window only.
    QPointer<QMessageBox> box = new QMessageBox(
        QMessageBox::Warning, programTitle(), QString::fromStdString(text), QMessageBox::Ok, this);
    box->setWindowModality(Qt::WindowModal);
    workerBox_ = box;
    box->exec();
    delete box; // null when the window went first
}

QString DownloadDialog::statusText() const {
    return QString::fromStdString(presenter_.statusText());
}

void DownloadDialog::copyAll() {
    QGuiApplication::clipboard()->setText(statusText());
}

std::optional<std::string> DownloadDialog::chooseFile(const presenter::FileRequest& request) {
    FileRequest qtRequest;
    qtRequest.title = QString::fromStdString(request.title);
    qtRequest.folder = pathText(request.folder);
    qtRequest.name = pathText(request.name);
    // Each filter reads as its description with the pattern in brackets, such as "Hex files
    // (*.hex)".
    for (const presenter::FileFilter& filter : request.filters)
        qtRequest.filters << QString::fromStdString(filter.description + " (" + filter.pattern +
                                                    ")");
    // chooser_ replaces the platform chooser when set.
    FileChooser* chooser = chooser_ ? chooser_ : &platformChooser_;
    // A cancelled choice returns nullopt; a chosen path goes back as file-name bytes.
    if (const std::optional<QString> chosen = chooser->chooseFile(this, qtRequest))
        return pathBytes(*chosen);
    return std::nullopt;
}

bool DownloadDialog::editConfiguration(DownloadSettings& settings) {
    // Ports come from portFinder_ when set, otherwise from discovery. Returns true only when OK
    // ended the dialog, the only case in which it writes into settings.
    ConfigDialog dialog(settings, portFinder_ ? portFinder_() : discoverPorts(), this);
    return dialog.exec() == QDialog::Accepted;
}

void DownloadDialog::warn(const std::string& text) {
    // Works like showWorkerBox but is not tracked, so shutdown does not close it.
    QPointer<QMessageBox> box = new QMessageBox(
        QMessageBox::Warning, programTitle(), QString::fromStdString(text), QMessageBox::Ok, this);
    box->setWindowModality(Qt::WindowModal);
    box->exec();
    delete box; // null when the window went first
}

void DownloadDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Keypad Enter carries the keypad modifier, so it counts as plain too.
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (enter && plain) {
        // A focused, enabled button is clicked, and a disabled one ignores Enter. With any other
        // widget focused, the window ends as Accepted, which done still lets the presenter refuse.
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget())) {
            if (focused->isEnabled())
                focused->click();
        } else {
            done(QDialog::Accepted);
        }
        return;
    }
    // The presenter gets the first use of Escape; only when it declines does the key reach QDialog
    // and end the window.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        presenter_.escape())
        return;
    QDialog::keyPressEvent(event); // Escape ends the window
}

// Copy all is added in the constructor, so the menu normally has an action to show.
void DownloadDialog::contextMenuEvent(QContextMenuEvent* event) {
    if (!contextMenu_->actions().isEmpty())
        contextMenu_->exec(event->globalPos());
}

void DownloadDialog::done(int result) {
    // Before shutdown the presenter may refuse to close; after it, the window ends
    // unconditionally.
    if (!shutDown_ && !presenter_.mayClose())
        return;
    shutdown();
    QDialog::done(result);
}

// Each question has its own slot, so closeQuestion ends the right box; partialRun falls through to
// runQuestion_.
QPointer<QMessageBox>& DownloadDialog::questionBox(presenter::Question question) {
    switch (question) {
    case presenter::Question::exit:
        return exitQuestion_;
    case presenter::Question::stopWaiting:
        return stopQuestion_;
    case presenter::Question::partialRun:
        break;
    }
    return runQuestion_;
}

bool DownloadDialog::ask(presenter::Question question, const std::string& text) {
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Question, programTitle(), QString::fromStdString(text),
                        QMessageBox::Yes | QMessageBox::No, this);
    // No is both the default and the escape button, so Enter, Escape and closing the box all
    // answer No.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setWindowModality(Qt::WindowModal);
    questionBox(question) = box;
    const bool yes = box->exec() == QMessageBox::Yes;
    delete box; // null when the window went first
    return yes;
}

void DownloadDialog::closeQuestion(presenter::Question question) {
    // An empty pointer, meaning no box is open or it is already gone, does nothing; an open box
    // ends as No.
    if (QPointer<QMessageBox>& box = questionBox(question))
        box->done(QMessageBox::No);
}

void DownloadDialog::shutdown() {
    if (shutDown_)
        return;
    shutDown_ = true;
    // Release a worker that waits for a display call, close its box if one is open, then
    // let the presenter close its questions and stop the worker; from here on it never
    // reaches this window.
    gate_.close();
    // The timer is stopped so no progress frame ends after shutdown.
    progressTimer_->stop();
    if (workerBox_)
        workerBox_->done(QMessageBox::Ok);
    presenter_.shutdown();
}

} // namespace sorbel::ui
