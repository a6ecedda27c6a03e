// Transitional: the workflow's shared records were split by idea into records.h, step_result.h,
// servers.h and masking.h, and the value checks moved to core/rules.h. Kept only until the last
// includers name those headers themselves.
#pragma once

#include "core/rules.h"
#include "ipchange/masking.h"
#include "ipchange/records.h"
#include "ipchange/servers.h"
#include "ipchange/step_result.h"
