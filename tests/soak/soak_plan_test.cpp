// The fault soak's schedule: the faults of the log writer's signals leave
// the rest of a seed's schedule as it was, and come as the driver needs them.
#include "soak_plan.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace soak {
namespace {

bool same_step(const Step &a, const Step &b)
{
    if (a.kind != b.kind || a.burst != b.burst || a.seconds != b.seconds ||
        a.keep_kib != b.keep_kib || a.jump_s != b.jump_s || a.pauses.size() != b.pauses.size())
        return false;
    for (size_t i = 0; i < a.pauses.size(); i++)
        if (a.pauses[i].at_s != b.pauses[i].at_s || a.pauses[i].ms != b.pauses[i].ms)
            return false;
    return true;
}

TEST(SoakPlan, NewFaultsLeaveTheRestOfTheScheduleAsItWas)
{
    int kinds[3] = {0, 0, 0}, quits = 0, silences = 0, kills = 0;
    for (uint64_t seed : {1ull, 100ull, 7ull}) {
        for (int run = 0; run < 400; run++) {
            RunPlan old = plan_run(seed, run, false);
            RunPlan now = plan_run(seed, run, true);
            SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(run));

            // Without the new faults there are none.
            EXPECT_NE(old.stop.signal, SIGQUIT);
            EXPECT_FALSE(old.killed);
            for (const auto &s : old.steps) {
                EXPECT_NE(s.kind, StepKind::kSilence);
                EXPECT_TRUE(s.pokes.empty());
            }

            // With them, the old steps are there in order, but for those after a kill.
            std::vector<const Step *> kept;
            for (const auto &s : now.steps) {
                if (s.kind != StepKind::kSilence)
                    kept.push_back(&s);
                for (const auto &p : s.pokes) {
                    kinds[(int)p.kind]++;
                    EXPECT_GE(p.at_s, 0);
                    EXPECT_LE(p.at_s, s.seconds);
                    if (p.kind == PokeKind::kUnlink) {
                        EXPECT_FALSE(s.burst) << "a log deleted during a burst";
                    }
                }
                for (size_t i = 1; i < s.pokes.size(); i++)
                    EXPECT_LE(s.pokes[i - 1].at_s, s.pokes[i].at_s);
            }
            ASSERT_LE(kept.size(), old.steps.size());
            if (!now.killed) {
                ASSERT_EQ(kept.size(), old.steps.size());
            }
            for (size_t i = 0; i < kept.size(); i++)
                EXPECT_TRUE(same_step(*kept[i], old.steps[i])) << "step " << i;
            for (size_t i = 0; i < now.steps.size(); i++)
                if (now.steps[i].kind == StepKind::kSilence) {
                    silences++;
                    // A silence cuts the paced stretch before it; a kill is the last step.
                    ASSERT_GT(i, 0u);
                    EXPECT_EQ(now.steps[i - 1].kind, StepKind::kTraffic);
                    EXPECT_FALSE(now.steps[i - 1].burst);
                    EXPECT_EQ(now.steps[i].kill, now.killed && i + 1 == now.steps.size());
                }
            kills += now.killed;

            if (now.stop.signal == SIGQUIT)
                quits++;
            else
                EXPECT_EQ(now.stop.signal, old.stop.signal);
            EXPECT_EQ(now.stop.where, old.stop.where);
            EXPECT_EQ(now.stop.delay_s, old.stop.delay_s);
            EXPECT_EQ(now.stalls.ms, old.stalls.ms);
            EXPECT_EQ(now.stalls.every_mib, old.stalls.every_mib);
        }
    }
    // Every new fault is drawn.
    EXPECT_GT(kinds[(int)PokeKind::kRenew], 0);
    EXPECT_GT(kinds[(int)PokeKind::kStatus], 0);
    EXPECT_GT(kinds[(int)PokeKind::kUnlink], 0);
    EXPECT_GT(quits, 0);
    EXPECT_GT(silences, kills);
    EXPECT_GT(kills, 0);
}

} // namespace
} // namespace soak
