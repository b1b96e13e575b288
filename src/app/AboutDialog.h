// AboutDialog: the About box, "About SORBEL", with the application icon, the version and OK.
//
//  AboutDialog(parent): the box
//  iconPixmap(size, scale): the icon at the screen's scale
//  iconLabel(), versionLabel(), okButton(): its parts
//
// OK, Escape and the close box close it; it has no state of its own.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QSize>

class QLabel;
class QPushButton;

namespace sorbel::app {

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);

    // Drawn from the scalable picture (sorbel.svg) at the screen's scale: size x scale pixels
    // and that device pixel ratio.
    static QPixmap iconPixmap(QSize size, qreal scale);

    QLabel* iconLabel() const { return iconLabel_; }
    QLabel* versionLabel() const { return versionLabel_; }
    QPushButton* okButton() const { return okButton_; }

private:
    QLabel* iconLabel_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QPushButton* okButton_ = nullptr;
};

} // namespace sorbel::app
