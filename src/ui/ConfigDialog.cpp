#include "ui/ConfigDialog.h"

#include "ui/DialogUnits.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

namespace sorbel::ui {

namespace {

// A combo box's template height includes its drop-down list; the closed box keeps its own.
void placeCombo(QComboBox* combo, const QRect& area) {
    combo->setGeometry(area.x(), area.y(), area.width(), combo->sizeHint().height());
}

// A closed list that shows a long entry (a /dev/serial/by-id path) with its middle left out,
// its end kept whole as far as it fits, so that what tells one adapter from another stays in
// view; the full text is its
// tip, and the open list is as wide as its longest entry.
class PortCombo : public QComboBox {
public:
    explicit PortCombo(QWidget* parent) : QComboBox(parent) {
        view()->setTextElideMode(Qt::ElideMiddle);
        connect(this, &QComboBox::currentIndexChanged, this, [this] { setToolTip(currentText()); });
    }

    // The closed list's text as drawn.
    QString shownText() const {
        QStyleOptionComboBox option;
        initStyleOption(&option);
        return shownText(option);
    }

    void fitListToEntries() {
        int widest = 0;
        for (int i = 0; i < count(); ++i)
            widest = std::max(widest, view()->fontMetrics().horizontalAdvance(itemText(i)));
        // The entries' margins and a scroll bar beside them.
        const int extra = 4 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view()) +
                          style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view()) +
                          fontMetrics().averageCharWidth() * 2;
        view()->setMinimumWidth(std::max(width(), widest + extra));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        painter.setPen(palette().color(QPalette::Text));
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        option.currentText = shownText(option);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }

private:
    QString shownText(const QStyleOptionComboBox& option) const {
        const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                    QStyle::SC_ComboBoxEditField, this);
        return elideKeepingTheEnd(option.currentText, fontMetrics(), field.width());
    }

    // The whole text when it fits; else its first folder ("/dev/"), an ellipsis and as much
    // of its end as fits: the end is what tells one adapter's by-id path from another's.
    static QString elideKeepingTheEnd(const QString& text, const QFontMetrics& metrics, int width) {
        if (metrics.horizontalAdvance(text) <= width)
            return text;
        const int slash = static_cast<int>(text.indexOf(QLatin1Char('/'), 1));
        const QString head = slash > 0 && slash < 8 ? text.left(slash + 1) : QString();
        const QString ellipsis(QChar(0x2026));
        int tail = static_cast<int>(text.size() - head.size());
        while (tail > 0 && metrics.horizontalAdvance(head + ellipsis + text.right(tail)) > width)
            --tail;
        if (tail < 4) // too narrow for a head as well
            return metrics.elidedText(text, Qt::ElideLeft, width);
        return head + ellipsis + text.right(tail);
    }
};

QStringList texts(const std::vector<std::string>& entries) {
    QStringList list;
    for (const std::string& entry : entries)
        list << QString::fromStdString(entry);
    return list;
}

void fill(QComboBox* combo, const presenter::ChoiceList& choices) {
    combo->clear();
    combo->addItems(texts(choices.entries));
    for (int i = 0; i < combo->count(); ++i)
        if (!choices.tips[i].empty())
            combo->setItemData(i, QString::fromStdString(choices.tips[i]), Qt::ToolTipRole);
    combo->setCurrentIndex(choices.selected);
}

} // namespace

const QStringList& ConfigDialog::fixedPorts() {
    static const QStringList ports = texts(presenter::ConfigChoices::fixedPorts());
    return ports;
}

const QStringList& ConfigDialog::baudRates() {
    static const QStringList rates = texts(presenter::ConfigChoices::baudRates());
    return rates;
}

ConfigDialog::ConfigDialog(DownloadSettings& settings, const std::vector<PortInfo>& foundPorts,
                           QWidget* parent)
    : QDialog(parent), settings_(settings), choices_(settings, foundPorts) {
    setWindowTitle(QStringLiteral("SORBEL Configuration"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    buildControls();
    loadValues();
    okButton_->setFocus(Qt::OtherFocusReason);
}

void ConfigDialog::buildControls() {
    const DialogUnits units(font());
    setFixedSize(units.size(182, 121));

    // Template order, which is also the tab order.
    okButton_ = new QPushButton(QStringLiteral("&OK"), this);
    okButton_->setGeometry(units.rect(145, 95, 30, 20));
    okButton_->setDefault(true);
    connect(okButton_, &QPushButton::clicked, this, &ConfigDialog::accept);

    cancelButton_ = new QPushButton(QStringLiteral("&Cancel"), this);
    cancelButton_->setGeometry(units.rect(105, 100, 30, 15));
    connect(cancelButton_, &QPushButton::clicked, this, &ConfigDialog::reject);

    portLabel_ = new QLabel(QStringLiteral("&Serial Port"), this);
    placeText(portLabel_, units.rect(10, 15, 33, 8));
    portCombo_ = new PortCombo(this);
    placeCombo(portCombo_, units.rect(10, 25, 60, 75));
    portLabel_->setBuddy(portCombo_);

    baudLabel_ = new QLabel(QStringLiteral("Baud&rate"), this);
    placeText(baudLabel_, units.rect(10, 45, 30, 8));
    baudCombo_ = new QComboBox(this);
    placeCombo(baudCombo_, units.rect(10, 55, 60, 65));
    baudLabel_->setBuddy(baudCombo_);

    protectionButton_ = new QPushButton(QStringLiteral("Pro&tection..."), this);
    protectionButton_->setGeometry(units.rect(10, 100, 50, 15));
    protectionButton_->setEnabled(false);
    protectionButton_->hide();

    // The check boxes are the group's children, so its mnemonic reaches the first of them.
    flashGroup_ = new QGroupBox(QStringLiteral("&Flash"), this);
    const QRect group = units.rect(90, 10, 85, 75);
    flashGroup_->setGeometry(group);
    const auto inGroup = [&](int x, int y, int w, int h) {
        return units.rect(x, y, w, h).translated(-group.topLeft());
    };
    massEraseBox_ = new QCheckBox(QStringLiteral("&Mass Erase"), flashGroup_);
    placeText(massEraseBox_, inGroup(105, 25, 53, 10));
    programBox_ = new QCheckBox(QStringLiteral("&Program"), flashGroup_);
    placeText(programBox_, inGroup(105, 40, 42, 10));
    verifyBox_ = new QCheckBox(QStringLiteral("&Verify"), flashGroup_);
    placeText(verifyBox_, inGroup(105, 55, 33, 10));
    autorunBox_ = new QCheckBox(QStringLiteral("&Autorun"), flashGroup_);
    placeText(autorunBox_, inGroup(105, 70, 41, 10));
    autorunBox_->setEnabled(false);
    autorunBox_->hide();

    // Mass Erase follows every click of Program; a click on Mass Erase touches nothing else.
    connect(programBox_, &QCheckBox::clicked, this, [this](bool checked) {
        massEraseBox_->setChecked(presenter::ConfigChoices::massEraseAfterProgramClick(checked));
    });

    setTabOrder(okButton_, cancelButton_);
    setTabOrder(cancelButton_, portCombo_);
    setTabOrder(portCombo_, baudCombo_);
    setTabOrder(baudCombo_, protectionButton_);
    setTabOrder(protectionButton_, massEraseBox_);
    setTabOrder(massEraseBox_, programBox_);
    setTabOrder(programBox_, verifyBox_);
    setTabOrder(verifyBox_, autorunBox_);
}

void ConfigDialog::loadValues() {
    fill(portCombo_, choices_.ports());
    portCombo_->setToolTip(portCombo_->currentText());
    static_cast<PortCombo*>(portCombo_)->fitListToEntries();
    fill(baudCombo_, choices_.bauds());

    massEraseBox_->setChecked(settings_.massErase);
    programBox_->setChecked(settings_.program);
    verifyBox_->setChecked(settings_.verify);
    autorunBox_->setChecked(settings_.autorun);
}

QString ConfigDialog::shownPort() const {
    return static_cast<const PortCombo*>(portCombo_)->shownText();
}

void ConfigDialog::accept() {
    choices_.accept(portCombo_->currentIndex(), baudCombo_->currentIndex(),
                    massEraseBox_->isChecked(), programBox_->isChecked(), verifyBox_->isChecked(),
                    autorunBox_->isChecked(), settings_);
    QDialog::accept();
}

} // namespace sorbel::ui
