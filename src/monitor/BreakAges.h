#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

/// The age each session had when it broke. Breaks that keep coming at one age (a camera or a
/// firewall that ends sessions after 60 s, 120 s, an hour) point at a time-out rather than at
/// the network; NewRepeat tells when such a repeat first shows.
class BreakAges {
public:
    /// The ages kept, the latest last.
    static constexpr size_t kMaxKept = 64;
    /// Breaks within this fraction of one age count as the same age.
    static constexpr double kTolerance = 0.05;
    /// Breaks at one age that make a repeat.
    static constexpr size_t kRepeatCount = 3;
    /// Younger sessions are left out of repeats: a camera that refuses at once has no time-out.
    static constexpr double kMinRepeatAgeSeconds = 1.0;

    void Add(double ageSeconds);
    /// After an Add: the age (the mean of the cluster) when that break made kRepeatCount or more
    /// breaks within kTolerance of one age, and that cluster was not told before. Nothing
    /// otherwise, and nothing when asked again before the next Add.
    std::optional<double> NewRepeat();

    /// The latest kMaxKept ages, oldest first.
    const std::vector<double>& Ages() const { return ages; }
    /// Every age added.
    uint64_t Count() const { return count; }

private:
    /// The mean of the largest cluster the latest age belongs to, when it holds a repeat.
    std::optional<double> RepeatOfLatest() const;
    bool Told(double age) const;

    std::vector<double> ages;
    uint64_t count = 0;
    /// The repeats told, as their ages; as many as the kept ages could hold.
    std::vector<double> told;
    std::optional<double> repeat;
};
