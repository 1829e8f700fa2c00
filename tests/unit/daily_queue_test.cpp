// The queue of one daily row's writes: which writes a round takes, what a committed try stores (only
// what it tried, up to the figures it wrote), how an open COMMIT holds back what is older until it is
// settled, what a row that cannot be written fails with, and rows whose parts hold any character.
#include "http_server_units/report/daily_queue.h"

#include <gtest/gtest.h>

namespace brisvane::http_server_units::report {
namespace {

using State = DailyQueue::State;
const RowKey ROW{"report_statistics", "D", "s.air", "2030-01-01"};

std::vector<std::uint64_t> arrivals(const DailyQueue::Round& round) {
  std::vector<std::uint64_t> out;
  for (const auto& w : round.writes) out.push_back(w->arrival);
  return out;
}

TEST(DailyQueue, ACommittedTryStoresWhatItTriedUpToTheFiguresItWrote) {
  DailyQueue q;
  auto w1 = q.join(ROW, 1, nullptr, true);
  auto w3 = q.join(ROW, 3, nullptr, true);
  auto w2 = q.join(ROW, 2, nullptr, false);  // reaches the row after a later one
  auto round = q.round(ROW, *w1);
  ASSERT_TRUE(round);
  EXPECT_EQ(arrivals(*round), (std::vector<std::uint64_t>{1, 2, 3}));
  auto w4 = q.join(ROW, 4, nullptr, true);        // while the try runs
  auto late = q.join(ROW, 2, nullptr, false);  // an older one whose own figures could be refused
  q.committed(ROW, w3.get(), round->writes);
  for (const auto& w : {w1, w2, w3}) EXPECT_EQ(q.outcome(*w).state, State::stored);
  EXPECT_EQ(q.outcome(*w4).state, State::waiting);
  EXPECT_EQ(q.outcome(*late).state, State::waiting) << "not tried: it needs its own check";
  EXPECT_FALSE(q.round(ROW, *w1));
  EXPECT_FALSE(q.join(ROW, 3, nullptr, true)) << "replaceable and older than the figures committed";
  EXPECT_TRUE(q.join(ROW, 3, nullptr, false)) << "its own figures could be refused: it needs a try";
}

TEST(DailyQueue, AnOpenCommitHoldsBackOlderWritesUntilACheckSettlesIt) {
  struct Case {
    const char* what;
    bool in_row;
    bool replaced;  // an older replaceable write joins without a try afterwards
  };
  const Case cases[] = {{"the COMMIT took effect", true, true}, {"it did not", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DailyQueue q;
    auto w1 = q.join(ROW, 1, nullptr, true);
    q.committed(ROW, w1.get(), {w1});
    q.opened(ROW, {5, nullptr, "Failed to update statistics: "});
    auto older = q.join(ROW, 4, nullptr, true);
    ASSERT_TRUE(older) << "behind an open COMMIT nothing older is taken as replaced";
    auto round = q.round(ROW, *older);
    ASSERT_TRUE(round && round->open);
    EXPECT_EQ(round->open->arrival, 5u);
    q.settled(ROW, *round->open, c.in_row);
    EXPECT_FALSE(q.open_of(ROW));
    EXPECT_EQ(!q.join(ROW, 3, nullptr, true), c.replaced);
  }
}

TEST(DailyQueue, ARowThatCannotBeWrittenFailsEveryWriteWaitingAndNamesAnOpenCommitForTheOlderOnes) {
  DailyQueue q;
  q.opened(ROW, {5, nullptr, "Failed to update statistics: "});
  auto older = q.join(ROW, 4, nullptr, true);
  auto newer = q.join(ROW, 6, nullptr, true);
  auto alone = q.join(ROW, 7, nullptr, false);
  q.failed_alone(ROW, *alone, "refused");
  q.gave_up(ROW, "pool timed out", true, "outcome unknown (serial=5)");
  EXPECT_EQ(q.outcome(*older).state, State::failed);
  EXPECT_EQ(q.outcome(*older).failure, "outcome unknown (serial=5)");
  EXPECT_FALSE(q.outcome(*older).acquire_failed);
  EXPECT_EQ(q.outcome(*newer).failure, "pool timed out");
  EXPECT_TRUE(q.outcome(*newer).acquire_failed);
  EXPECT_EQ(q.outcome(*alone).failure, "refused");
  EXPECT_TRUE(q.open_of(ROW)) << "still to be settled by the row's next check";
}

TEST(DailyQueue, RowsAreTheirPartsWhateverCharactersTheyHoldAndAreForgottenOnceTheirTimeIsKept) {
  DailyQueue q(std::chrono::seconds(0));
  const RowKey a{"report_statistics", "a\x1f" "b", "c", "2030-01-01"};
  const RowKey b{"report_statistics", "a", "b\x1f" "c", "2030-01-01"};
  const RowKey next_day{"report_statistics", "a", "b\x1f" "c", "2030-01-02"};
  auto wa = q.join(a, 1, nullptr, true);
  auto wb = q.join(b, 2, nullptr, true);
  auto wd = q.join(next_day, 3, nullptr, true);
  EXPECT_EQ(arrivals(*q.round(a, *wa)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(arrivals(*q.round(b, *wb)), std::vector<std::uint64_t>{2});
  EXPECT_EQ(arrivals(*q.round(next_day, *wd)), std::vector<std::uint64_t>{3});
  q.committed(a, wa.get(), {wa});
  q.failed_alone(b, *wb, "no");
  q.leave(next_day, *wd);
  EXPECT_EQ(q.rows_known(), 1u) << "only the committed row is kept";
  auto later = q.join(b, 4, nullptr, true);
  EXPECT_EQ(q.rows_known(), 1u) << "the committed row outlived its time";
  q.leave(b, *later);
  EXPECT_EQ(q.rows_known(), 0u);
}

}  // namespace
}  // namespace brisvane::http_server_units::report
