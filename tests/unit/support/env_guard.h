// The environment guard lives with the helpers every test program shares; this name stays for
// the unit tests that include it from here.
#pragma once

#include "support/env_guard.h"
