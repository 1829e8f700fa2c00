#include "pub_vars/run_params.h"

namespace brisvane {

RunParamsCell& RUN_PARAMS() {
  static RunParamsCell* cell = new RunParamsCell();  // never destroyed
  return *cell;
}

}  // namespace brisvane
