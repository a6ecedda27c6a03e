// Every start is the first on these systems (see single_instance.h): the operator's window is the
// Qt window, and servers started with `serve --app` run side by side in the tests.
#include "platform/single_instance.h"

namespace tesk {

namespace {
class Unshared final : public InstanceClaim {};
}  // namespace

Result<InstanceStart> claimOrAskFirst(std::string_view, std::function<void()>) {
  InstanceStart start;
  start.claim = std::make_unique<Unshared>();
  return start;
}

}  // namespace tesk
