// The step result every step of the change answers; it is the workflow floor's (see
// workflow/step_result.h), named here as the phases and their callers have always named it.
#pragma once

#include "workflow/step_result.h"

namespace tesk::ipchange {

using workflow::outcomeOf;
using workflow::StepResult;

}  // namespace tesk::ipchange
