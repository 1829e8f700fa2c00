// The queue of one daily row's writes: the newest figures stand for the older ones waiting, a write
// older than committed figures is replaced, a refusal belongs to its own write alone, and any other
// failure fails every write the failed one stood for.
#include "http_server_units/report/daily_queue.h"

#include <gtest/gtest.h>

namespace brisvane::http_server_units::report {
namespace {

using State = DailyQueue::State;
const std::string ROW = "report_statistics\x1f" "D\x1f" "s.air";

TEST(DailyQueue, TheNewestFiguresStandForTheOlderOnesAndAnOlderWriteIsReplaced) {
  DailyQueue q;
  auto w1 = q.join(ROW, 1, nullptr);
  auto w3 = q.join(ROW, 3, nullptr);
  auto w2 = q.join(ROW, 2, nullptr);  // reaches the row after a later one
  ASSERT_TRUE(w1 && w2 && w3);
  auto next = q.next(ROW, *w1);
  ASSERT_EQ(next, w3);
  auto w4 = q.join(ROW, 4, nullptr);  // while the write of 3 runs
  q.committed(ROW, *next);
  EXPECT_EQ(q.outcome(*w1).state, State::stored);
  EXPECT_EQ(q.outcome(*w2).state, State::stored);
  EXPECT_EQ(q.outcome(*w3).state, State::stored);
  EXPECT_EQ(q.outcome(*w4).state, State::waiting);
  EXPECT_FALSE(q.next(ROW, *w1));
  EXPECT_EQ(q.next(ROW, *w4), w4);
  EXPECT_FALSE(q.join(ROW, 2, nullptr)) << "older than the figures committed";
  EXPECT_TRUE(q.has_committed(ROW));
  EXPECT_FALSE(q.has_committed(ROW + "x"));
}

TEST(DailyQueue, ARefusalFailsItsOwnWriteAloneAndTheNextNewestIsWritten) {
  DailyQueue q;
  auto w1 = q.join(ROW, 1, nullptr);
  auto w2 = q.join(ROW, 2, nullptr);
  auto w3 = q.join(ROW, 3, nullptr);
  q.refused(ROW, *q.next(ROW, *w1), "refused 3");
  EXPECT_EQ(q.outcome(*w3).state, State::failed);
  EXPECT_EQ(q.outcome(*w3).failure, "refused 3");
  auto next = q.next(ROW, *w1);
  ASSERT_EQ(next, w2);
  q.committed(ROW, *next);
  EXPECT_EQ(q.outcome(*w1).state, State::stored);
  EXPECT_EQ(q.outcome(*w3).state, State::failed) << "a refused write is never stored by another's";
  EXPECT_TRUE(q.join(ROW, 4, nullptr)) << "only the arrival of committed figures replaces";
}

TEST(DailyQueue, AnyOtherFailureFailsEveryWriteTheFailedOneStoodFor) {
  DailyQueue q;
  auto w1 = q.join(ROW, 1, nullptr);
  auto w2 = q.join(ROW, 2, nullptr);
  auto written = q.next(ROW, *w1);
  auto w3 = q.join(ROW, 3, nullptr);  // came while 2 was written
  q.failed(ROW, *written, "lock wait", true);
  for (const auto& w : {w1, w2}) {
    EXPECT_EQ(q.outcome(*w).state, State::failed);
    EXPECT_EQ(q.outcome(*w).failure, "lock wait");
    EXPECT_TRUE(q.outcome(*w).acquire_failed);
  }
  EXPECT_EQ(q.outcome(*w3).state, State::waiting);
  EXPECT_EQ(q.next(ROW, *w3), w3);
  EXPECT_FALSE(q.has_committed(ROW));
}

TEST(DailyQueue, RowsWithoutWritesAreForgottenOnceTheirTimeIsKept) {
  DailyQueue q(std::chrono::seconds(0));
  auto w = q.join(ROW, 1, nullptr);
  q.committed(ROW, *w);
  EXPECT_EQ(q.rows_known(), 1u);
  auto refused = q.join(ROW + "r", 2, nullptr);
  EXPECT_EQ(q.rows_known(), 1u) << "the committed row outlived its time";
  q.refused(ROW + "r", *refused, "no");
  EXPECT_EQ(q.rows_known(), 0u) << "a refused write leaves nothing to keep";
  auto other = q.join(ROW + "o", 3, nullptr);
  q.leave(ROW + "o", *other);
  EXPECT_EQ(q.rows_known(), 0u);
}

}  // namespace
}  // namespace brisvane::http_server_units::report
