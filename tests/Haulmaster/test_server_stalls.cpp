#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ZoServerStalls.h"

namespace {

using Clock = ZoServerStalls::Clock;

// One engine's stalls in the order they end, with a period of 10 s: a stall
// counts unless one against its server was counted while its transfer was
// under way, no more than a period before.
TEST(ServerStalls, TransfersThatStallTogetherCountOnce) {
    const struct Step {
        const char* why;
        const char* server;
        int begun; // seconds
        int now;
        bool counts;
    } steps[] = {
        {"the first stall", "http://a:80", 0, 5, true},
        {"under way when it was counted", "http://a:80", 1, 6, false},
        {"begun as it was counted", "http://a:80", 5, 7, false},
        {"begun after it was counted, as its retry", "http://a:80", 6, 8, true},
        {"another server", "http://b:80", 0, 8, true},
        {"more than a period after the last counted one", "http://a:80", 2, 19, true},
        {"a server not known", "", 0, 19, true},
        {"a server not known again", "", 0, 19, true},
    };
    const Clock::time_point start = Clock::now();
    const auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
    ZoServerStalls stalls;
    for (const Step& step : steps) {
        EXPECT_EQ(
            stalls.countStall(step.server, at(step.begun), at(step.now), std::chrono::seconds(10)),
            step.counts)
            << step.why;
    }
}

} // namespace
