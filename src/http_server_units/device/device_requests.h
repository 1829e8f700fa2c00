// Request records of the device tag and display caption endpoints, and how the strict body reader
// reads them (as an object, or as an array of the values in field order).
#pragma once

#include "web/extract.h"

#include <optional>
#include <string>

namespace brisvane::http_server_units::device {

// `tags` travels as a JSON text holding the array; absent and null both mean none given.
struct DeviceTagsRequest {
  std::string device_id;
  std::optional<std::string> tags;
};
inline auto describe(web::RecordTag<DeviceTagsRequest>) {
  using R = DeviceTagsRequest;
  return web::record<R>("DeviceTagsRequest", web::field("deviceId", &R::device_id), web::field("tags", &R::tags));
}

struct DeviceDisplayCaptionRequest {
  std::string device_id;
  std::string display_caption;
};
inline auto describe(web::RecordTag<DeviceDisplayCaptionRequest>) {
  using R = DeviceDisplayCaptionRequest;
  return web::record<R>("DeviceDisplayCaptionRequest", web::field("deviceId", &R::device_id),
                        web::field("displayCaption", &R::display_caption));
}

}  // namespace brisvane::http_server_units::device
