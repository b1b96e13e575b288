/*
 * Runs the blocking lookUpHost on a detached thread and lets the caller wait for it with a
 * deadline and a stop test. The thread and the object share one Shared block through a shared_ptr,
 * so the block lives as long as either one holds it. The thread writes its result there once,
 * under the mutex, and signals done. When wait() sees ended set, it copies that result into the
 * object's own fields.
 */
#include "system/HostLookup.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sorbel {

namespace {

// How often a waiting caller asks whether it was stopped.
constexpr auto stopPollStep = std::chrono::milliseconds(20);

} // namespace

// Written once by the lookup thread and read by wait(); every field is guarded by mutex, and
// found, addresses and error mean something only after ended is true.
struct HostLookup::Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    bool found = false;
    std::vector<std::string> addresses;
    std::string error;
};

HostLookup::HostLookup(std::string name)
    : name_(std::move(name)), shared_(std::make_shared<Shared>()) {
    // The lambda captures copies of the pointer and the name, not this, so the thread never
    // touches the HostLookup itself once the constructor returns.
    std::thread([shared = shared_, name = name_] {
        std::vector<std::string> addresses;
        std::string error;
        const bool found = lookUpHost(name, addresses, error);
        std::lock_guard lock(shared->mutex);
        shared->found = found && !addresses.empty();
        shared->addresses = std::move(addresses);
        // A resolver success that yields no numeric address is reported as a failure with its own
        // reason, so found is never true with an empty list.
        shared->error = found && shared->addresses.empty() ? "no address" : std::move(error);
        shared->ended = true;
        shared->done.notify_all();
    }).detach();
}

HostLookup::~HostLookup() = default;

HostLookup::Outcome HostLookup::wait(std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& stopped) {
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        // Checked before the stop test and the deadline, so a result already in wins over a stop
        // or a lateness seen in the same pass.
        if (shared_->ended) {
            addresses_ = shared_->addresses;
            error_ = shared_->error;
            return shared_->found ? Outcome::found : Outcome::failed;
        }
        if (stopped && stopped())
            return Outcome::stopped;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Outcome::late;
        // With a stop test the sleep is cut into steps of at most stopPollStep, so stopped() is
        // asked again; a deadline one second away wakes about every 20 ms. Without one it sleeps
        // to the deadline, woken early only by done.
        const auto until = stopped ? std::min(deadline, now + stopPollStep) : deadline;
        shared_->done.wait_until(lock, until);
    }
}

} // namespace sorbel
