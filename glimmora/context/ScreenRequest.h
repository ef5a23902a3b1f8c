#pragma once

#include "UserError.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <utility>

namespace glimmora {

// What a screen's co_await request(...) gives back: the answer, or nothing
// when the screen was destroyed while it waited. Reading the answer of a
// gone screen stops the program on the spot instead of letting the
// coroutine run on into the freed screen.
template <typename T>
class [[nodiscard]] ScreenReply {
public:
    ScreenReply() = default;
    explicit ScreenReply(T value) : value_(std::move(value)) {}

    // False: the screen is gone; the coroutine must end without touching it.
    explicit operator bool() const { return value_.has_value(); }
    T& operator*()
    {
        if (!value_)
            qFatal("glimmora: a screen read an answer after it was destroyed");
        return *value_;
    }
    T* operator->() { return &**this; }

private:
    std::optional<T> value_;
};

namespace detail {

template <typename T>
QCoro::Task<T> fromFuture(QFuture<T> future)
{
    co_return co_await std::move(future);
}

inline QCoro::Task<bool> finished(QCoro::Task<> work)
{
    co_await std::move(work);
    co_return true;
}

// Not a failure a screen shows: said out loud, then passed on while the
// screen lives (it ends the screen's coroutine).
inline void reportUnexpected(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        qWarning("glimmora: unexpected failure while a screen waited: %s", e.what());
    } catch (...) {
        qWarning("glimmora: unexpected failure while a screen waited");
    }
}

template <typename T>
QCoro::Task<ScreenReply<T>> awaitForScreen(QPointer<QObject> screen, QCoro::Task<T> work)
{
    std::optional<T> value;
    std::exception_ptr failure;
    bool expected = true;
    try {
        value.emplace(co_await std::move(work));
    } catch (const UserError&) {
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
        expected = false;
    }
    if (failure && !expected)
        reportUnexpected(failure);
    // A gone screen gets neither its answer nor its error: the coroutine
    // ends normally, so whoever awaits it (a test's waitFor) is released.
    if (!screen)
        co_return ScreenReply<T>();
    if (failure)
        std::rethrow_exception(failure);
    co_return ScreenReply<T>(std::move(*value));
}

} // namespace detail

// The one way a screen model awaits a request, a capture or a worker:
//
//     try {
//         auto answer = co_await request(this, context().client().get(...));
//         if (!answer)
//             co_return; // the screen is gone
//         use(*answer);
//     } catch (const RequestError& e) {
//         show(e); // only reached while the screen lives
//     }
//
// While the screen lives, a UserError (request, camera) the work failed
// with is thrown on to the screen; any other exception is reported with
// qWarning and thrown on too. Once the screen is gone, both are dropped and
// the reply is empty.
template <typename T>
QCoro::Task<ScreenReply<T>> request(QObject* screen, QCoro::Task<T> work)
{
    return detail::awaitForScreen<T>(QPointer<QObject>(screen), std::move(work));
}

// Work without an answer (another coroutine of the screen): the reply is
// true once it finished while the screen lives.
inline QCoro::Task<ScreenReply<bool>> request(QObject* screen, QCoro::Task<> work)
{
    return detail::awaitForScreen<bool>(QPointer<QObject>(screen), detail::finished(std::move(work)));
}

template <typename T>
QCoro::Task<ScreenReply<T>> request(QObject* screen, QFuture<T> work)
{
    return detail::awaitForScreen<T>(QPointer<QObject>(screen), detail::fromFuture<T>(std::move(work)));
}

} // namespace glimmora
