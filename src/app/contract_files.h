// The files of the page's contract, generated from the program itself: frontend/src/api/generated/
// holds what these give, byte for byte (`tesk-ipchange catalogue --write <folder>`, which
// ./dev catalogue runs; a test fails when the committed files differ). Built anew on each call
// from constant tables; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace tesk::app {

struct ContractFile {
  std::string name;  // a file name in the generated folder
  std::string text;
};

// catalogue.json (operation names, the console's steps, the plan, the message table) and
// contract.ts (the records, the failure kinds, the operations with their types, the message keys).
std::vector<ContractFile> contractFiles();

}  // namespace tesk::app
