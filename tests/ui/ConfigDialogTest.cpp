// The configuration dialog: what it shows for the stored texts, what OK stores, and that
// Cancel stores nothing.
#include "ui/ConfigDialog.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace sorbel::ui {
namespace {

// A record as the settings store reads it from these texts.
DownloadSettings stored(std::string port, const std::string& baud, const std::string& option) {
    // All four option flags come from the one option text, so every case sets them alike. A baud
    // text that parseBaud refuses fails the calling test here.
    DownloadSettings settings;
    settings.port = std::move(port);
    std::string error;
    EXPECT_TRUE(parseBaud(baud, settings.baud, error)) << error;
    // The cases below show that only "Yes" in any letter case counts as on. "true", "1" and "Yes "
    // with a trailing blank all count as off.
    settings.massErase = optionOn(option);
    settings.program = optionOn(option);
    settings.verify = optionOn(option);
    settings.autorun = optionOn(option);
    return settings;
}

// With one found adapter, the port list is the four fixed COM names followed by the adapter's
// path, and the baud list holds the fixed ten rates from 300 to 230400. The protection button and
// the autorun box are both hidden and disabled.
TEST(ConfigDialog, OffersTheFixedListsInOrder) {
    DownloadSettings settings = stored("COM1", "9600", "No");
    PortInfo adapter;
    adapter.path = "/dev/ttyUSB0";
    adapter.product = "FT232R USB UART";
    ConfigDialog dialog(settings, {adapter});
    QStringList ports, rates;
    for (int i = 0; i < dialog.portCombo()->count(); ++i)
        ports << dialog.portCombo()->itemText(i);
    for (int i = 0; i < dialog.baudCombo()->count(); ++i)
        rates << dialog.baudCombo()->itemText(i);
    EXPECT_EQ(ports, QStringList({"COM1", "COM2", "COM3", "COM4", "/dev/ttyUSB0"}));
    EXPECT_EQ(rates, QStringList({"300", "600", "1200", "2400", "4800", "9600", "19200", "38400",
                                  "115200", "230400"}));
    // Entry 4 is the adapter, which comes after COM1 to COM4; its product name is carried in the
    // entry's tooltip.
    EXPECT_TRUE(dialog.portCombo()->itemData(4, Qt::ToolTipRole).toString().contains("FT232R"));
    EXPECT_EQ(dialog.windowTitle(), "SORBEL Configuration");
    EXPECT_TRUE(dialog.okButton()->isDefault());
    EXPECT_EQ(dialog.focusWidget(), dialog.okButton());
    EXPECT_FALSE(dialog.protectionButton()->isEnabled());
    EXPECT_TRUE(dialog.protectionButton()->isHidden());
    EXPECT_FALSE(dialog.autorunBox()->isEnabled());
    EXPECT_TRUE(dialog.autorunBox()->isHidden());
}

// The shown fields are what the dialog displays for settings, and the stored fields are the texts
// after OK. The stored values are compared through std::to_string and optionText, so a case states
// them as text.
struct StoredTextCase {
    const char* name;
    DownloadSettings settings;
    QString shownPort, shownBaud;
    bool shownChecked;
    std::string storedPort, storedBaud, storedOption;
};

void PrintTo(const StoredTextCase& c, std::ostream* out) {
    *out << c.name;
}

class ConfigDialogStoredText : public ::testing::TestWithParam<StoredTextCase> {};

// The four boxes all show the one option. OK then writes all four back into the settings given to
// the constructor, autorun included although it is hidden.
TEST_P(ConfigDialogStoredText, ShowsAndStores) {
    const StoredTextCase& c = GetParam();
    DownloadSettings settings = c.settings;
    ConfigDialog dialog(settings);
    EXPECT_EQ(dialog.portCombo()->currentText(), c.shownPort);
    EXPECT_EQ(dialog.baudCombo()->currentText(), c.shownBaud);
    for (const QCheckBox* box :
         {dialog.massEraseBox(), dialog.programBox(), dialog.verifyBox(), dialog.autorunBox()})
        EXPECT_EQ(box->isChecked(), c.shownChecked) << box->text().toStdString();

    // OK must leave the dialog Accepted with the choices written into settings.
    dialog.okButton()->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(settings.port, c.storedPort);
    EXPECT_EQ(std::to_string(settings.baud), c.storedBaud);
    EXPECT_EQ(optionText(settings.massErase), c.storedOption);
    EXPECT_EQ(optionText(settings.program), c.storedOption);
    EXPECT_EQ(optionText(settings.verify), c.storedOption);
    EXPECT_EQ(optionText(settings.autorun), c.storedOption); // hidden, yet carried through
}

// The lowercase "com3" is shown and stored as "COM3". An empty port falls back to COM1 and an
// empty option to off. Only "yes" in any letter case turns the boxes on.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDialogStoredText,
    ::testing::Values(StoredTextCase{"Defaults", stored("COM1", "9600", "Yes"), "COM1", "9600",
                                     true, "COM1", "9600", "Yes"},
                      StoredTextCase{"LowerCasePortAndOption", stored("com3", "19200", "yes"),
                                     "COM3", "19200", true, "COM3", "19200", "Yes"},
                      StoredTextCase{"CapitalOption", stored("COM2", "115200", "YES"), "COM2",
                                     "115200", true, "COM2", "115200", "Yes"},
                      // A text the lists lack is kept: shown as an entry, stored unchanged.
                      StoredTextCase{"PortNotListed", stored("COM5", "9600", "No"), "COM5", "9600",
                                     false, "COM5", "9600", "No"},
                      StoredTextCase{"BaudNotListed", stored("COM4", "57600", "No"), "COM4",
                                     "57600", false, "COM4", "57600", "No"},
                      StoredTextCase{
                          "ByIdPathAndFastRate",
                          stored("/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0", "921600",
                                 "No"),
                          "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0", "921600", false,
                          "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0", "921600", "No"},
                      StoredTextCase{"PseudoTerminal", stored("/dev/pts/7", "230400", "No"),
                                     "/dev/pts/7", "230400", false, "/dev/pts/7", "230400", "No"},
                      // COM3 is /dev/ttyS2: shown as COM3, the stored name kept.
                      StoredTextCase{"LegacyDeviceName", stored("/dev/ttyS2", "9600", "No"), "COM3",
                                     "9600", false, "/dev/ttyS2", "9600", "No"},
                      StoredTextCase{"EmptyTexts", stored("", "9600", ""), "COM1", "9600", false,
                                     "COM1", "9600", "No"},
                      StoredTextCase{"OptionTrue", stored("COM1", "9600", "true"), "COM1", "9600",
                                     false, "COM1", "9600", "No"},
                      StoredTextCase{"OptionOne", stored("COM1", "9600", "1"), "COM1", "9600",
                                     false, "COM1", "9600", "No"},
                      StoredTextCase{"OptionYesWithBlank", stored("COM1", "9600", "Yes "), "COM1",
                                     "9600", false, "COM1", "9600", "No"}),
    [](const auto& info) { return std::string(info.param.name); });

// A found port whose path equals the stored text is selected directly, not added a second time as
// a kept entry.
TEST(ConfigDialog, AFoundPortIsShownAndStoredByItsPath) {
    DownloadSettings settings = stored("/dev/ttyACM1", "115200", "No");
    PortInfo first, second;
    first.path = "/dev/ttyACM0";
    second.path = "/dev/ttyACM1";
    ConfigDialog dialog(settings, {first, second});
    EXPECT_EQ(dialog.portCombo()->currentText(), "/dev/ttyACM1");
    dialog.okButton()->click();
    EXPECT_EQ(settings.port, "/dev/ttyACM1");
}

// COM1 to COM4 stand for /dev/ttyS0 to /dev/ttyS3, so those are not offered twice; a kept
// port comes last, a kept rate in its numeric place, and choosing another entry stores that.
TEST(ConfigDialog, ListsEachDeviceOnceAndKeepsAStoredTextAsItsOwnEntry) {
    // /dev/ttyS0 and /dev/ttyS3 are already COM1 and COM4, so only ttyS4 and ttyUSB0 are appended.
    // The stored /dev/ttyUSB7 follows them, and 57600 falls between 38400 and 115200.
    DownloadSettings settings = stored("/dev/ttyUSB7", "57600", "No");
    std::vector<PortInfo> found(4);
    found[0].path = "/dev/ttyS0";
    found[1].path = "/dev/ttyS3";
    found[2].path = "/dev/ttyS4";
    found[3].path = "/dev/ttyUSB0";
    ConfigDialog dialog(settings, found);
    QStringList ports, rates;
    for (int i = 0; i < dialog.portCombo()->count(); ++i)
        ports << dialog.portCombo()->itemText(i);
    for (int i = 0; i < dialog.baudCombo()->count(); ++i)
        rates << dialog.baudCombo()->itemText(i);
    EXPECT_EQ(ports, QStringList({"COM1", "COM2", "COM3", "COM4", "/dev/ttyS4", "/dev/ttyUSB0",
                                  "/dev/ttyUSB7"}));
    EXPECT_EQ(rates, QStringList({"300", "600", "1200", "2400", "4800", "9600", "19200", "38400",
                                  "57600", "115200", "230400"}));
    EXPECT_EQ(dialog.portCombo()->currentText(), "/dev/ttyUSB7");
    EXPECT_EQ(dialog.baudCombo()->currentText(), "57600");

    // Choosing other entries before OK stores them, so a kept text stays in the list without being
    // forced as the stored value.
    dialog.portCombo()->setCurrentText("/dev/ttyUSB0");
    dialog.baudCombo()->setCurrentText("115200");
    dialog.okButton()->click();
    EXPECT_EQ(settings.port, "/dev/ttyUSB0");
    EXPECT_EQ(settings.baud, 115200);
}

// Port, baud and verify are all changed before Cancel. The result must be Rejected, with every
// field equal to before.
TEST(ConfigDialog, CancelKeepsEveryText) {
    const DownloadSettings before = stored("COM5", "57600", "yes");
    DownloadSettings settings = before;
    ConfigDialog dialog(settings);
    // With COM5 kept as the last entry, index 2 is COM3 and baud index 0 is 300, so both differ
    // from the stored texts.
    dialog.portCombo()->setCurrentIndex(2);
    dialog.baudCombo()->setCurrentIndex(0);
    dialog.verifyBox()->setChecked(false);
    dialog.cancelButton()->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(settings.port, before.port);
    EXPECT_EQ(settings.baud, before.baud);
    EXPECT_EQ(settings.verify, before.verify);
    EXPECT_EQ(settings.massErase, before.massErase);
}

// Each click of program sets mass erase to program's new state. A click on mass erase toggles only
// mass erase. For example, in step 4 mass erase turns on alone, and in step 6 program off clears
// it again.
TEST(ConfigDialog, MassEraseFollowsEveryClickOfProgram) {
    DownloadSettings settings = stored("COM1", "9600", "No");
    ConfigDialog dialog(settings);
    struct Step {
        QCheckBox* clicked;
        bool program, massErase;
    };
    QCheckBox* program = dialog.programBox();
    QCheckBox* massErase = dialog.massEraseBox();
    const Step steps[] = {
        {program, true, true},    {massErase, true, false}, {program, false, false},
        {massErase, false, true}, {program, true, true},    {program, false, false},
    };
    int index = 0;
    for (const Step& step : steps) {
        step.clicked->click();
        EXPECT_EQ(program->isChecked(), step.program) << "step " << index;
        EXPECT_EQ(massErase->isChecked(), step.massErase) << "step " << index;
        ++index;
    }
    // After the steps both boxes are off. Checking only mass erase and pressing OK must store
    // program off and mass erase on, so the pair is not forced equal when stored.
    massErase->click();
    dialog.okButton()->click();
    EXPECT_FALSE(settings.program);
    EXPECT_TRUE(settings.massErase);
}

} // namespace
} // namespace sorbel::ui

namespace sorbel::ui {
namespace {

// A by-id path shows its beginning and its distinctive end in the closed list, whole in its
// tip, and the open list is wide enough for it.
TEST(ConfigDialog, LongPortPathsShowTheirEnd) {
    // The closed list elides the middle of the path with an ellipsis, keeping "/dev/" and
    // "-port0". The full path is in the combo's tooltip.
    const QString path = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    DownloadSettings settings = stored(path.toStdString(), "9600", "No");
    PortInfo other;
    other.path = "/dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0";
    ConfigDialog dialog(settings, {other});
    dialog.show();
    const QString shown = dialog.shownPort();
    EXPECT_TRUE(shown.startsWith("/dev/")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("-port0")) << shown.toStdString();
    // The end, which tells adapters apart, gets more of the room than the common beginning.
    EXPECT_GT(shown.size() - shown.indexOf(QChar(0x2026)), shown.indexOf(QChar(0x2026)) + 1)
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString(); // the ellipsis
    EXPECT_EQ(dialog.portCombo()->toolTip(), path);
    // The open list's minimum width must fit the longest entry in pixels of the view's own font;
    // here that entry is the other adapter's path.
    const int widest =
        dialog.portCombo()->view()->fontMetrics().horizontalAdvance(other.path.c_str());
    EXPECT_GE(dialog.portCombo()->view()->minimumWidth(), widest);

    // Choosing a short entry updates both the shown text and the tooltip, and accept() then stores
    // it as OK does.
    dialog.portCombo()->setCurrentText("COM2");
    EXPECT_EQ(dialog.shownPort(), "COM2"); // a short name stays whole
    EXPECT_EQ(dialog.portCombo()->toolTip(), "COM2");
    dialog.accept();
    EXPECT_EQ(settings.port, "COM2");
}

} // namespace
} // namespace sorbel::ui
