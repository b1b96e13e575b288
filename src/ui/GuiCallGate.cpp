/*
 * Lets any thread run a function on the context object's thread: call() blocks until it has run,
 * post() does not wait, and close() releases every waiter and turns any still-queued function into
 * a no-op. The closed flag, the mutex and the condition variable sit in a shared block that each
 * queued lambda also holds, so a lambda that reaches the GUI thread after the gate is gone still
 * finds them.
 */
#include "ui/GuiCallGate.h"

#include <QMetaObject>
#include <QThread>

namespace sorbel::ui {

GuiCallGate::GuiCallGate(QObject* context)
    : context_(context), shared_(std::make_shared<Shared>()) {}

bool GuiCallGate::call(std::function<void()> fn) {
    if (closed())
        return false;
    if (QThread::currentThread() == context_->thread()) {
        fn();
        return true;
    }

    // The flag lives as long as the posted call or the caller needs it, whichever is longer.
    auto ran = std::make_shared<bool>(false);
    auto finished = std::make_shared<bool>(false);
    auto shared = shared_;
    QMetaObject::invokeMethod(
        context_,
        [shared, ran, finished, fn = std::move(fn)] {
            bool skip;
            {
                std::lock_guard lock(shared->mutex);
                skip = shared->closed;
            }
            // closed is read under the lock but fn runs outside it, so fn can make further calls
            // or open a modal box without blocking on the mutex.
            if (!skip)
                fn();
            {
                std::lock_guard lock(shared->mutex);
                *ran = !skip;
                *finished = true;
            }
            shared->done.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(shared->mutex);
    // close() also wakes this wait, so a caller whose fn is still queued returns false at once.
    shared->done.wait(lock, [&] { return *finished || shared->closed; });
    return *ran;
}

void GuiCallGate::post(std::function<void()> fn) {
    if (closed())
        return;
    if (QThread::currentThread() == context_->thread()) {
        fn();
        return;
    }
    auto shared = shared_;
    QMetaObject::invokeMethod(
        context_,
        [shared, fn = std::move(fn)] {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->closed)
                    return;
            }
            fn();
        },
        Qt::QueuedConnection);
}

void GuiCallGate::close() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->done.notify_all();
}

bool GuiCallGate::closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

} // namespace sorbel::ui
