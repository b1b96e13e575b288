/*
 * Runs functions from other threads on the window's thread by posting callMessage, which carries a
 * heap-held shared pointer to a Pending record. The window procedure passes it to run(), which
 * executes it and wakes the waiters. Each Pending keeps the shared block alive, and close()
 * releases every waiter and turns later deliveries into no-ops.
 */
#include "win32/Win32CallGate.h"

namespace sorbel::win32 {

void Win32CallGate::attach(HWND window) {
    window_ = window;
    thread_ = GetCurrentThreadId();
}

std::shared_ptr<Win32CallGate::Pending> Win32CallGate::send(std::function<void()> fn) {
    auto pending = std::make_shared<Pending>();
    pending->fn = std::move(fn);
    pending->shared = shared_;
    // The window's procedure takes over this holder (run); a message that never arrives
    // (the window is gone) leaves it to the end of the process.
    auto* holder = new std::shared_ptr<Pending>(pending);
    // When posting fails nothing will ever reach run(), so the holder is freed here and call()
    // reports false.
    if (!PostMessageW(window_, callMessage, 0, reinterpret_cast<LPARAM>(holder))) {
        delete holder;
        return nullptr;
    }
    return pending;
}

bool Win32CallGate::call(std::function<void()> fn) {
    if (onWindowThread()) {
        if (shared_->closed)
            return false;
        fn();
        return true;
    }
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed)
            return false;
    }
    const std::shared_ptr<Pending> pending = send(std::move(fn));
    if (!pending)
        return false;
    std::unique_lock lock(shared_->mutex);
    // ran is set under this mutex in run(); close() also wakes this wait, which then returns
    // false.
    shared_->done.wait(lock, [&] { return pending->ran || shared_->closed; });
    return pending->ran;
}

void Win32CallGate::post(std::function<void()> fn) {
    if (onWindowThread()) {
        if (!shared_->closed)
            fn();
        return;
    }
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed)
            return;
    }
    (void)send(std::move(fn));
}

void Win32CallGate::close() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->done.notify_all();
}

void Win32CallGate::run(LPARAM message) {
    const std::unique_ptr<std::shared_ptr<Pending>> holder(
        reinterpret_cast<std::shared_ptr<Pending>*>(message));
    Pending& pending = **holder;
    {
        std::lock_guard lock(pending.shared->mutex);
        // A skipped call still frees its holder, through the unique_ptr, on return.
        if (pending.shared->closed)
            return;
    }
    pending.fn();
    std::lock_guard lock(pending.shared->mutex);
    pending.ran = true;
    pending.shared->done.notify_all();
}

} // namespace sorbel::win32
