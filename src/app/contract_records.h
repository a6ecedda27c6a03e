// The declaration of every record the page sends or receives: its TypeScript name and the keys
// its to_json writes, in that order, each with the member it comes from and whether it is left
// out or null when empty. contract_records_test holds each against to_json, so a key added to a
// to_json without a line here fails there; a record reached by an operation without any
// declaration does not compile.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "app/accounts.h"
#include "app/contract.h"
#include "app/local_files.h"
#include "app/operations.h"
#include "app/preferences.h"
#include "core/messages.h"
#include "ipchange/catalogue.h"
#include "ipchange/discovery.h"
#include "ipchange/dns.h"
#include "ipchange/ip_switch.h"
#include "ipchange/preview.h"
#include "ipchange/records.h"
#include "ipchange/step_result.h"
#include "ipchange/validation.h"
#include "ipchange/validation_report.h"
#include "precheck/checker.h"
#include "precheck/fixes.h"
#include "precheck/multi_server.h"
#include "precheck/time_sync.h"
#include "ssh/connection_check.h"
#include "ssh/known_hosts.h"
#include "ssh/server_config.h"
#include "workflow/journal.h"
#include "workflow/outcome.h"
#include "workflow/plan.h"

namespace tesk::app {

// --- Messages. ---------------------------------------------------------------------------------

// One of the backend's fixed texts by key, with the values its placeholders take.
template <>
struct TsRecord<Message> {
  // The page knows Message under a different name than the C++ one. TsWriter::record compares
  // these names, not the C++ types, so two records given the same name would collapse into
  // whichever was reached first, with no compile error. Every name in this header therefore has to
  // stay distinct.
  static constexpr const char* name = "MessagePart";
  static auto fields() {
    // The type of `key` follows from the member, while `values` is declared as Record<string,
    // string> whatever container the member is. The Field still carries the member's own type
    // beside the written one, because fillOne has to assign a value of that type when a filled
    // sample is built.
    return std::tuple{field("key", &Message::key),
                      fieldAs<std::map<std::string, std::string>>("values", &Message::values)};
  }
};

// --- What the page sends. ----------------------------------------------------------------------

template <>
struct TsRecord<ssh::ServerConfig> {
  using S = ssh::ServerConfig;
  // This text goes straight into "export interface ServerConfig {", and the keys below follow in
  // tuple order. Renaming, adding or moving one changes the generated contract.ts, so the
  // committed files have to be written again along with the edit.
  static constexpr const char* name = "ServerConfig";
  // jumpHost makes this record reach itself. While its fields are being named, "ServerConfig"
  // stands in started_, so the inner call returns the name at once instead of recursing for ever.
  // For a filled sample the depth counter ends the chain: the outer record is made at depth 0, its
  // jump host at 1, that one's jump host at 2, and the next link, asked for at 3, is null.
  static auto fields() {
    // The four LeftOut keys come out as `sshKeyFile?: ...` and are missing from the JSON when
    // empty. The others are always there, so an empty sshPassword or domain still has its key.
    // Changing a presence here without changing to_json makes the two disagree for an empty value.
    return std::tuple{field("type", &S::type),
                      field("publicIP", &S::publicIP),
                      field("privateIP", &S::privateIP),
                      field("sshPort", &S::sshPort),
                      field("sshUser", &S::sshUser),
                      field("sshPassword", &S::sshPassword),
                      field("sshKeyFile", &S::sshKeyFile, Presence::LeftOut),
                      field("sshKeyPassphrase", &S::sshKeyPassphrase, Presence::LeftOut),
                      field("allowOlderAlgorithms", &S::allowOlderAlgorithms, Presence::LeftOut),
                      field("domain", &S::domain),
                      field("netmask", &S::netmask),
                      field("jumpHost", &S::jumpHost, Presence::LeftOut)};
  }
};

// IPSet and DomainSet have the same three keys but are separate declarations. TypeScript compares
// interfaces by shape, so where the member types agree it will accept one in place of the other;
// only the key that holds them in IPChangeConfig tells them apart.
template <>
struct TsRecord<ipchange::IPSet> {
  using S = ipchange::IPSet;
  static constexpr const char* name = "IPSet";
  static auto fields() {
    return std::tuple{field("cm", &S::cm), field("sbc", &S::sbc), field("proxy", &S::proxy)};
  }
};

template <>
struct TsRecord<ipchange::DomainSet> {
  using S = ipchange::DomainSet;
  static constexpr const char* name = "DomainSet";
  static auto fields() {
    return std::tuple{field("cm", &S::cm), field("sbc", &S::sbc), field("proxy", &S::proxy)};
  }
};

template <>
struct TsRecord<ipchange::InternalIPSet> {
  using S = ipchange::InternalIPSet;
  static constexpr const char* name = "InternalIPSet";
  static auto fields() {
    // The hub has a key only here; IPSet and DomainSet stop at the proxy. Code that walks the
    // three sets by server has to expect that key to be missing from the other two.
    return std::tuple{field("cm", &S::cm), field("sbc", &S::sbc), field("proxy", &S::proxy),
                      field("hub", &S::hub)};
  }
};

template <>
struct TsRecord<ipchange::IPChangeConfig> {
  using S = ipchange::IPChangeConfig;
  static constexpr const char* name = "IPChangeConfig";
  static auto fields() {
    // Asking for the type of a member that is itself a record makes record() declare that record
    // on the way. The outer declaration is appended only after its fields are done, so the records
    // reached from here stand before IPChangeConfig in the generated text. No key is optional: a
    // server or file that was not given still has its key.
    return std::tuple{field("cmServer", &S::cmServer),
                      field("sbcServer", &S::sbcServer),
                      field("proxyServer", &S::proxyServer),
                      field("hubServer", &S::hubServer),
                      field("oldIPs", &S::oldIPs),
                      field("newIPs", &S::newIPs),
                      field("domains", &S::domains),
                      field("internalIPs", &S::internalIPs),
                      field("clusterName", &S::clusterName),
                      field("mysqlPassword", &S::mysqlPassword),
                      field("cmVersion", &S::cmVersion),
                      field("clusterSBCFile", &S::clusterSBCFile),
                      field("clusterProxyFile", &S::clusterProxyFile)};
  }
};

// --- Connections, accounts and local files. ----------------------------------------------------

template <>
struct TsRecord<ssh::HostKeyCheck> {
  using S = ssh::HostKeyCheck;
  static constexpr const char* name = "HostKeyCheck";
  static auto fields() {
    // The two recorded keys are left out when empty, so the page has to test for their presence
    // before comparing them with keyType and fingerprint, which are written even when they are
    // empty strings.
    return std::tuple{field("address", &S::address),
                      field("status", &S::status),
                      field("keyType", &S::keyType),
                      field("fingerprint", &S::fingerprint),
                      field("recordedKeyType", &S::recordedKeyType, Presence::LeftOut),
                      field("recordedFingerprint", &S::recordedFingerprint, Presence::LeftOut)};
  }
};

template <>
struct TsRecord<ssh::SSHTestResult> {
  using S = ssh::SSHTestResult;
  static constexpr const char* name = "SSHTestResult";
  static auto fields() {
    // For a LeftOut key the declaration uses the type inside an optional or shared_ptr. Such a
    // member reads `hostKey?: HostKeyCheck` and not `HostKeyCheck | null`, which means to_json
    // must drop the key when there is no value and must not write null.
    return std::tuple{field("success", &S::success),
                      field("message", &S::message),
                      field("error", &S::error, Presence::LeftOut),
                      field("errorParts", &S::errorParts, Presence::LeftOut),
                      field("details", &S::details, Presence::LeftOut),
                      field("hostKey", &S::hostKey, Presence::LeftOut)};
  }
};

template <>
struct TsRecord<LoginResult> {
  static constexpr const char* name = "LoginResult";
  static auto fields() {
    return std::tuple{field("username", &LoginResult::username), field("role", &LoginResult::role)};
  }
};

template <>
struct TsRecord<ServerConfigFile> {
  using S = ServerConfigFile;
  static constexpr const char* name = "ServerConfigFile";
  static auto fields() {
    // The `servers` member decides its own TypeScript type: a vector of a record becomes `Name[]`,
    // a string-keyed map becomes `Record<string, Name>`. Changing the container in C++ therefore
    // changes the page's type without any edit on this line.
    return std::tuple{field("version", &S::version), field("exportDate", &S::exportDate),
                      field("servers", &S::servers)};
  }
};

template <>
struct TsRecord<ipchange::ClusterFiles> {
  using S = ipchange::ClusterFiles;
  static constexpr const char* name = "ClusterFiles";
  static auto fields() {
    return std::tuple{field("proxyFile", &S::proxyFile), field("sbcFile", &S::sbcFile)};
  }
};

// --- The checks. -------------------------------------------------------------------------------

template <>
struct TsRecord<precheck::PreCheckItem> {
  using S = precheck::PreCheckItem;
  static constexpr const char* name = "PreCheckItem";
  static auto fields() {
    return std::tuple{field("id", &S::id),
                      field("name", &S::name),
                      field("status", &S::status),
                      field("message", &S::message),
                      field("messageParts", &S::messageParts, Presence::LeftOut),
                      field("output", &S::output),
                      field("required", &S::required),
                      field("autoFix", &S::autoFix),
                      field("fixMessage", &S::fixMessage),
                      field("error", &S::error)};
  }
};

template <>
struct TsRecord<precheck::PreCheckResult> {
  using S = precheck::PreCheckResult;
  static constexpr const char* name = "PreCheckResult";
  static auto fields() {
    // The two columns are only layout. The order that counts runs along each row: serverType,
    // serverName, success, totalItems and so on, which has to be the order to_json writes.
    return std::tuple{field("serverType", &S::serverType),   field("serverName", &S::serverName),
                      field("success", &S::success),         field("totalItems", &S::totalItems),
                      field("passedItems", &S::passedItems), field("items", &S::items),
                      field("startTime", &S::startTime),     field("endTime", &S::endTime),
                      field("duration", &S::duration)};
  }
};

template <>
struct TsRecord<precheck::TimeSyncItem> {
  using S = precheck::TimeSyncItem;
  static constexpr const char* name = "TimeSyncItem";
  static auto fields() {
    // An item has both `time` and `error` in every case; neither is optional, so a reader has to
    // look at the values to see which of them says something.
    return std::tuple{field("serverType", &S::serverType), field("serverName", &S::serverName),
                      field("time", &S::time), field("error", &S::error)};
  }
};

template <>
struct TsRecord<precheck::TimeSyncResult> {
  using S = precheck::TimeSyncResult;
  static constexpr const char* name = "TimeSyncResult";
  static auto fields() {
    return std::tuple{field("success", &S::success), field("items", &S::items),
                      field("maxDiff", &S::maxDiff), field("message", &S::message),
                      field("messageParts", &S::messageParts, Presence::LeftOut)};
  }
};

template <>
struct TsRecord<precheck::AllPreCheckResult> {
  using S = precheck::AllPreCheckResult;
  static constexpr const char* name = "AllPreCheckResult";
  static auto fields() {
    // In a filled sample only fillOne adds to the depth; the vector and map fillers pass it on
    // unchanged. A server's result here is made at depth 1 and its items at 2. Their members are
    // filled at 3, where a list still gets one element but a record inside it stays at its
    // defaults. That one element is enough for a LeftOut list to be written.
    return std::tuple{field("success", &S::success), field("servers", &S::servers),
                      field("summary", &S::summary), field("timeSync", &S::timeSync)};
  }
};

// --- The pre-check's fixes. ----------------------------------------------------------------------

template <>
struct TsRecord<precheck::FixFile> {
  using S = precheck::FixFile;
  static constexpr const char* name = "FixFile";
  static auto fields() {
    return std::tuple{field("path", &S::path), field("exists", &S::exists), field("copy", &S::copy),
                      field("diff", &S::diff), field("error", &S::error)};
  }
};

template <>
struct TsRecord<precheck::FixView> {
  using S = precheck::FixView;
  static constexpr const char* name = "FixView";
  static auto fields() {
    // `command` has no member behind it, so it is a Computed: its type is given by hand, it has no
    // presence and counts as always written, and fillOne skips it when a sample is filled. It
    // stands between `script` and `files` because that is its place in the JSON.
    return std::tuple{
        field("server", &S::server), field("serverName", &S::serverName), field("check", &S::check),
        field("checkId", &S::checkId), field("status", &S::status), field("message", &S::message),
        field("title", &S::title), field("byNameOnly", &S::byNameOnly), field("script", &S::script),
        // The script as it is sent: through sudo.
        Computed<std::string>{"command"}, field("files", &S::files)};
  }
};

template <>
struct TsRecord<precheck::FixPlan> {
  using S = precheck::FixPlan;
  static constexpr const char* name = "FixPlan";
  static auto fields() {
    // The stamp comes back in FixRequest under the same key, and FixRecord has it as well. The
    // three declarations are independent, so a change to the member's type has to be followed
    // through all of them.
    return std::tuple{field("stamp", &S::stamp), field("precheck", &S::precheck),
                      field("fixes", &S::fixes), field("withoutFix", &S::withoutFix)};
  }
};

template <>
struct TsRecord<precheck::FixChoice> {
  using S = precheck::FixChoice;
  static constexpr const char* name = "FixChoice";
  static auto fields() {
    // A choice is named by `server` and `check` alone. Both keys also stand in FixView and
    // FixOutcome, which lets the page match a choice with the view it came from and with its
    // outcome.
    return std::tuple{field("server", &S::server), field("check", &S::check)};
  }
};

template <>
struct TsRecord<Preferences> {
  using S = Preferences;
  static constexpr const char* name = "Preferences";
  static auto fields() {
    return std::tuple{field("language", &S::language), field("theme", &S::theme),
                      field("form", &S::form)};
  }
};

template <>
struct TsRecord<precheck::FixRequest> {
  using S = precheck::FixRequest;
  static constexpr const char* name = "FixRequest";
  static auto fields() { return std::tuple{field("stamp", &S::stamp), field("fixes", &S::fixes)}; }
};

template <>
struct TsRecord<precheck::FixOutcome> {
  using S = precheck::FixOutcome;
  static constexpr const char* name = "FixOutcome";
  static auto fields() {
    // Read this along the rows as well: `server`, `serverName`, `check`, `title`, `state`,
    // `before`, `after` and onwards. `before` and `after` are required keys, so a value that is
    // not known still has to be written in the form its member type gives.
    return std::tuple{field("server", &S::server),  field("serverName", &S::serverName),
                      field("check", &S::check),    field("title", &S::title),
                      field("state", &S::state),    field("before", &S::before),
                      field("after", &S::after),    field("script", &S::script),
                      field("files", &S::files),    field("output", &S::output),
                      field("error", &S::error),    field("startTime", &S::startTime),
                      field("endTime", &S::endTime)};
  }
};

template <>
struct TsRecord<precheck::FixRecord> {
  using S = precheck::FixRecord;
  static constexpr const char* name = "FixRecord";
  static auto fields() {
    return std::tuple{field("stamp", &S::stamp), field("success", &S::success),
                      field("startTime", &S::startTime), field("endTime", &S::endTime),
                      field("fixes", &S::fixes)};
  }
};

template <>
struct TsRecord<ipchange::DNSCheckResult> {
  using S = ipchange::DNSCheckResult;
  static constexpr const char* name = "DNSCheckResult";
  static auto fields() {
    // The keys are spelled `expectedIp` and `resolvedIp`, while ServerConfig uses `publicIP`. Keys
    // are plain strings that the compiler cannot compare with to_json, so the spelling has to be
    // copied exactly.
    return std::tuple{field("domain", &S::domain),
                      field("expectedIp", &S::expectedIp),
                      field("resolvedIp", &S::resolvedIp),
                      field("match", &S::match),
                      field("error", &S::error, Presence::LeftOut),
                      field("errorParts", &S::errorParts, Presence::LeftOut)};
  }
};

// --- Steps, the switch and validation. ---------------------------------------------------------

template <>
struct TsRecord<ipchange::StepResult> {
  using S = ipchange::StepResult;
  static constexpr const char* name = "StepResult";
  static auto fields() {
    // startTime and endTime are Computed because to_json writes them as strings that are not a
    // member's own value. `duration` is an ordinary field with its member's type. A sample cannot
    // fill the two times directly; they come from whatever to_json makes of the record's other
    // contents.
    return std::tuple{
        field("stepId", &S::stepId), field("name", &S::name), field("server", &S::server),
        field("command", &S::command), field("success", &S::success), field("message", &S::message),
        field("messageParts", &S::messageParts, Presence::LeftOut), field("output", &S::output),
        field("error", &S::error), Computed<std::string>{"startTime"},
        Computed<std::string>{"endTime"}, field("duration", &S::duration),
        // A best-effort step whose command failed: done, its error kept.
        field("warning", &S::warning, Presence::LeftOut)};
  }
};

template <>
struct TsRecord<ipchange::IPSwitchResult> {
  using S = ipchange::IPSwitchResult;
  static constexpr const char* name = "IPSwitchResult";
  static auto fields() {
    // The key and the member differ in case here: `oldIp` is written from oldIP and `newIp` from
    // newIP. Making them alike would rename the key for the page.
    return std::tuple{field("server", &S::server),
                      field("oldIp", &S::oldIP),
                      field("newIp", &S::newIP),
                      field("success", &S::success),
                      field("message", &S::message),
                      field("messageParts", &S::messageParts, Presence::LeftOut),
                      field("error", &S::error, Presence::LeftOut)};
  }
};

template <>
struct TsRecord<ipchange::ValidationCheckItem> {
  using S = ipchange::ValidationCheckItem;
  static constexpr const char* name = "ValidationCheckItem";
  static auto fields() {
    // messageParts disappears when empty, but messageKey next to it is always written, possibly as
    // an empty value.
    return std::tuple{field("name", &S::name),
                      field("process", &S::process),
                      field("ports", &S::ports),
                      field("minPort", &S::minPort),
                      field("success", &S::success),
                      field("message", &S::message),
                      field("messageParts", &S::messageParts, Presence::LeftOut),
                      field("messageKey", &S::messageKey)};
  }
};

template <>
struct TsRecord<ipchange::ServerValidationResult> {
  using S = ipchange::ServerValidationResult;
  static constexpr const char* name = "ServerValidationResult";
  static auto fields() {
    // `summary` is always present and summaryParts only when it has content, the same pairing as
    // message and messageParts in the other results. The page can thus fall back on the plain text
    // whenever the parts are missing.
    return std::tuple{field("serverType", &S::serverType),
                      field("serverName", &S::serverName),
                      field("success", &S::success),
                      field("items", &S::items),
                      field("summary", &S::summary),
                      field("summaryParts", &S::summaryParts, Presence::LeftOut),
                      field("startTime", &S::startTime),
                      field("endTime", &S::endTime),
                      field("duration", &S::duration)};
  }
};

template <>
struct TsRecord<ipchange::AllValidationResult> {
  using S = ipchange::AllValidationResult;
  static constexpr const char* name = "AllValidationResult";
  static auto fields() {
    return std::tuple{
        field("success", &S::success), field("servers", &S::servers), field("summary", &S::summary),
        field("summaryParts", &S::summaryParts, Presence::LeftOut), field("report", &S::report)};
  }
};

template <>
struct TsRecord<ipchange::ValidationReport> {
  using S = ipchange::ValidationReport;
  static constexpr const char* name = "ValidationReport";
  static auto fields() { return std::tuple{field("en", &S::en), field("zh", &S::zh)}; }
};

// --- What phase 4 changes. ---------------------------------------------------------------------

template <>
struct TsRecord<ipchange::UntouchedAddress> {
  using S = ipchange::UntouchedAddress;
  static constexpr const char* name = "UntouchedAddress";
  static auto fields() {
    return std::tuple{field("address", &S::address), field("why", &S::why), field("old", &S::old)};
  }
};

template <>
struct TsRecord<ipchange::FileView> {
  using S = ipchange::FileView;
  // The views of what phase 4 changes are called ...Diff for the page. The name need not match the
  // C++ type, but whoever searches the frontend for FileView will not find this record under it.
  static constexpr const char* name = "FileDiff";
  static auto fields() {
    return std::tuple{field("server", &S::server),       field("path", &S::path),
                      field("steps", &S::steps),         field("state", &S::state),
                      field("diff", &S::diff),           field("error", &S::error),
                      field("untouched", &S::untouched), field("copy", &S::copy)};
  }
};

template <>
struct TsRecord<ipchange::RowChange> {
  using S = ipchange::RowChange;
  static constexpr const char* name = "RowChange";
  static auto fields() {
    return std::tuple{field("row", &S::row), field("column", &S::column),
                      field("before", &S::before), field("after", &S::after)};
  }
};

template <>
struct TsRecord<ipchange::StatementView> {
  using S = ipchange::StatementView;
  static constexpr const char* name = "StatementDiff";
  static auto fields() {
    return std::tuple{
        field("id", &S::id),       field("table", &S::table),     field("statement", &S::statement),
        field("query", &S::query), field("matched", &S::matched), field("changes", &S::changes),
        field("error", &S::error)};
  }
};

template <>
struct TsRecord<ipchange::TableView> {
  using S = ipchange::TableView;
  static constexpr const char* name = "TableDiff";
  static auto fields() {
    return std::tuple{field("table", &S::table), field("state", &S::state), field("diff", &S::diff),
                      field("error", &S::error)};
  }
};

template <>
struct TsRecord<ipchange::ChangeView> {
  using S = ipchange::ChangeView;
  // This name keeps two records apart: workflow::JournalView takes "ChangeView" further down. If
  // ipchange::ChangeView used its own C++ name here, record() would find "ChangeView" already
  // declared when it reached the second of the two and return it, and the page would get one
  // interface for two different records.
  static constexpr const char* name = "ChangeDiff";
  static auto fields() {
    return std::tuple{field("files", &S::files), field("statements", &S::statements),
                      field("tables", &S::tables), field("dump", &S::dump)};
  }
};

// --- The change journal. -----------------------------------------------------------------------

template <>
struct TsRecord<workflow::Holder> {
  using S = workflow::Holder;
  static constexpr const char* name = "ChangeHolder";
  static auto fields() {
    return std::tuple{field("user", &S::user), field("machine", &S::machine),
                      field("program", &S::program), field("pid", &S::pid),
                      field("since", &S::since)};
  }
};

template <>
struct TsRecord<workflow::JournalItem> {
  using S = workflow::JournalItem;
  static constexpr const char* name = "ChangeItem";
  static auto fields() {
    // `state` is declared as a string although the member has a type of its own. An enum would not
    // compile with plain field(), since it is neither arithmetic nor a declared record and TsType
    // would stop at its static_assert. A filled sample leaves an enum at its zero value, which
    // does no harm because the key is always written.
    return std::tuple{
        field("id", &S::id),           field("phase", &S::phase),
        field("server", &S::server),   fieldAs<std::string>("state", &S::state),
        field("started", &S::started), field("ended", &S::ended),
        field("message", &S::message), field("messageParts", &S::messageParts, Presence::LeftOut),
        field("error", &S::error),     field("command", &S::command)};
  }
};

template <>
struct TsRecord<workflow::JournalSummary> {
  using S = workflow::JournalSummary;
  static constexpr const char* name = "ChangeSummary";
  static auto fields() {
    // No key is optional here. If a member is a std::optional, its declared type ends in `| null`
    // through TsType, so to_json has to write null for it and not leave the key out.
    return std::tuple{field("id", &S::id), field("began", &S::began), field("state", &S::state),
                      field("cluster", &S::cluster), field("by", &S::by),
                      field("stoppedAt", &S::stoppedAt), field("stoppedState", &S::stoppedState),
                      // Another program drives the change now.
                      field("heldBy", &S::heldBy)};
  }
};

template <>
struct TsRecord<workflow::JournalView> {
  using S = workflow::JournalView;
  // This is the journal's view, not ipchange::ChangeView, which the page knows as ChangeDiff.
  static constexpr const char* name = "ChangeView";
  static auto fields() {
    // `record` is the one Nullable key in this header. Nullable first takes off an optional or
    // shared_ptr around the type and then adds `| null` once, so the result is never `T | null |
    // null`. The key itself is always present.
    return std::tuple{field("id", &S::id), field("began", &S::began), field("by", &S::by),
                      field("cluster", &S::cluster), field("state", &S::state),
                      // Without passwords; null in a journal that holds none.
                      field("record", &S::record, Presence::Nullable), field("items", &S::items),
                      field("stoppedAt", &S::stoppedAt), field("stoppedState", &S::stoppedState),
                      field("resumeFrom", &S::resumeFrom), field("resumeAsks", &S::resumeAsks),
                      field("notDone", &S::notDone)};
  }
};

template <>
struct TsRecord<workflow::BackupCopy> {
  using S = workflow::BackupCopy;
  static constexpr const char* name = "BackupCopy";
  static auto fields() {
    return std::tuple{field("backupId", &S::backupId), field("server", &S::server),
                      field("copy", &S::copy),         field("target", &S::target),
                      field("size", &S::size),         field("sha256", &S::sha256),
                      field("owner", &S::owner),       field("mode", &S::mode)};
  }
};

template <>
struct TsRecord<BackupCopiesFound> {
  using S = BackupCopiesFound;
  static constexpr const char* name = "BackupCopies";
  static auto fields() {
    return std::tuple{field("change", &S::change), field("copies", &S::copies),
                      field("order", &S::order)};
  }
};

// --- The catalogue and the plan. ---------------------------------------------------------------

template <>
struct TsRecord<ipchange::CatalogueStep> {
  using S = ipchange::CatalogueStep;
  static constexpr const char* name = "CatalogueStep";
  static auto fields() {
    // PlanItem repeats six of these keys (id, server, operation, pauseSeconds, runsWith,
    // askBefore) from a different C++ type. Nothing ties the two lists together, so a key added to
    // one does not appear in the other.
    return std::tuple{field("id", &S::id),
                      field("key", &S::key),
                      field("server", &S::server),
                      field("operation", &S::operation),
                      field("pauseSeconds", &S::pauseSeconds),
                      field("runsWith", &S::runsWith),
                      field("askBefore", &S::askBefore)};
  }
};

template <>
struct TsRecord<ipchange::CataloguePhase> {
  using S = ipchange::CataloguePhase;
  static constexpr const char* name = "CataloguePhase";
  static auto fields() {
    return std::tuple{field("number", &S::number), field("runAll", &S::runAll),
                      field("steps", &S::steps)};
  }
};

template <>
struct TsRecord<workflow::PlanItem> {
  using S = workflow::PlanItem;
  static constexpr const char* name = "PlanItem";
  static auto fields() {
    // Compared with CatalogueStep, an item carries its `phase` directly, where a catalogue step is
    // found inside a CataloguePhase, and it has no `key`. makesCopies and completes exist only
    // here.
    return std::tuple{field("id", &S::id),
                      field("phase", &S::phase),
                      field("server", &S::server),
                      field("operation", &S::operation),
                      field("pauseSeconds", &S::pauseSeconds),
                      field("runsWith", &S::runsWith),
                      field("askBefore", &S::askBefore),
                      field("makesCopies", &S::makesCopies),
                      field("completes", &S::completes)};
  }
};

template <>
struct TsRecord<workflow::RestoreItem> {
  using S = workflow::RestoreItem;
  static constexpr const char* name = "RestoreItem";
  static auto fields() {
    return std::tuple{field("id", &S::id), field("undoes", &S::undoes),
                      field("operation", &S::operation), field("reverts", &S::reverts)};
  }
};

template <>
struct TsRecord<workflow::Plan> {
  using S = workflow::Plan;
  static constexpr const char* name = "Plan";
  static auto fields() {
    // `items` is named first, so PlanItem is declared before RestoreItem, and both before Plan.
    // Swapping the two fields would change the JSON order and, where nothing has reached these
    // records earlier, the order of the generated interfaces too.
    return std::tuple{field("items", &S::items), field("restores", &S::restores)};
  }
};

}  // namespace tesk::app
