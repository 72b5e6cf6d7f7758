#pragma once

#include <cstdint>

/// The objects that thread-proxy messages may point at (sessions, callbacks, media queues),
/// each with a generation number given when it was made. A message is stamped with the
/// generations of the pointers it carries when it is posted; one whose object went away (or
/// whose address now holds another object) before it was handled is dropped, not called.
class ProxyTargets {
public:
    /// Registers an object; returns its generation (never 0).
    static uint32_t Enter(const void* object);
    static void Leave(const void* object);
    /// The object's generation, 0 when it is not registered.
    static uint32_t GenerationOf(const void* object);
    /// Whether `object` still is what a message stamped with `generation` meant; an unstamped
    /// pointer (generation 0) is taken as it is.
    static bool Current(const void* object, uint32_t generation) {
        return generation == 0 || GenerationOf(object) == generation;
    }
};

/// A member that registers its owner for the owner's lifetime.
class ProxyTarget {
public:
    explicit ProxyTarget(const void* owner) : owner(owner) { ProxyTargets::Enter(owner); }
    ~ProxyTarget() { ProxyTargets::Leave(owner); }
    ProxyTarget(const ProxyTarget&) = delete;
    ProxyTarget& operator=(const ProxyTarget&) = delete;

private:
    const void* owner;
};
