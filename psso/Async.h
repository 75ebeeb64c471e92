#pragma once
// The outcome of an asynchronous step: a value or the exception it threw.
// get() hands the value over or rethrows, so a continuation handles failures
// with the same try/catch as synchronous code.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace torvane::psso {

template <typename T>
class Async {
public:
    Async(T value) : value_(std::move(value)) {}
    Async(std::exception_ptr error) : error_(std::move(error)) {}
    static Async failure() { return Async(std::current_exception()); }

    T get() && {
        if (error_) std::rethrow_exception(error_);
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

// A cooperative cancellation flag: a task notices it when its current network
// call returns, and throws CancellationError there.
struct Task {
    bool cancelled = false;
    void cancel() { cancelled = true; }
};

}  // namespace torvane::psso
