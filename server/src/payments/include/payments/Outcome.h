#pragma once
// A value, or a German message that the server can show as it is (start-up
// error, admin import page). Payment code never throws for bad input: a bank
// file or a provider answer is data, and data is allowed to be wrong.
#include <optional>
#include <string>
#include <utility>

namespace zelvo::payments {

template <class T>
class Outcome {
public:
    static Outcome success(T value)
    {
        Outcome o;
        o.value_ = std::move(value);
        return o;
    }
    static Outcome failure(std::string message)
    {
        Outcome o;
        o.error_ = std::move(message);
        return o;
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Throws std::bad_optional_access on a failure: reading a value that is not
    // there is a programming error, not a payment outcome.
    const T& value() const& { return value_.value(); }
    T& value() & { return value_.value(); }
    T&& value() && { return std::move(value_).value(); }
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

} // namespace zelvo::payments
