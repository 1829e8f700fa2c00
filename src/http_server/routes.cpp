// The route table, in registration order. The units add their rows at their marker, keeping the order:
// guarded rows with router.route(...), single-method paths with router.resource(...), the static
// mount with router.mount(...); a handler is bound with bind(app, handler).
#include "http_server/routes.h"

#include "http_server/mock_handler.h"
#include "http_server_units/auth/auth_handlers.h"
#include "http_server_units/device/device_handlers.h"
#include "http_server_units/device/tag_caption_handlers.h"
#include "http_server_units/image/image.h"
#include "http_server_units/report/report_handlers.h"
#include "http_server_units/schedule/schedule_handlers.h"
#include "http_server_units/script/script_handlers.h"
#include "http_server_units/test/test_handlers.h"
#include "http_server_units/upload/upload_handlers.h"
#include "http_server_units/user/user_handlers.h"
#include "http_server_units/web_static/web_static.h"
#include "websocket_server/ws_session.h"

namespace brisvane::http_server {

web::Handler bind(const AppState& app, UnitHandler handler) {
  return [app, handler](web::Request& req) -> net::awaitable<web::Response> {
    co_return co_await handler(req, app);
  };
}

void add_routes(web::Router& router, const AppState& app, const std::string& web_dir) {
  using web::Verb;

  router.route(Verb::get, "/list_air_scripts", bind(app, list_air_scripts));
  router.route(Verb::get, "/list_devices_tasks", bind(app, get_device_tasks));
  router.route(Verb::post, "/login", bind(app, http_server_units::auth::login));
  router.route(Verb::post, "/logout", bind(app, http_server_units::auth::logout));
  router.route(Verb::get, "/images/{dir}/{id}", bind(app, http_server_units::image::get_image));
  // ROUTES: reports rows 6-10
  router.route(Verb::get, "/get_report_records", bind(app, http_server_units::report::get_report_records));
  router.route(Verb::get, "/get_report_statistics", bind(app, http_server_units::report::get_report_statistics));
  router.route(Verb::get, "/get_report_income", bind(app, http_server_units::report::get_report_income));
  router.route(Verb::get, "/get_report_cash", bind(app, http_server_units::report::get_report_cash));
  router.route(Verb::get, "/get_report_income_analysis",
               bind(app, http_server_units::report::get_report_income_analysis));
  router.route(Verb::post, "/task_scheduler/start", bind(app, http_server_units::schedule::task_scheduler_start));
  router.route(Verb::post, "/task_scheduler/stop", bind(app, http_server_units::schedule::task_scheduler_stop));
  router.route(Verb::post, "/task_scheduler/query", bind(app, http_server_units::schedule::task_scheduler_query));
  router.route(Verb::post, "/task_scheduler/auto_scheduling",
               bind(app, http_server_units::schedule::task_scheduler_auto_scheduling));
  router.route(Verb::post, "/task_scheduler/cmd", bind(app, http_server_units::schedule::task_scheduler_cmd));
  // ROUTES: script props rows 16-18
  router.route(Verb::get, "/get_script_props", bind(app, http_server_units::script::get_script_props));
  router.route(Verb::post, "/save_script_props", bind(app, http_server_units::script::save_script_props));
  router.route(Verb::post, "/delete_script_props", bind(app, http_server_units::script::delete_script_props));
  // ROUTES: device tags and captions rows 19-23
  router.route(Verb::get, "/get_device_tags", bind(app, http_server_units::device::get_device_tags));
  router.route(Verb::post, "/save_device_tags", bind(app, http_server_units::device::save_device_tags));
  router.route(Verb::post, "/delete_device_tags", bind(app, http_server_units::device::delete_device_tags));
  router.route(Verb::get, "/get_device_display_caption",
               bind(app, http_server_units::device::get_device_display_caption));
  router.route(Verb::post, "/save_device_display_caption",
               bind(app, http_server_units::device::save_device_display_caption));
  router.route(Verb::get, "/user/get", bind(app, http_server_units::user::get_users));
  router.route(Verb::post, "/user/update", bind(app, http_server_units::user::add_or_update_user));
  router.route(Verb::post, "/user/delete", bind(app, http_server_units::user::delete_user));
  http_server_units::upload::config(router, app);
  router.route(Verb::get, "/test_inform_shutdown", bind(app, http_server_units::test::test_inform_shutdown));
  router.route(Verb::get, "/start_test", bind(app, start_test_get));
  router.route(Verb::post, "/start_test", bind(app, start_test_post));
  router.route(Verb::get, "/stop_test", bind(app, stop_test_get));
  router.route(Verb::post, "/stop_test", bind(app, stop_test_post));
  router.route(Verb::post, "/scan_devices", bind(app, scan_devices_post));
  router.route(Verb::get, "/scan_devices", bind(app, scan_devices_get));
  router.route(Verb::post, "/save_device_schedules", bind(app, save_device_props));
  router.route(Verb::post, "/delete_device_schedules", bind(app, delete_device_props));
  router.route(Verb::get, "/get_device_schedules", bind(app, get_device_props));
  http_server_units::web_static::config(router, web_dir);

  router.resource(Verb::post, "/mock", bind(app, mock_handler));

  router.resource(Verb::get, "/talk", bind(app, websocket_server::socket_handler));

  router.set_default(bind(app, default_service));
}

}  // namespace brisvane::http_server
