/*
 * Starts the desktop program and runs its one main window. The command-line words are copied
 * before QApplication sees argv, and the application is named after the executable. run() builds
 * the download dialog, adds an About entry and an F1 shortcut, locates the settings file from the
 * copied words and runs the dialog modally. Help is a local HTML page, found beside the executable
 * or in ../share/sorbel, and handed to the desktop's URL opener. openHelp takes the opener as a
 * parameter, so its failure paths can be driven without one.
 */
#include "app/DownloadApp.h"

#include "app/AboutDialog.h"
#include "ui/DownloadDialog.h"
#include "ui/ProgramTitle.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>
#include <QUrl>

namespace sorbel::app {

// argv[0] is skipped; the words start after the program's name.
CommandLineWords::CommandLineWords(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        words.emplace_back(argv[i]);
}

// CommandLineWords is the first base, so it is built and has copied argv before QApplication's
// constructor takes out the options Qt knows.
DownloadApp::DownloadApp(int& argc, char** argv)
    : CommandLineWords(argc, argv), QApplication(argc, argv) {
    // The executable's name, whatever argv[0] says: it titles the boxes, names the help file
    // and is the window class that the desktop entry's StartupWMClass names.
    setApplicationName(ui::programTitle());
    // Every window and box carries the icon; the desktop entry lets a Wayland desktop match it.
    setWindowIcon(QIcon(QStringLiteral(":/sorbel/sorbel.png")));
    setDesktopFileName(QStringLiteral("org.sorbel.sorbel"));
}

int DownloadApp::run() {
    ui::DownloadDialog window(settings_);
    addWindowCommands(window);
    settings_.locateSettingsFile(words);
    window.exec();
    return 0;
}

void DownloadApp::addWindowCommands(ui::DownloadDialog& window) {
    QAction* about = window.contextMenu()->addAction(QStringLiteral("&About Sorbel..."));
    // The connection's context is the window, so it goes away with the window; the box is modal to
    // it and ends when the slot returns.
    QObject::connect(about, &QAction::triggered, &window, [&window] {
        AboutDialog dialog(&window);
        dialog.exec();
    });
    auto* help = new QShortcut(QKeySequence::HelpContents, &window);
    QObject::connect(help, &QShortcut::activated, &window, [&window] { showHelp(&window); });
}

QString DownloadApp::helpFile() {
    const QString name = QCoreApplication::applicationName() + QStringLiteral(".html");
    const QDir here(QCoreApplication::applicationDirPath());
    // The folder beside the executable wins over ../share/sorbel relative to it, and the canonical
    // path resolves the "..". If neither is a regular file, the result is an empty string, which
    // openHelp reports as not installed.
    for (const QString& candidate :
         {here.filePath(name), here.filePath(QStringLiteral("../share/sorbel/") + name)}) {
        if (QFileInfo(candidate).isFile())
            return QFileInfo(candidate).canonicalFilePath();
    }
    return {};
}

void DownloadApp::showHelp(QWidget* parent) {
    openHelp(parent, helpFile(), [](const QUrl& url) { return QDesktopServices::openUrl(url); });
}

bool DownloadApp::openHelp(QWidget* parent, const QString& file,
                           const std::function<bool(const QUrl&)>& launch) {
    QString text;
    if (file.isEmpty()) {
        text = QStringLiteral("The help page %1.html is not installed beside the program or in "
                              "../share/sorbel.")
                   .arg(QCoreApplication::applicationName());
    } else if (launch(QUrl::fromLocalFile(file))) {
        return true;
    } else {
        // Without a launcher (xdg-open, from xdg-utils) the desktop says nothing on screen.
        text = QStringLiteral("No program to show the help page was found (xdg-open, of the "
                              "package xdg-utils).\nThe help page is %1; open it in a web "
                              "browser.")
                   .arg(QDir::toNativeSeparators(file));
    }
    QMessageBox box(QMessageBox::Information, ui::programTitle(), text, QMessageBox::Ok, parent);
    box.setWindowModality(Qt::WindowModal);
    box.exec();
    return false;
}

} // namespace sorbel::app
