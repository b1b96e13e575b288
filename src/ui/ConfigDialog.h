// ConfigDialog: the operator's choice of port, baud rate and flash options.
//
// Contract:
//  - Built on a DownloadSettings record (usually a snapshot) for one modal run. Ports:
//    "COM1" to "COM4", then the ports handed in as found on the machine, each by its path
//    (its description as the tip), so that OK stores the path; a found /dev/ttyS0 to
//    /dev/ttyS3 is COM1 to COM4 and not listed again. Baud: the ten fixed rates.
//  - It shows port and baud from the record: the list entry equal to the text with letter
//    case ignored (OK then stores the entry's text, "com3" becomes "COM3"); else the entry
//    naming the same device ("/dev/ttyS2" selects COM3); else, for a text that is not empty
//    (a /dev/serial/by-id path, a pseudo-terminal, an unplugged adapter, 921600 baud), an
//    entry of its own, the port's last, a baud rate in its numeric place. In the last two
//    cases OK stores the text unchanged as long as that entry stays selected. An empty text
//    shows the first entry.
//  - A check box is checked when its option text is "yes" in any letter case.
//  - Clicking Program sets Mass Erase to Program's new state; Mass Erase alone changes
//    nothing else.
//  - OK writes port, baud (a number) and the four switches into the record and ends with
//    Accepted; Cancel, Escape and the close box end with Rejected and change nothing. The
//    dialog never writes the settings file: its caller does.
//  - Protection... and Autorun are present but never shown; Autorun carries its value.
//  - A port path too long for the closed list shows its beginning and its end with the
//    middle left out; the list's tip is the full path, and the open list is as wide as its
//    longest entry.
#pragma once

#include "serial/PortDiscovery.h"
#include "settings/DownloadSettings.h"

#include <QDialog>
#include <QStringList>

#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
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
    void loadValues(const std::vector<PortInfo>& foundPorts);
    // The selected entry's text; the stored text when the entry selected at opening stands
    // for it and is still selected.
    static std::string chosen(const QComboBox* combo);

    DownloadSettings& settings_;

    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QLabel* portLabel_ = nullptr;
    QComboBox* portCombo_ = nullptr;
    QLabel* baudLabel_ = nullptr;
    QComboBox* baudCombo_ = nullptr;
    QPushButton* protectionButton_ = nullptr;
    QGroupBox* flashGroup_ = nullptr;
    QCheckBox* massEraseBox_ = nullptr;
    QCheckBox* programBox_ = nullptr;
    QCheckBox* verifyBox_ = nullptr;
    QCheckBox* autorunBox_ = nullptr;
};

} // namespace sorbel::ui
