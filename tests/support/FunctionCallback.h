#pragma once

#include <functional>
#include <utility>

#include "eventloop/Callback.h"

/// A callback around a lambda, for tests: usable where a Callback or a ResultCodeCallback is
/// expected.
class FunctionCallback : public ResultCodeCallback {
public:
    using Function = std::function<int(void* arg, int code)>;
    explicit FunctionCallback(Function function) : function(std::move(function)) {}
    using ResultCodeCallback::Call;
    int Call(void* arg, int code) override { return function(arg, code); }

    /// A callback that runs `action` and returns `result`.
    static FunctionCallback* Make(std::function<void()> action, int result = 0) {
        return new FunctionCallback([action = std::move(action), result](void*, int) {
            action();
            return result;
        });
    }

private:
    Function function;
};
