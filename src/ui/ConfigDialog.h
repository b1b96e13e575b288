// ConfigDialog: the operator's choice of port, baud rate and flash options, on Qt.
//
//  fixedPorts(), baudRates(): the lists the dialog offers
//  ConfigDialog(settings, foundPorts): the dialog on a settings record, for one modal run
//  shownPort(): the port as the closed list shows it
//  okButton() ... autorunBox(): the widgets, for tests
//
// Contract:
//  - Built on a DownloadSettings record (usually a snapshot) for one modal run. The lists,
//    the entries selected at opening, Program's effect on Mass Erase and what OK stores are
//    presenter::ConfigChoices's; this dialog draws them.
//  - OK writes port, baud (a number) and the four switches into the record and ends with
//    Accepted; Cancel, Escape and the close box end with Rejected and change nothing. The
//    dialog never writes the settings file: its caller does.
//  - Protection... and Autorun are present but never shown; Autorun carries its value.
//  - A port path too long for the closed list shows its beginning and its end with the
//    middle left out; the list's tip is the full path, and the open list is as wide as its
//    longest entry.
#pragma once

#include "presenter/ConfigChoices.h"
#include "serial/PortDiscovery.h"
#include "settings/DownloadSettings.h"

#include <QDialog>
#include <QStringList>

#include <vector>

class QCheckBox;
class QComboBox;
class QPushButton;

namespace sorbel::ui {

class ConfigDialog : public QDialog {
    Q_OBJECT

public:
    static const QStringList& fixedPorts();
    static const QStringList& baudRates();

    explicit ConfigDialog(DownloadSettings& settings, const std::vector<PortInfo>& foundPorts = {},
                          QWidget* parent = nullptr);

    void accept() override;

    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* protectionButton() const { return protectionButton_; }
    QComboBox* portCombo() const { return portCombo_; }
    // The port as the closed list shows it: a long path with its middle left out ("...").
    QString shownPort() const;
    QComboBox* baudCombo() const { return baudCombo_; }
    QCheckBox* massEraseBox() const { return massEraseBox_; }
    QCheckBox* programBox() const { return programBox_; }
    QCheckBox* verifyBox() const { return verifyBox_; }
    QCheckBox* autorunBox() const { return autorunBox_; }

private:
    void buildControls();
    void loadValues();

    DownloadSettings& settings_;
    presenter::ConfigChoices choices_;

    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QComboBox* portCombo_ = nullptr;
    QComboBox* baudCombo_ = nullptr;
    QPushButton* protectionButton_ = nullptr;
    QCheckBox* massEraseBox_ = nullptr;
    QCheckBox* programBox_ = nullptr;
    QCheckBox* verifyBox_ = nullptr;
    QCheckBox* autorunBox_ = nullptr;
};

} // namespace sorbel::ui
