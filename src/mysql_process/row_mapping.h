// Maps result rows to aggregates by position: each member reads the cell of its position with
// Row::get<T> (std::optional<T> for NULL-able cells, sys_time<microseconds> for TIMESTAMP cells).
#pragma once

#include "mysql_process/db.h"

#include <boost/pfr.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brisvane::db {

namespace mapping_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

using Time = std::chrono::sys_time<std::chrono::microseconds>;

template <class T>
void read_cell(const Row& row, std::size_t i, T& out) {
  if constexpr (std::is_same_v<T, Time>) {
    auto t = row.time(i);
    if (!t) throw DbError(DbErrorKind::Mapping, 0, fmt::format("column {} is NULL", i));
    out = *t;
  } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
    out = row.time(i);
  } else if constexpr (is_optional<T>::value) {
    out = row.opt<typename T::value_type>(i);
  } else {
    out = row.get<T>(i);
  }
}

}  // namespace mapping_detail

// Throws DbError(Mapping) naming `sql` when the row's width differs from the aggregate's.
template <class Agg>
Agg row_as(const Row& row, std::string_view sql) {
  constexpr std::size_t fields = boost::pfr::tuple_size_v<Agg>;
  if (row.size() != fields) {
    throw DbError(DbErrorKind::Mapping, 0,
                  fmt::format("query returns {} columns, the record has {}: {}", row.size(), fields, sql));
  }
  Agg out{};
  std::size_t i = 0;
  boost::pfr::for_each_field(out, [&](auto& field) { mapping_detail::read_cell(row, i++, field); });
  return out;
}

template <class Agg>
std::vector<Agg> rows_as(const QueryResult& result, std::string_view sql) {
  std::vector<Agg> out;
  out.reserve(result.rows.size());
  for (const auto& row : result.rows) out.push_back(row_as<Agg>(row, sql));
  return out;
}

}  // namespace brisvane::db
