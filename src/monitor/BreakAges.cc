#include "monitor/BreakAges.h"

#include <cmath>

namespace {

bool Near(double age, double center) { return std::fabs(age - center) <= BreakAges::kTolerance * center; }

bool CountsForRepeat(double age) { return std::isfinite(age) && age >= BreakAges::kMinRepeatAgeSeconds; }

// Each repeat needs kRepeatCount kept ages, so the kept ages hold no more repeats than this.
constexpr size_t kMaxTold = BreakAges::kMaxKept / BreakAges::kRepeatCount;

}  // namespace

void BreakAges::Add(double ageSeconds) {
    if (ages.size() == kMaxKept) ages.erase(ages.begin());
    ages.push_back(ageSeconds);
    ++count;
    repeat.reset();
    if (!CountsForRepeat(ageSeconds)) return;
    std::optional<double> mean = RepeatOfLatest();
    if (!mean || Told(*mean)) return;
    if (told.size() == kMaxTold) told.erase(told.begin());
    told.push_back(*mean);
    repeat = mean;
}

std::optional<double> BreakAges::NewRepeat() {
    std::optional<double> result = repeat;
    repeat.reset();
    return result;
}

std::optional<double> BreakAges::RepeatOfLatest() const {
    // Every kept age is tried as the center, so that the order the breaks came in does not
    // matter: 57, 60, 63 is a cluster around 60 whichever comes last.
    const double latest = ages.back();
    size_t bestCount = 0;
    double bestSum = 0;
    for (double center : ages) {
        if (!CountsForRepeat(center) || !Near(latest, center)) continue;
        size_t members = 0;
        double sum = 0;
        for (double age : ages) {
            if (CountsForRepeat(age) && Near(age, center)) {
                ++members;
                sum += age;
            }
        }
        if (members > bestCount) {
            bestCount = members;
            bestSum = sum;
        }
    }
    if (bestCount < kRepeatCount) return std::nullopt;
    return bestSum / double(bestCount);
}

bool BreakAges::Told(double age) const {
    for (double earlier : told) {
        if (Near(age, earlier)) return true;
    }
    return false;
}
