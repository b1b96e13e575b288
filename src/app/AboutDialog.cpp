/*
 * Builds the About box as a fixed-size dialog laid out in dialog units taken from its font. The
 * application icon sits at the left, the version text beside it, and a default OK button accepts
 * the dialog. The icon is drawn from the SVG resource into a pixmap at the screen's device pixel
 * ratio. The constructor computes the label's area before asking iconPixmap for a picture of
 * exactly that size.
 */
#include "app/AboutDialog.h"

#include "sorbel/Version.h"
#include "ui/DialogUnits.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>

#include <cmath>

namespace sorbel::app {

// The pixmap holds size times scale device pixels, rounded: a 30x30 area at scale 1.5 gives 45x45
// pixels, and the ratio set at the end makes it lay out as 30x30 again.
QPixmap AboutDialog::iconPixmap(QSize size, qreal scale) {
    QSvgRenderer renderer(QStringLiteral(":/sorbel/sorbel.svg"));
    QPixmap pixmap(static_cast<int>(std::lround(size.width() * scale)),
                   static_cast<int>(std::lround(size.height() * scale)));
    pixmap.fill(Qt::transparent);
    // A resource that cannot be read gives a null pixmap, not the transparent one.
    if (!renderer.isValid())
        return {};
    {
        // Centred, keeping the drawing's proportions.
        QSizeF drawn = renderer.defaultSize().scaled(pixmap.size(), Qt::KeepAspectRatio);
        // The painter lives in this block, so it has finished before the ratio is set and the
        // pixmap returned.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(QPointF((pixmap.width() - drawn.width()) / 2,
                                                 (pixmap.height() - drawn.height()) / 2),
                                         drawn));
    }
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About SORBEL"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/sorbel/sorbel.png")));

    // Every geometry below is in these units, so the box grows with the font.
    const ui::DialogUnits units(font());
    setFixedSize(units.size(189, 58));

    iconLabel_ = new QLabel(this);
    const QRect iconArea = units.rect(8, 8, 20, 20);
    iconLabel_->setGeometry(iconArea);
    // Drawn for the screen's pixels, not scaled up from a small picture.
    iconLabel_->setPixmap(iconPixmap(iconArea.size(), devicePixelRatioF()));

    versionLabel_ = new QLabel(QStringLiteral("SORBEL Version %1\nSerial flash programmer")
                                   .arg(QLatin1String(versionText)),
                               this);
    versionLabel_->setGeometry(units.rect(36, 8, 100, 20));
    versionLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setGeometry(units.rect(142, 8, 39, 13));
    okButton_->setDefault(true);
    okButton_->setFocus(Qt::OtherFocusReason);
    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace sorbel::app
