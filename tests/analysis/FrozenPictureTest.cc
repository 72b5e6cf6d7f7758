#include "analysis/FrozenPicture.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

timespec At(double seconds) {
    const auto whole = static_cast<time_t>(seconds);
    return timespec{whole + 1000, static_cast<long>((seconds - double(whole)) * 1e9 + 0.5)};
}

struct Picture {
    double at;
    uint64_t hash;
};

struct Case {
    const char* name;
    std::vector<Picture> pictures;
    // Expected: each event as (frozen, at, since).
    std::vector<std::tuple<bool, double, double>> events;
    double frozenSeconds;
};

std::vector<Picture> Run(double from, double to, double step, uint64_t firstHash, bool changing) {
    std::vector<Picture> pictures;
    uint64_t hash = firstHash;
    for (double t = from; t < to - 1e-9; t += step) pictures.push_back({t, changing ? hash++ : hash});
    return pictures;
}

std::vector<Picture> Concat(std::initializer_list<std::vector<Picture>> parts) {
    std::vector<Picture> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class FrozenPictureTest : public testing::TestWithParam<Case> {};

TEST_P(FrozenPictureTest, EventsAndTotals) {
    const Case& c = GetParam();
    FrozenPicture frozen(10);
    std::vector<std::tuple<bool, double, double>> events;
    for (const Picture& picture : c.pictures) {
        if (auto event = frozen.Add(picture.hash, At(picture.at))) {
            events.emplace_back(event->frozen, double(event->at.tv_sec - 1000) + event->at.tv_nsec / 1e9,
                                double(event->since.tv_sec - 1000) + event->since.tv_nsec / 1e9);
            EXPECT_NEAR(event->durationSeconds, std::get<1>(events.back()) - std::get<2>(events.back()), 1e-6);
        }
    }
    ASSERT_EQ(events.size(), c.events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(std::get<0>(events[i]), std::get<0>(c.events[i])) << i;
        EXPECT_NEAR(std::get<1>(events[i]), std::get<1>(c.events[i]), 1e-6) << i;
        EXPECT_NEAR(std::get<2>(events[i]), std::get<2>(c.events[i]), 1e-6) << i;
    }
    EXPECT_NEAR(frozen.FrozenSeconds(), c.frozenSeconds, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrozenPictureTest,
    testing::Values(
        // Key frames once a second, every one different: never frozen.
        Case{"Moving", Run(0, 60, 1, 1, true), {}, 0},
        // The same key frame from 5 s to 30 s: found at 15 s, over at 30 s (the first new one).
        Case{"FrozenThenMoving",
             Concat({Run(0, 5, 1, 1, true), Run(5, 30, 1, 100, false), Run(30, 40, 1, 200, true)}),
             {{true, 15, 5}, {false, 30, 5}},
             25},
        // Unchanged for just under the time: nothing; for exactly the time: frozen.
        Case{"JustUnder", Concat({Run(0, 10, 1, 7, false), Run(10, 12, 1, 50, true)}), {}, 0},
        Case{"Exactly",
             Concat({Run(0, 11, 1, 7, false), Run(11, 12, 1, 50, true)}),
             {{true, 10, 0}, {false, 11, 0}},
             11},
        // Still frozen at the end: counted up to the last picture.
        Case{"FrozenAtTheEnd", Concat({Run(0, 2, 1, 1, true), Run(2, 20.5, 0.5, 9, false)}), {{true, 12, 2}}, 18},
        // Two periods, and a hash seen before the first does not join them.
        Case{"TwoPeriods",
             Concat({Run(0, 12, 1, 5, false), Run(12, 13, 1, 99, true), Run(13, 26, 1, 5, false),
                     Run(26, 27, 1, 300, true)}),
             {{true, 10, 0}, {false, 12, 0}, {true, 23, 13}, {false, 26, 13}},
             25}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrozenPictureTest, LongestAndPeriods) {
    FrozenPicture frozen(2);
    for (int t = 0; t <= 5; ++t) frozen.Add(1, At(t));  // frozen 0..6
    frozen.Add(2, At(6));
    for (int t = 7; t <= 9; ++t) frozen.Add(3, At(t));  // frozen again from 7, found at 9
    EXPECT_EQ(frozen.Periods(), 2u);
    EXPECT_TRUE(frozen.Frozen());
    EXPECT_NEAR(frozen.LongestSeconds(), 6, 1e-6);
    EXPECT_NEAR(frozen.FrozenSeconds(), 8, 1e-6);
}

}  // namespace
