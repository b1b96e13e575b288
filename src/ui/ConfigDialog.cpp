/*
 * Builds the configuration dialog's widgets from the configuration layout, fills the port and baud
 * lists from presenter::ConfigChoices, and on OK hands the chosen indices and the four check
 * boxes' states back to it to store in the settings record. The constructor must run buildControls
 * before loadValues, because loadValues uses the widget pointers that the factory passed to
 * makeControls sets. PortCombo is the port list: it elides a long closed entry in the middle,
 * keeping a short head and as much of the end as fits, and widens its open list to the longest
 * entry.
 */
#include "ui/ConfigDialog.h"

#include "ui/DialogUnits.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

namespace sorbel::ui {

namespace {

// A closed list that shows a long entry (a /dev/serial/by-id path) with its middle left out,
// its end kept whole as far as it fits, so that what tells one adapter from another stays in
// view; the full text is its
// tip, and the open list is as wide as its longest entry.
class PortCombo : public QComboBox {
public:
    explicit PortCombo(QWidget* parent) : QComboBox(parent) {
        view()->setTextElideMode(Qt::ElideMiddle);
        // The tip follows the current entry, so the full path stays readable however the closed
        // text is elided.
        connect(this, &QComboBox::currentIndexChanged, this, [this] { setToolTip(currentText()); });
    }

    // The closed list's text as drawn.
    QString shownText() const {
        QStyleOptionComboBox option;
        initStyleOption(&option);
        return shownText(option);
    }

    // Entries are measured in the open list's font, and the list is never made narrower than the
    // closed box.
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
    // The frame and arrow are drawn from the unchanged option; only the label is drawn with the
    // elided text, which the style would otherwise clip at its end.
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
    // The width available is the style's edit-field rectangle, not the whole widget, which also
    // holds the arrow.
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
        // The search starts after the first character, and a slash found before index 8 marks a
        // short first folder: for "/dev/serial/by-id/usb-X-if00" the slash at index 4 makes the
        // head "/dev/". With no slash there, the head is empty.
        const int slash = static_cast<int>(text.indexOf(QLatin1Char('/'), 1));
        const QString head = slash > 0 && slash < 8 ? text.left(slash + 1) : QString();
        const QString ellipsis(QChar(0x2026));
        int tail = static_cast<int>(text.size() - head.size());
        // One character at a time comes off the front of the tail until head, ellipsis and tail
        // fit the width.
        while (tail > 0 && metrics.horizontalAdvance(head + ellipsis + text.right(tail)) > width)
            --tail;
        // With fewer than four characters of the end left, Qt's own elision is used instead, which
        // keeps the end and drops the beginning.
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

// Clearing first keeps a refill from stacking entries; tips share the entries' indices, and an
// empty tip leaves its entry without one.
void fill(QComboBox* combo, const presenter::ChoiceList& choices) {
    combo->clear();
    combo->addItems(texts(choices.entries));
    for (int i = 0; i < combo->count(); ++i)
        if (!choices.tips[i].empty())
            combo->setItemData(i, QString::fromStdString(choices.tips[i]), Qt::ToolTipRole);
    combo->setCurrentIndex(choices.selected);
}

} // namespace

// Built once, on the first call, from the presenter's list.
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
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    buildControls();
    loadValues();
    okButton_->setFocus(Qt::OtherFocusReason);
}

void ConfigDialog::buildControls() {
    // The size is fixed in dialog units of the current font, so the dialog scales with the desktop
    // font but cannot be resized.
    const presenter::DialogLayout& layout = presenter::WindowLayout::configuration();
    setWindowTitle(textOf(layout.caption));
    const DialogUnits units(font());
    setFixedSize(units.size(layout.width, layout.height));

    // makeControls builds labels and group boxes itself and calls this factory for every other
    // row, which stores each widget in its member; a member stays null when the layout has no row
    // for it.
    const std::vector<PlacedControl> controls = makeControls(
        this, layout, [this](const presenter::ControlLayout& row, QWidget* parent) -> QWidget* {
            const QString text = textOf(row.caption);
            switch (row.id) {
            case presenter::okButton:
                okButton_ = new QPushButton(text, parent);
                okButton_->setDefault(true);
                connect(okButton_, &QPushButton::clicked, this, &ConfigDialog::accept);
                return okButton_;
            case presenter::cancelButton:
                cancelButton_ = new QPushButton(text, parent);
                connect(cancelButton_, &QPushButton::clicked, this, &ConfigDialog::reject);
                return cancelButton_;
            case presenter::portCombo:
                return portCombo_ = new PortCombo(parent);
            case presenter::baudCombo:
                return baudCombo_ = new QComboBox(parent);
            case presenter::protectionButton:
                return protectionButton_ = new QPushButton(text, parent);
            case presenter::massEraseBox:
                return massEraseBox_ = new QCheckBox(text, parent);
            case presenter::programBox:
                return programBox_ = new QCheckBox(text, parent);
            case presenter::verifyBox:
                return verifyBox_ = new QCheckBox(text, parent);
            case presenter::autorunBox:
                return autorunBox_ = new QCheckBox(text, parent);
            default:
                return nullptr; // a row this dialog does not show
            }
        });
    // No extra room to share out, since the dialog has a fixed size.
    placeControls(units, controls, 0, 0);

    // Mass Erase follows every click of Program; a click on Mass Erase touches nothing else.
    connect(programBox_, &QCheckBox::clicked, this, [this](bool checked) {
        // clicked fires only on the user's clicks, not on setChecked, so loadValues does not
        // trigger this rule.
        massEraseBox_->setChecked(presenter::ConfigChoices::massEraseAfterProgramClick(checked));
    });
}

void ConfigDialog::loadValues() {
    fill(portCombo_, choices_.ports());
    // Set here as well, so the tip holds the opening entry whether or not the fill changed the
    // current index.
    portCombo_->setToolTip(portCombo_->currentText());
    // The cast holds because buildControls made portCombo_ a PortCombo.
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
    // Indices, not texts, go back: ConfigChoices maps them to its own entries and writes them with
    // the switches into settings_ before the dialog ends as Accepted.
    choices_.accept(portCombo_->currentIndex(), baudCombo_->currentIndex(),
                    massEraseBox_->isChecked(), programBox_->isChecked(), verifyBox_->isChecked(),
                    autorunBox_->isChecked(), settings_);
    QDialog::accept();
}

} // namespace sorbel::ui
