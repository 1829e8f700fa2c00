// One try of a daily row's round on one connection, in one transaction: the check (a locking read of
// the device's rows of the day through the device's index, which also tells whether an open COMMIT's
// figures are the row's), then the writes in arrival order: one older than the figures committed is
// replaced if it is replaceable and otherwise tried and undone (on a table with transactions); every
// other one the server could refuse gets a statement of its own; the newest gets one, and when the
// server refuses it the newest left takes its place; then the COMMIT. A refused statement is undone
// alone by the server and the try goes on. What the server decided of each write is part of the
// result, whatever the try's end.
#pragma once

#include "http_server_units/report/daily_queue.h"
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
  // Decided by the server on the way, final whatever the try's end.
  std::vector<std::pair<DailyQueue::WritePtr, std::string>> refused;  // each with its failure text
  std::vector<DailyQueue::WritePtr> replaced;  // older than the figures committed, and replaced by them
  std::optional<bool> open_in_row;  // whether the round's open COMMIT's figures are the row's
  // The newest write whose statement the server took (null: none).
  DailyQueue::WritePtr written;
  // The write whose statement was on its way when the try ended (null: none).
  DailyQueue::WritePtr unanswered;
  bool inserting = false;  // that statement was the row's INSERT
  std::optional<db::DbError> failure;  // none: committed
  bool committing = false;             // the COMMIT went out
  std::string_view step;               // the failure text of the step it ended in
};

// The round's first write names the row's table and columns; `key` the row.
net::awaitable<DailyTry> try_daily_round(db::Lease& lease, const StoreTable& traits, const RowKey& key,
                                         const DailyQueue::Round& round);

}  // namespace brisvane::http_server_units::report
