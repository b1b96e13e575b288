// MessageSink: where the engine sends a failure message for the operator.
//
//  showMessage(text): shows the message; returns when the operator has dismissed it
//
// The engine never prints and never shows a box itself. Whoever owns a SerialPort or a
// worker hands it a sink: the GUI shows a modal box, the CLI prints to stderr, a test
// records.
#pragma once

#include <string>

namespace sorbel {

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Returns only when the operator has dismissed the message (for the GUI: when the box is
    // closed); it may be called from the worker thread.
    virtual void showMessage(const std::string& text) = 0;
};

} // namespace sorbel
