/*
 * Maps object addresses to generation numbers drawn from one counter shared by the whole process.
 * Every access holds one mutex, so entering, leaving and looking up cannot overlap.
 */
#include "eventloop/ProxyTargets.h"

#include <mutex>
#include <unordered_map>

namespace {

// Objects are made and destroyed on both threads.
std::mutex lock;
uint32_t lastGeneration = 0;

std::unordered_map<const void*, uint32_t>& Registry() {
    static auto* registry = new std::unordered_map<const void*, uint32_t>();  // outlives static destructors
    return *registry;
}

}  // namespace

uint32_t ProxyTargets::Enter(const void* object) {
    std::lock_guard<std::mutex> guard(lock);
    // Skips 0 on wrap-around, since 0 means unregistered: after 4294967295 comes 1.
    if (++lastGeneration == 0) lastGeneration = 1;
    Registry()[object] = lastGeneration;
    return lastGeneration;
}

void ProxyTargets::Leave(const void* object) {
    std::lock_guard<std::mutex> guard(lock);
    Registry().erase(object);
}

uint32_t ProxyTargets::GenerationOf(const void* object) {
    if (object == nullptr) return 0;
    std::lock_guard<std::mutex> guard(lock);
    const auto found = Registry().find(object);
    return found == Registry().end() ? 0 : found->second;
}
