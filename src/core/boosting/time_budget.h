// Wall-clock budget of a fit on the monotonic clock.
#pragma once

#include <chrono>

namespace vantrel {

// A limit of 0 or less (or not a number) never expires.
class TimeBudget {
public:
    explicit TimeBudget(double limit) : limit_(limit), start_(std::chrono::steady_clock::now()) {}
    bool expired() const;

private:
    double limit_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vantrel
