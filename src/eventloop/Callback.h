#pragma once

#include "eventloop/ProxyTargets.h"

/// The one notification mechanism: small objects embedded in their owners and handed out by
/// pointer. A callback never owns what it points to.
class Callback {
public:
    Callback() = default;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    virtual int Call(void* arg) = 0;
    virtual ~Callback() = default;

private:
    // Messages posted for a callback that is gone by then are dropped.
    ProxyTarget target{this};
};

/// Calls a member function `int T::fn(void*)` on a bound object.
template <class T>
class MethodCallback : public Callback {
public:
    using Function = int (T::*)(void*);
    MethodCallback(T* object, Function function) : object(object), function(function) {}
    int Call(void* arg) override { return (object->*function)(arg); }

private:
    T* object;
    Function function;
};

/// A callback that also carries an int result code; the one-argument form passes code 0.
class ResultCodeCallback : public Callback {
public:
    int Call(void* arg) override { return Call(arg, 0); }
    ~ResultCodeCallback() override = default;
    virtual int Call(void* arg, int code) = 0;
};

/// Calls a member function `int T::fn(void*, int)` on a bound object.
template <class T>
class ResultCodeMethodCallback : public ResultCodeCallback {
public:
    using Function = int (T::*)(void*, int);
    ResultCodeMethodCallback(T* object, Function function) : object(object), function(function) {}
    using ResultCodeCallback::Call;
    int Call(void* arg, int code) override { return (object->*function)(arg, code); }

private:
    T* object;
    Function function;
};

/// Calls a free function `int fn(void*, int)`.
class ResultCodePlainCallback : public ResultCodeCallback {
public:
    using Function = int (*)(void*, int);
    explicit ResultCodePlainCallback(Function function) : function(function) {}
    using ResultCodeCallback::Call;
    int Call(void* arg, int code) override { return function(arg, code); }

private:
    Function function;
};
