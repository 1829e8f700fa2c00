// The queue of one daily row's writes: which writes a round takes, how an open COMMIT's writes are
// stored or wait on when a check settles it, which writes a try that gave up fails (its own deadline
// and those passed, or all of them), the open COMMIT named for the older ones, and rows whose parts
// hold any character.
#include "http_server_units/report/daily_queue.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace brisvane::http_server_units::report {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using State = DailyQueue::State;
const RowKey ROW{"report_statistics", "D", "s.air", "2030-01-01"};

std::vector<std::uint64_t> arrivals(const DailyQueue::Round& round) {
  std::vector<std::uint64_t> out;
  for (const auto& w : round.writes) out.push_back(w->arrival);
  return out;
}

// A write of `key` entered without a store to wake.
std::shared_ptr<DailyQueue::Write> enter(DailyQueue& q, const RowKey& key, std::uint64_t arrival, const StoreDeadline* d) {
  bool writer = false;
  return q.join(key, arrival, nullptr, d, nullptr, writer);
}

// A deadline begun `ago` before now, of a store whose first tries may go on for `limit`.
StoreDeadline begun(StoreDeadline::Clock::duration ago, std::chrono::milliseconds limit = 30s) {
  RetryPacing pacing;
  pacing.limit = limit;
  StoreDeadline d(pacing);
  d.begin(StoreDeadline::Clock::now() - ago);
  return d;
}

TEST(DailyQueue, ARoundTakesEveryWaitingWriteInArrivalOrderAndAStoredOneMovesTheCommittedFigures) {
  DailyQueue q;
  auto d = begun(0s);
  auto w1 = enter(q, ROW, 1, &d);
  auto w3 = enter(q, ROW, 3, &d);
  auto w2 = enter(q, ROW, 2, &d);  // reaches the row after a later one
  auto round = q.round(ROW, *w1);
  ASSERT_TRUE(round);
  EXPECT_EQ(arrivals(*round), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(round->committed, 0u);
  q.stored(ROW, *w1);
  q.stored(ROW, *w3);
  q.failed_alone(ROW, *w2, "refused");
  EXPECT_EQ(q.outcome(*w2).failure, "refused");
  EXPECT_FALSE(q.round(ROW, *w1));
  auto late = enter(q, ROW, 2, &d);  // older than the figures committed
  round = q.round(ROW, *late);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->committed, 3u);
  q.stored(ROW, *late);  // judged by the server and undone
  auto next = enter(q, ROW, 4, &d);
  EXPECT_EQ(q.round(ROW, *next)->committed, 3u) << "an older write stored leaves the newest figures";
}

TEST(DailyQueue, ASettledOpenCommitStoresItsWritesOrLeavesThemWaiting) {
  for (bool in_row : {true, false}) {
    SCOPED_TRACE(in_row ? "the COMMIT took effect" : "it did not");
    DailyQueue q;
    auto d = begun(0s);
    auto w4 = enter(q, ROW, 4, &d);
    auto w5 = enter(q, ROW, 5, &d);
    q.opened(ROW, {{w4, w5}, {std::string("5")}, "Failed to update statistics: "});
    auto older = enter(q, ROW, 3, &d);
    auto round = q.round(ROW, *older);
    ASSERT_TRUE(round && round->open);
    EXPECT_EQ(round->open->arrival(), 5u);
    EXPECT_EQ(arrivals(*round), (std::vector<std::uint64_t>{3, 4, 5}));
    q.settled(ROW, *round->open, in_row);
    EXPECT_FALSE(q.open_of(ROW));
    const State expected = in_row ? State::stored : State::waiting;
    EXPECT_EQ(q.outcome(*w4).state, expected);
    EXPECT_EQ(q.outcome(*w5).state, expected);
    EXPECT_EQ(q.outcome(*older).state, State::waiting);
    EXPECT_EQ(q.round(ROW, *older)->committed, in_row ? 5u : 0u);
  }
}

TEST(DailyQueue, ATryThatGaveUpFailsWhatItsCauseReaches) {
  struct Case {
    const char* what;
    DailyQueue::GiveUp which;
    bool younger_fails;
  };
  const Case cases[] = {{"out of time: the holder and the expired", DailyQueue::GiveUp::expired, false},
                        {"the server cannot take the row: all", DailyQueue::GiveUp::all, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DailyQueue q;
    auto old_deadline = begun(31s);
    auto fresh = begun(1s);
    auto holder = enter(q, ROW, 4, &fresh);  // gives up on a cause of its own
    auto expired = enter(q, ROW, 5, &old_deadline);
    auto younger = enter(q, ROW, 6, &fresh);
    q.gave_up(ROW, *holder, c.which, "pool timed out", true, "the open one");
    EXPECT_EQ(q.outcome(*holder).state, State::failed);
    EXPECT_EQ(q.outcome(*expired).state, State::failed);
    EXPECT_EQ(q.outcome(*expired).failure, "pool timed out");
    EXPECT_TRUE(q.outcome(*expired).acquire_failed);
    EXPECT_EQ(q.outcome(*younger).state, c.younger_fails ? State::failed : State::waiting);
  }
}

TEST(DailyQueue, WritesBehindAnOpenCommitFailWithItsOutcome) {
  DailyQueue q;
  auto d = begun(0s);
  auto carried = enter(q, ROW, 5, &d);
  q.opened(ROW, {{carried}, {}, "Failed to update statistics: "});
  auto older = enter(q, ROW, 4, &d);
  auto newer = enter(q, ROW, 6, &d);
  q.gave_up(ROW, *older, DailyQueue::GiveUp::all, "pool timed out", true, "outcome unknown (serial=5)");
  for (const auto& w : {older, carried}) {
    EXPECT_EQ(q.outcome(*w).failure, "outcome unknown (serial=5)");
    EXPECT_FALSE(q.outcome(*w).acquire_failed);
  }
  EXPECT_EQ(q.outcome(*newer).failure, "pool timed out");
  EXPECT_TRUE(q.open_of(ROW)) << "still to be settled by the row's next check";
}

// The first write of a row starts its writer, which takes the oldest write waiting as its holder until
// none waits; a store waiting for its write is woken once the writer delivers the news of it.
TEST(DailyQueue, TheFirstWriteStartsTheRowsWriterWhichHoldsTheOldestWaitingUntilNoneWaits) {
  net::io_context io;
  DailyQueue q;
  auto d1 = begun(0s, 1s);
  auto d2 = begun(0s, 2s);
  std::vector<std::shared_ptr<DailyQueue::Write>> writes;
  std::vector<bool> starts;
  for (std::uint64_t a : {2, 1}) {
    bool start = false;
    writes.push_back(q.join(ROW, a, nullptr, a == 1 ? &d1 : &d2, nullptr, start));
    starts.push_back(start);
  }
  EXPECT_EQ(starts, (std::vector<bool>{true, false}));
  std::vector<bool> woken(2, false);
  for (std::size_t i = 0; i < 2; ++i) {
    q.await_decided(ROW, *writes[i], [&woken, i] { woken[i] = true; }, io.get_executor());
  }
  auto holder = q.next_holder(ROW);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->write->arrival, 1u);
  EXPECT_EQ(holder->deadline.give_up_at(), d1.give_up_at()) << "the holder's own deadline";
  q.stored(ROW, *writes[1]);
  io.poll();
  EXPECT_EQ(woken, (std::vector<bool>{false, false})) << "woken before the writer let go of what it holds";
  DailyQueue::wake(q.take_decided(ROW));
  io.restart();
  io.poll();
  EXPECT_EQ(woken, (std::vector<bool>{false, true}));
  EXPECT_EQ(q.next_holder(ROW)->write->arrival, 2u);
  q.failed_alone(ROW, *writes[0], "refused");
  DailyQueue::wake(q.take_decided(ROW));
  io.restart();
  io.poll();
  EXPECT_EQ(woken, (std::vector<bool>{true, true}));
  EXPECT_FALSE(q.next_holder(ROW)) << "none waits: the writer ends";
  bool start = false;
  auto late = q.join(ROW, 3, nullptr, &d1, nullptr, start);
  EXPECT_TRUE(start) << "the next write starts a writer again";
  q.leave(ROW, *late);
  EXPECT_FALSE(q.next_holder(ROW));
}

TEST(DailyQueue, RowsAreTheirPartsWhateverCharactersTheyHoldAndAreForgottenOnceTheirTimeIsKept) {
  DailyQueue q(std::chrono::seconds(0));
  auto d = begun(0s);
  const RowKey a{"report_statistics", "a\x1f" "b", "c", "2030-01-01"};
  const RowKey b{"report_statistics", "a", "b\x1f" "c", "2030-01-01"};
  const RowKey next_day{"report_statistics", "a", "b\x1f" "c", "2030-01-02"};
  auto wa = enter(q, a, 1, &d);
  auto wb = enter(q, b, 2, &d);
  auto wd = enter(q, next_day, 3, &d);
  EXPECT_EQ(arrivals(*q.round(a, *wa)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(arrivals(*q.round(b, *wb)), std::vector<std::uint64_t>{2});
  EXPECT_EQ(arrivals(*q.round(next_day, *wd)), std::vector<std::uint64_t>{3});
  q.stored(a, *wa);
  q.failed_alone(b, *wb, "no");
  EXPECT_FALSE(q.next_holder(a));  // their writers end
  EXPECT_FALSE(q.next_holder(b));
  q.leave(next_day, *wd);  // its store ends on the way
  EXPECT_FALSE(q.next_holder(next_day));
  EXPECT_EQ(q.rows_known(), 1u) << "only the committed row is kept";
  auto later = enter(q, b, 4, &d);
  EXPECT_EQ(q.rows_known(), 1u) << "the committed row outlived its time";
  q.leave(b, *later);
  EXPECT_FALSE(q.next_holder(b));
  EXPECT_EQ(q.rows_known(), 0u);
}

}  // namespace
}  // namespace brisvane::http_server_units::report
