// The application data every HTTP handler receives: the database pool and the task registry.
#pragma once

#include "mysql_process/db.h"

#include <memory>

namespace brisvane::task_manager {
class MyTaskManager;
}

namespace brisvane::http_server {

struct AppState {
  db::DbPool db;
  std::shared_ptr<task_manager::MyTaskManager> tasks;
};

}  // namespace brisvane::http_server
