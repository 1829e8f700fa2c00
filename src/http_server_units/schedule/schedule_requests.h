// Request records of the scheduler endpoints (start, stop, query, cmd, auto scheduling) and how the
// strict body reader reads them.
#pragma once

#include "web/extract.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::http_server_units::schedule {

struct TaskSchedulerRequest {
  std::optional<std::string> device_id;
  std::optional<std::string> schedule_id;
};
inline auto describe(web::RecordTag<TaskSchedulerRequest>) {
  return web::record<TaskSchedulerRequest>("TaskSchedulerRequest",
                                           web::field("deviceId", &TaskSchedulerRequest::device_id),
                                           web::field("scheduleId", &TaskSchedulerRequest::schedule_id));
}

struct TaskSchedulerCmdRequest {
  std::string device_id;
  std::string script_name;
  std::string request_type;
  std::optional<std::string> stop_until;
  std::optional<bool> always_disable;
  std::optional<std::string> comment;
};
inline auto describe(web::RecordTag<TaskSchedulerCmdRequest>) {
  return web::record<TaskSchedulerCmdRequest>(
      "TaskSchedulerCmdRequest", web::field("deviceId", &TaskSchedulerCmdRequest::device_id),
      web::field("scriptName", &TaskSchedulerCmdRequest::script_name),
      web::field("requestType", &TaskSchedulerCmdRequest::request_type),
      web::field("stop_until", &TaskSchedulerCmdRequest::stop_until),
      web::field("always_disable", &TaskSchedulerCmdRequest::always_disable),
      web::field("comment", &TaskSchedulerCmdRequest::comment));
}

struct AutoJobSpec {
  std::string script_name;
  std::string max_occupied;
};
inline auto describe(web::RecordTag<AutoJobSpec>) {
  return web::record<AutoJobSpec>("AutoJobSpec", web::field("scriptName", &AutoJobSpec::script_name),
                                  web::field("maxOccupied", &AutoJobSpec::max_occupied));
}

// The two bounds of a slot's random change, read from an array of exactly two integers.
struct SlotBounds {
  std::int32_t first = 0;
  std::int32_t second = 0;
};

struct TaskSchedulerAutoSchedulingRequest {
  std::vector<std::string> device_ids;
  std::string start_time;
  std::string end_time;
  std::int32_t slot_minutes = 0;
  std::int32_t interval_minutes = 0;
  std::optional<SlotBounds> slot_random;
  std::vector<AutoJobSpec> jobs;
};
inline auto describe(web::RecordTag<TaskSchedulerAutoSchedulingRequest>) {
  using R = TaskSchedulerAutoSchedulingRequest;
  return web::record<R>("TaskSchedulerAutoSchedulingRequest", web::field("deviceIds", &R::device_ids),
                        web::field("startTime", &R::start_time), web::field("endTime", &R::end_time),
                        web::field("slotMinutes", &R::slot_minutes),
                        web::field("intervalMinutes", &R::interval_minutes),
                        web::field("slotRandom", &R::slot_random), web::field("jobs", &R::jobs));
}

}  // namespace brisvane::http_server_units::schedule

namespace brisvane::web {

template <>
struct JsonReadTraits<http_server_units::schedule::SlotBounds> {
  static std::string expected() { return "a tuple of size 2"; }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node,
                                         http_server_units::schedule::SlotBounds& out) {
    if (node.kind != JsonNode::Kind::Array) return detail::invalid_type(doc, node, expected());
    if (node.items.size() != 2)
      return "invalid length " + std::to_string(node.items.size()) + ", expected " + expected() +
             doc.position(node.end);
    if (auto e = JsonReadTraits<std::int32_t>::read(doc, node.items[0], out.first)) return e;
    return JsonReadTraits<std::int32_t>::read(doc, node.items[1], out.second);
  }
};

}  // namespace brisvane::web
