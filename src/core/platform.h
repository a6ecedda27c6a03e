// Transitional: the operating-system calls moved to src/platform (files, clock, process). Kept
// only until the last includers name the platform headers themselves.
#pragma once

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
