#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace glimmora::testing {

// The end of a task run to completion from a test: its value or what it threw.
template <typename T>
struct Outcome {
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;

    // Rethrows what the task threw; lets a test catch the exact type. A task
    // still running at the limit fails the test instead of reading nothing.
    T get() const
    {
        if (!finished)
            throw std::runtime_error("the task did not finish in time");
        if (error)
            std::rethrow_exception(error);
        return *value;
    }
};

namespace detail {

template <typename T>
struct AwaitState {
    Outcome<T> outcome;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<> collect(std::shared_ptr<AwaitState<T>> state, QCoro::Task<T> task)
{
    try {
        state->outcome.value = co_await std::move(task);
    } catch (...) {
        state->outcome.error = std::current_exception();
    }
    state->outcome.finished = true;
    if (state->loop)
        state->loop->quit();
}

} // namespace detail

// Runs the event loop until the task ends or limitMs of real time passed
// (a safety net against a hung test, not a measured time).
template <typename T>
Outcome<T> await(QCoro::Task<T> task, int limitMs = 10000)
{
    auto state = std::make_shared<detail::AwaitState<T>>();
    auto running = detail::collect(state, std::move(task));
    if (!state->outcome.finished) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    return state->outcome;
}

struct Done {};

inline QCoro::Task<Done> asDone(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return Done{};
}

// For tasks without a value.
inline bool awaitVoid(QCoro::Task<> task, int limitMs = 10000)
{
    return await(asDone(std::move(task)), limitMs).finished;
}

} // namespace glimmora::testing
