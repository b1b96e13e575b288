/*
 * Works out the caption for message boxes once, from the running executable's path, and falls back
 * to the application name.
 */
#include "ui/ProgramTitle.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <unistd.h>

namespace sorbel::ui {

QString titleOfExecutable(const QString& path) {
    QString file = path;
    const QString deleted = QStringLiteral(" (deleted)");
    if (file.endsWith(deleted))
        file.chop(deleted.size());
    return QFileInfo(file).completeBaseName();
}

QString programTitle() {
    static const QString title = [] {
        char buffer[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
        // readlink does not end the text with a zero, so its length is used. A length that fills
        // the whole buffer may be cut short, and it falls back to the application name.
        if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer) {
            const QString name =
                titleOfExecutable(QFile::decodeName(QByteArray(buffer, static_cast<int>(length))));
            if (!name.isEmpty())
                return name;
        }
        return QCoreApplication::applicationName();
    }();
    return title;
}

} // namespace sorbel::ui
