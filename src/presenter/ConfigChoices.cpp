/*
 * Builds the port and baud rate lists a configuration dialog offers, each with a tip per entry,
 * and picks the entry that matches the stored settings, adding the stored text when no entry
 * matches. The constructor fills both lists from the fixed entries and the ports found; accept()
 * then turns the chosen indices back into settings, reading a kept entry as the stored text.
 */
#include "presenter/ConfigChoices.h"

#include "serial/SerialPort.h"

#include <algorithm>
#include <cctype>

namespace sorbel::presenter {

namespace {

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    // The size check comes first, so std::equal never reads past b; casting to unsigned char keeps
    // std::tolower defined for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool sameDevice(const std::string& a, const std::string& b) {
    return SerialPort::deviceName(a) == SerialPort::deviceName(b);
}

int findIgnoringCase(const std::vector<std::string>& entries, const std::string& text) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (equalIgnoringCase(entries[i], text))
            return static_cast<int>(i);
    return -1;
}

// Selects the entry for a stored text: equal with letter case ignored, else (for ports) the
// entry naming the same device, else a new entry at `insertAt` (-1: the end).
void selectStored(ChoiceList& list, const std::string& stored, bool devices, int insertAt) {
    int index = findIgnoringCase(list.entries, stored);
    // An empty stored text is never added: with no match it leaves index at -1, which selects the
    // first entry.
    if (index < 0 && !stored.empty()) {
        for (std::size_t i = 0; devices && index < 0 && i < list.entries.size(); ++i)
            if (sameDevice(list.entries[i], stored))
                index = static_cast<int>(i);
        if (index < 0) {
            index = insertAt < 0 ? static_cast<int>(list.entries.size()) : insertAt;
            list.entries.insert(list.entries.begin() + index, stored);
            list.tips.insert(list.tips.begin() + index, std::string());
        }
        // The stored text is remembered as typed, so chosen() gives it back even when the selected
        // entry is a different spelling of the same device.
        list.keptIndex = index;
        list.keptText = stored;
    }
    list.selected = std::max(index, 0);
}

// Where a baud rate that the list lacks goes: before the first larger rate.
int baudPlace(const std::vector<std::string>& rates, long rate) {
    // For 57600 the first larger rate is 115200 at index 8, so it is inserted there; a rate above
    // 230400 gives -1 and goes to the end.
    for (std::size_t i = 0; i < rates.size(); ++i)
        if (std::stol(rates[i]) > rate)
            return static_cast<int>(i);
    return -1;
}

} // namespace

std::string ChoiceList::chosen(int index) const {
    // The kept index is checked first, so that entry yields the stored text rather than the list's
    // own entry.
    if (index == keptIndex)
        return keptText;
    return index >= 0 && index < static_cast<int>(entries.size()) ? entries[index] : std::string();
}

const std::vector<std::string>& ConfigChoices::fixedPorts() {
    static const std::vector<std::string> ports{"COM1", "COM2", "COM3", "COM4"};
    return ports;
}

const std::vector<std::string>& ConfigChoices::baudRates() {
    static const std::vector<std::string> rates{"300",  "600",   "1200",  "2400",   "4800",
                                                "9600", "19200", "38400", "115200", "230400"};
    return rates;
}

ConfigChoices::ConfigChoices(const DownloadSettings& settings,
                             const std::vector<PortInfo>& foundPorts)
    : initial_(settings) {
    ports_.entries = fixedPorts();
    ports_.tips.assign(ports_.entries.size(), std::string());
    const std::size_t fixedCount = ports_.entries.size();
    for (const PortInfo& port : foundPorts) {
        // A found port is skipped when its path is empty or already listed with case ignored; the
        // device-name comparison runs only against the fixed entries.
        bool listed = port.path.empty() || findIgnoringCase(ports_.entries, port.path) >= 0;
        for (std::size_t i = 0; !listed && i < fixedCount; ++i)
            listed = sameDevice(ports_.entries[i], port.path);
        if (listed)
            continue;
        ports_.entries.push_back(port.path);
        ports_.tips.push_back(port.describe());
    }
    selectStored(ports_, settings.port, true, -1);

    bauds_.entries = baudRates();
    bauds_.tips.assign(bauds_.entries.size(), std::string());
    selectStored(bauds_, std::to_string(settings.baud), false,
                 baudPlace(bauds_.entries, settings.baud));
}

void ConfigChoices::accept(int portIndex, int baudIndex, bool massErase, bool program, bool verify,
                           bool autorun, DownloadSettings& settings) const {
    settings.port = ports_.chosen(portIndex);
    // Every entry is a rate in digits; one that would not read keeps the rate shown at opening.
    std::string unused;
    if (!parseBaud(bauds_.chosen(baudIndex), settings.baud, unused))
        settings.baud = initial_.baud;
    settings.program = program;
    settings.massErase = massErase;
    settings.verify = verify;
    settings.autorun = autorun;
}

} // namespace sorbel::presenter
