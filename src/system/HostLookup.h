// HostLookup: a host name's network addresses, looked up on a thread of its own so that the
// caller waits no longer than it chooses. The system's resolver has its own waits (a name
// server that does not answer holds a lookup for the resolver's time-out times its attempts,
// half a minute and more) and no way to end a lookup early; a caller that must never block
// past a deadline (a store reconnecting while its line is stopped) waits here instead.
//
//  HostLookup(name): starts the lookup on a thread of its own
//  wait(deadline, stopped): blocks until the lookup ended, the deadline passed or stopped()
//  name(), addresses(), error(): the name, the addresses found, the resolver's reason
//  isNumericAddress(text): text is already an IPv4 or IPv6 address
//  lookUpHost(name, addresses, error): the lookup itself, blocking
//
// The thread is the lookup's own: it ends when the resolver returns, even after the
// HostLookup is gone (it keeps what it writes alive), and holds nothing of the caller's.
// Each object is used from one thread; not copyable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorbel {

// Whether text is already an IPv4 or IPv6 address (no lookup).
bool isNumericAddress(const std::string& text);
// The lookup itself, blocking for as long as the resolver takes; the one call that differs per
// platform (getaddrinfo on both, the Windows socket library started first there).
bool lookUpHost(const std::string& name, std::vector<std::string>& addresses, std::string& error);

class HostLookup {
public:
    enum class Outcome { found, failed, late, stopped };

    // Starts the lookup at once (AF_UNSPEC, stream sockets) and returns.
    explicit HostLookup(std::string name);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Blocks until the lookup ended, the deadline passed, or stopped() returns true (asked
    // every few milliseconds, on the caller's thread). Returns found (addresses() holds at
    // least one), failed (error() holds the resolver's reason), late or stopped. May be called
    // again after late or stopped.
    Outcome wait(std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& stopped = {});
    const std::string& name() const { return name_; }
    // The numeric addresses in the resolver's order ("192.0.2.7", "2001:db8::1"), each once.
    const std::vector<std::string>& addresses() const { return addresses_; }
    // The resolver's reason, in its words.
    const std::string& error() const { return error_; }

private:
    struct Shared;
    std::string name_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::string> addresses_;
    std::string error_;
};

} // namespace sorbel
