#pragma once

#include <cstdint>
#include <string_view>

/// The number Prometheus's `hashmod` relabelling takes the modulus of: the MD5 digest of `text`
/// with its last 8 bytes read big-endian (Go shifts the first 8 out of a uint64). So a target
/// belongs to shard K of N exactly when Prometheus would put it there: HashmodSum64 % N == K - 1.
uint64_t HashmodSum64(std::string_view text);
