// ConfigChoices: what the configuration dialog offers and what its OK stores, without a
// toolkit, for every view of that dialog.
//
//  ConfigChoices(settings, foundPorts): the dialog's lists, built on the record
//  fixedPorts(), baudRates(): the fixed entries
//  ports(), bauds(): the lists, with the entry selected at first
//  ChoiceList::chosen(index): what OK stores for an entry
//  massEraseAfterProgramClick(program): Mass Erase after a click on Program
//  accept(...): OK: writes the choices into the record
//
// No shared state; any thread.
#pragma once

#include "serial/PortDiscovery.h"
#include "settings/DownloadSettings.h"

#include <string>
#include <vector>

namespace sorbel::presenter {

struct ChoiceList {
    std::vector<std::string> entries;
    std::vector<std::string> tips; // one per entry; empty for none
    int selected = 0;
    // The entry that stands for a stored text other than its own (-1: none), and that text.
    int keptIndex = -1;
    std::string keptText;

    // What OK stores for entry `index`.
    std::string chosen(int index) const;
};

class ConfigChoices {
public:
    static const std::vector<std::string>& fixedPorts();
    static const std::vector<std::string>& baudRates();
    // A click on Program sets Mass Erase to Program's new state; Mass Erase alone changes
    // nothing else.
    static bool massEraseAfterProgramClick(bool program) { return program; }

    // Built on a DownloadSettings record and the ports found on the machine. Ports: "COM1" to
    // "COM4", then each found port by its path (its description as the tip), so that OK stores
    // the path; a found port naming the same device as COM1 to COM4 (/dev/ttyS0 to /dev/ttyS3
    // on Linux) is not listed again. Baud: the ten fixed rates.
    // The entry selected at first: the one equal to the stored text with letter case ignored (OK
    // then stores the entry's text, "com3" becomes "COM3"); else, for ports, the one naming the
    // same device ("/dev/ttyS2" selects COM3); else, for a stored text that is not empty (a
    // /dev/serial/by-id path, a pseudo-terminal, an unplugged adapter, 921600 baud), an entry of
    // its own: the port's last, a baud rate before the first larger rate. In the last two cases
    // OK stores the stored text unchanged as long as that entry stays selected, so a kept port
    // or baud is never rewritten. An empty text selects the first. A check box starts checked as
    // its option is on.
    ConfigChoices(const DownloadSettings& settings, const std::vector<PortInfo>& foundPorts);

    const ChoiceList& ports() const { return ports_; }
    const ChoiceList& bauds() const { return bauds_; }
    const DownloadSettings& initial() const { return initial_; }

    // Writes port, baud (a number; an entry that would not read keeps the rate shown at opening)
    // and the four switches into the record.
    void accept(int portIndex, int baudIndex, bool massErase, bool program, bool verify,
                bool autorun, DownloadSettings& settings) const;

private:
    DownloadSettings initial_;
    ChoiceList ports_;
    ChoiceList bauds_;
};

} // namespace sorbel::presenter
