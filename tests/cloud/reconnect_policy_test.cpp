// When the session tries its broker again, and when it gives the session up to another
// connection that holds the same client id.
#include "cloud/reconnect_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Verdict = ReconnectPolicy::Verdict;

// Waits after a loss and the failed attempts that follow: 1 s doubling to 128 s, then one a
// second for as long as it takes.
TEST(ReconnectPolicyTest, WaitsDoubleToTheLongestThenComeEverySecond) {
    ReconnectPolicy policy;
    policy.Connected(0);
    ASSERT_EQ(policy.Lost(600000, false), Verdict::kRetry);
    std::vector<uint32_t> waits{policy.WaitMs()};
    for (int attempt = 0; attempt < 10; ++attempt) {
        policy.AttemptFailed();
        waits.push_back(policy.WaitMs());
    }
    EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000,
                                            1000, 1000, 1000}));
}

// A session that lasts resets the wait, and so does a reset; one the broker ends itself within
// seconds of accepting it (refused subscriptions and a close, a close) keeps it growing.
TEST(ReconnectPolicyTest, OnlyASessionThatLastedResetsTheWait) {
    ReconnectPolicy policy;
    policy.Connected(0);
    policy.Lost(600000, false);
    policy.AttemptFailed();
    policy.AttemptFailed();
    EXPECT_EQ(policy.WaitMs(), 4000u);
    policy.Connected(610000);
    policy.SubscriptionTrouble();
    EXPECT_EQ(policy.Lost(612000, true), Verdict::kRetry) << "a close after a refusal";
    EXPECT_EQ(policy.WaitMs(), 8000u) << "no storm: the wait grew";
    policy.Connected(620000);
    EXPECT_EQ(policy.Lost(620000 + ReconnectPolicy::kSettledMs, true), Verdict::kRetry);
    EXPECT_EQ(policy.WaitMs(), 1000u) << "it lasted: a fresh start";
    // A reset soon after the CONNACK is the link's doing, not the broker's answer: afresh too.
    policy.AttemptFailed();
    policy.Connected(700000);
    EXPECT_EQ(policy.Lost(701000, false), Verdict::kRetry);
    EXPECT_EQ(policy.WaitMs(), 1000u);
}

// Two sessions in a row that the broker closed in order soon after accepting them: taken over;
// so is a short session reset and then one closed in order (a broker resets the connection it
// hands over when a packet of it is still unread). Resets alone, a close after a refused or
// unanswered subscription, or a long session in between are no take-over.
TEST(ReconnectPolicyTest, TwoShortOrderlyClosesInARowAreATakeOver) {
    struct Loss {
        uint64_t lived_ms;
        bool closed_by_peer;
        bool subscription_trouble;
    };
    struct Case {
        const char* name;
        std::vector<Loss> losses;
        Verdict last;
    } cases[] = {
        {"two short closes", {{1000, true, false}, {500, true, false}}, Verdict::kTakenOver},
        {"the first a long session", {{60000, true, false}, {500, true, false}}, Verdict::kRetry},
        {"a short reset, then a short close", {{100, false, false}, {2000, true, false}},
         Verdict::kTakenOver},
        {"short resets only", {{1000, false, false}, {800, false, false}, {500, false, false}},
         Verdict::kRetry},
        {"a long session between",
         {{1000, true, false}, {60000, false, false}, {500, true, false}},
         Verdict::kRetry},
        {"after refused subscriptions", {{1000, true, true}, {500, true, true}}, Verdict::kRetry},
        {"one refusal then two closes",
         {{1000, true, true}, {900, true, false}, {700, true, false}},
         Verdict::kTakenOver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReconnectPolicy policy;
        uint64_t now = 0;
        Verdict verdict = Verdict::kRetry;
        for (const Loss& loss : c.losses) {
            policy.Connected(now);
            if (loss.subscription_trouble) {
                policy.SubscriptionTrouble();
            }
            now += loss.lived_ms;
            verdict = policy.Lost(now, loss.closed_by_peer);
            now += policy.WaitMs();
        }
        EXPECT_EQ(verdict, c.last);
    }
}

}  // namespace
