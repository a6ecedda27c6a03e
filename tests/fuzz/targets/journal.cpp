// A change's journal as read back from the data folder, whatever a crash or a hand left in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipchange/catalogue.h"
#include "workflow/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto journal = tesk::workflow::parseJournal(text, tesk::ipchange::changePlan());
  (void)journal.firstNotDone();
  (void)tesk::workflow::recordedCopies(journal);
  (void)tesk::workflow::changeRecordText(journal);
  (void)nlohmann::ordered_json(tesk::workflow::journalView(journal)).dump();
  return 0;
}
