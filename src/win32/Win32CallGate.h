// Win32CallGate: carries a call from the worker's thread onto the window's thread and waits
// until it ran there, as the worker interface asks of a host; it can be closed, so that a
// window that waits for the worker to end never waits for a worker that waits for it.
//
//  attach(window): the window whose thread runs the calls
//  call(fn): runs fn on the window's thread and waits until it ran; false once closed
//  post(fn): like call() without the wait
//  close(): every waiting caller returns; nothing runs from then on
//  run(message): the window procedure's hand-over of a callMessage
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace sorbel::win32 {

class Win32CallGate {
public:
    static constexpr UINT callMessage = WM_APP + 1;

    // On the window's thread, before any call; the window procedure hands every callMessage to
    // run().
    void attach(HWND window);
    // On the window's thread, runs fn at once. On any other thread, posts fn to the window and
    // blocks until fn has run there, or until close(). True when fn ran. fn may open a modal box
    // (its loop serves further calls): the wait lasts until fn returns.
    bool call(std::function<void()> fn);
    // Like call() without the wait. Posted calls and calls run in the order made.
    void post(std::function<void()> fn);
    // Any thread, idempotent. Every waiting caller returns at once; from then on call() runs
    // nothing and returns false, and a call the window reaches later is skipped.
    void close();
    static void run(LPARAM message);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool closed = false;
    };
    struct Pending {
        std::function<void()> fn;
        std::shared_ptr<Shared> shared;
        bool ran = false;
    };

    bool onWindowThread() const { return GetCurrentThreadId() == thread_; }
    std::shared_ptr<Pending> send(std::function<void()> fn);

    HWND window_ = nullptr;
    DWORD thread_ = 0;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace sorbel::win32
