// Transitional: the socket calls moved to src/platform/net.h. Kept only until the last includers
// name it themselves.
#pragma once

#include "platform/net.h"
