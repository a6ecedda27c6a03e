// The five operations that read and write files on the operator's machine, each through a native
// file dialog, and the server-settings file they exchange. Progress lines go to standard output.
// Functions take the dialogs to use and hold no state; safe to call from several threads as long
// as the Dialogs implementation is.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dialogs.h"
#include "base/error.h"
#include "ssh/server_config.h"

namespace tesk::app {

using ssh::ServerMap;

struct ServerConfigFile {
  std::string version;
  std::string exportDate;
  ServerMap servers;
};

void to_json(nlohmann::ordered_json& j, const ServerConfigFile& f);
// Unknown keys ignored, missing ones left empty; a value of the wrong JSON type throws
// nlohmann::json::type_error.
void from_json(const nlohmann::ordered_json& j, ServerConfigFile& f);

// The file's written form: two-space indent, keys in field order, labels in byte order, "<", ">"
// and "&" escaped, no trailing line break. Passwords are written as they are in `f`.
Result<std::string> encodeServerConfigFile(const ServerConfigFile& f);

// A copy of `s` with its password and that of every jump host emptied; `s` is not touched.
ssh::ServerConfig withoutPasswords(const ssh::ServerConfig& s);

// The dialog settings of each operation, exposed so the proposed names can be checked.
DialogOptions exportConfigDialog(std::chrono::system_clock::time_point now);
DialogOptions importConfigDialog();
DialogOptions saveConfigDialog(std::chrono::system_clock::time_point now);
DialogOptions loadConfigDialog();
DialogOptions exportReportDialog(std::chrono::system_clock::time_point now);
DialogOptions chooseKeyFileDialog();

Status exportConfig(Dialogs* dialogs, const ServerMap& servers);
// No value when the operator cancels.
Result<std::optional<ServerConfigFile>> importConfig(Dialogs* dialogs);
// Fails with exactly "user cancelled" when the operator cancels.
Status saveConfigToFile(Dialogs* dialogs, const std::string& text);
// An empty text when the operator cancels.
Result<std::string> loadConfigFromFile(Dialogs* dialogs);
Status exportValidationReport(Dialogs* dialogs, const std::string& text);
// The path of an SSH private key file the operator picks for a server's login; no value when
// the operator cancels. The file is not read: the login reads it, and checks it, when it is used.
Result<std::optional<std::string>> chooseKeyFile(Dialogs* dialogs);
// The record of change `changeId` as text or JSON; the dialog proposes a name after the change.
DialogOptions exportChangeRecordDialog(const std::string& changeId, bool json);
Status exportChangeRecord(Dialogs* dialogs, const std::string& changeId, bool json,
                          const std::string& text);
// The record of the pre-check's fixes (precheck-fixes-STAMP.json or .txt).
DialogOptions exportPreCheckRecordDialog(const std::string& stamp, bool json);
Status exportPreCheckRecord(Dialogs* dialogs, const std::string& stamp, bool json,
                            const std::string& text);

}  // namespace tesk::app
