// One try of a daily row's round on one connection (the rules are daily_queue.h's): the check (a
// read of the device's rows of the day through the device's index, locking them in a transaction,
// which also reads the row's figures when an open COMMIT is to be settled), then a statement for each
// write in arrival order (those older than the figures committed under a savepoint), then, in a
// transaction, the row's figures read back and the COMMIT. The statements go in batches, as few round
// trips as the server lets (it runs none after a statement it refuses; the rest are sent again), the
// UPDATEs of a transaction's batch grouped (db.h's BatchStatement). On
// a table not known to have transactions it sends no BEGIN, COMMIT or ROLLBACK: each statement stands
// once answered. What the server decided of each write is part of the result, whatever the try's end.
#pragma once

#include "http_server_units/report/daily_queue.h"
#include "http_server_units/report/store_deadline.h"
#include "http_server_units/report/store_tables.h"
#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

struct DailyTry {
  enum class End {
    done,            // every statement answered and, in a transaction, the COMMIT too
    answered_error,  // the server answered with an error (a transaction is rolled back)
    lost,            // the connection was lost before a COMMIT went out (a transaction is rolled back)
    lost_in_commit,  // the COMMIT went out and no answer came
  };
  End end = End::done;
  bool transaction = false;             // the try ran in one
  std::optional<db::DbError> error;     // unless done
  std::string_view step;                // the failure text of the step it ended in
  // Decided by the server on the way, final whatever the try's end.
  std::vector<std::pair<DailyQueue::WritePtr, std::string>> refused;  // each with its failure text
  // Older than figures committed, taken, and undone again or replaced by newer figures of the try.
  std::vector<DailyQueue::WritePtr> trialled;
  std::optional<bool> open_in_row;             // whether the round's open COMMIT's figures are the row's
  // The writes whose statements the server took, in order, and the row's figures read back after them.
  std::vector<DailyQueue::WritePtr> answered;
  std::vector<std::optional<std::string>> figures;
  // The write whose statement was on its way when the connection was lost, and whether it inserted.
  DailyQueue::WritePtr unanswered;
  bool inserting = false;
  bool index_gone = false;  // the check named the device's index and the server has none
  bool out_of_time = false;  // a step was not started: the round's time had run out
};

// The round's first write names the row's table and columns; `key` the row. No step (a statement, or
// a round trip of a batch) starts after `give_up_at`, the earliest deadline among the round's writes:
// the try ends there as one that never sent it (out_of_time).
net::awaitable<DailyTry> try_daily_round(db::Lease& lease, const StoreTable& traits, const RowKey& key,
                                         const DailyQueue::Round& round, StoreDeadline::Clock::time_point give_up_at);

}  // namespace brisvane::http_server_units::report
