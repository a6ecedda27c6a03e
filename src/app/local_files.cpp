/*
 * Turns an operator's choice in a native dialog into a whole-file read or a replacing write. Each
 * call builds its DialogOptions, shows them through showSave or showOpen, takes an empty path as a
 * cancel, and only then touches the disk through readWholeFile or replaceFile. The server-settings
 * file also passes through to_json and from_json, with passwords removed before export, while the
 * other saves write the text they are given and share one course, saveText. Nothing is kept
 * between calls, and failures come back wrapped with the step that failed.
 */
#include "app/local_files.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/json_text.h"
#include "core/timefmt.h"
#include "platform/files.h"

namespace tesk::app {
namespace {

using nlohmann::ordered_json;

// Applies to new files only: replaceFile runs with its default ExistingMode::Keep, so saving over
// a regular file that is 0600 leaves it 0600.
constexpr unsigned kFileMode = 0644;

const FileFilter kJsonFilter{"JSON Files (*.json)", "*.json"};
const FileFilter kAllFilter{"All Files (*.*)", "*.*"};
const FileFilter kTextFilter{"Text Files (*.txt)", "*.txt"};

// The cast drops the fraction: a time 1700000000.9 s after the epoch gives 1700000000, so two
// proposals within one second carry the same number.
long long unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Each progress line leaves at once (the operator may be watching a console while a dialog is
// open) and in one write, so lines of concurrent calls do not splice into each other.
void say(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

Error noWindow() {
  return Error("no window is available for a file dialog", ErrorKind::NotSupported);
}

// A door without a window passes null, which becomes a NotSupported error here. The pointer is
// dereferenced only in this function and showOpen, so new dialog calls should go through them too.
Result<std::string> showSave(Dialogs* dialogs, const DialogOptions& options) {
  if (dialogs == nullptr) return fail(noWindow());
  return dialogs->SaveFileDialog(options);
}

Result<std::string> showOpen(Dialogs* dialogs, const DialogOptions& options) {
  if (dialogs == nullptr) return fail(noWindow());
  return dialogs->OpenFileDialog(options);
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the loop would
// not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

void to_json(ordered_json& j, const ServerConfigFile& f) {
  // Made an object explicitly, since a default-constructed value is null: with no servers the file
  // says {} and not null.
  ordered_json servers = ordered_json::object();
  for (const auto& [label, server] : f.servers) servers[label] = server;
  j = ordered_json{{"version", f.version}, {"exportDate", f.exportDate}, {"servers", servers}};
}

void from_json(const ordered_json& j, ServerConfigFile& f) {
  // Clears what `f` held before, so a key missing from `j` ends up empty and does not keep an old
  // value.
  f = ServerConfigFile{};
  if (!j.is_object()) {
    // 302 is the library's own id for a value of the wrong type, so this check fails in the same
    // way as the get<std::string>() calls below.
    throw ordered_json::type_error::create(
        302, fmt::format("type must be object, but is {}", j.type_name()), &j);
  }
  // Null counts as missing. Any other non-string, such as {"version": 1}, throws from get.
  if (auto it = j.find("version"); it != j.end() && !it->is_null())
    f.version = it->get<std::string>();
  if (auto it = j.find("exportDate"); it != j.end() && !it->is_null()) {
    f.exportDate = it->get<std::string>();
  }
  if (auto it = j.find("servers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw ordered_json::type_error::create(
          302, fmt::format("servers: type must be object, but is {}", it->type_name()), &*it);
    }
    for (const auto& [label, value] : it->items()) {
      ssh::ServerConfig s;
      // A label whose value is null still gets an entry, with a default record.
      if (!value.is_null()) {
        if (!value.is_object()) {
          throw ordered_json::type_error::create(
              302,
              fmt::format("servers.{}: type must be object, but is {}", label, value.type_name()),
              &value);
        }
        s = value.get<ssh::ServerConfig>();
      }
      f.servers.emplace(label, std::move(s));
    }
  }
}

Result<std::string> encodeServerConfigFile(const ServerConfigFile& f) {
  try {
    // Text outside ASCII is written as it is, and invalid UTF-8 becomes the replacement character
    // where the default handler would throw.
    std::string text = ordered_json(f).dump(2, ' ', false, ordered_json::error_handler_t::replace);
    // These three bytes occur only inside strings in the dumped text, so a plain replace is
    // exact; the escapes keep the file harmless if it is ever pasted into HTML.
    text = replaceAll(std::move(text), "&", "\\u0026");
    text = replaceAll(std::move(text), "<", "\\u003c");
    return replaceAll(std::move(text), ">", "\\u003e");
  } catch (const std::exception& e) {
    return fail(Error(jsonErrorText(e), ErrorKind::Parse));
  }
}

ssh::ServerConfig withoutPasswords(const ssh::ServerConfig& s) {
  // The copy is deep, so the caller's (possibly shared) jump hosts keep their passwords; the
  // chain is walked without recursion.
  ssh::ServerConfig out = s;
  // Starts at the copy itself, so a server reached through two jump hosts has three links cleared.
  for (ssh::ServerConfig* link = &out; link != nullptr; link = link->jumpHost.get()) {
    link->sshPassword.clear();
    link->sshKeyPassphrase.clear();  // the key file's path stays: it is no secret
  }
  return out;
}

DialogOptions exportConfigDialog(std::chrono::system_clock::time_point now) {
  return {"Export Server Configuration",
          fmt::format("tesk-servers-config-{}.json", localDate(now)),
          {kJsonFilter}};
}

DialogOptions importConfigDialog() { return {"Import Server Configuration", "", {kJsonFilter}}; }

// Takes the time as an argument, so the proposed name can be worked out for a known moment:
// 1700000000 s gives ip-change-config-1700000000.json.
DialogOptions saveConfigDialog(std::chrono::system_clock::time_point now) {
  return {"保存配置文件",
          fmt::format("ip-change-config-{}.json", unixSeconds(now)),
          {kJsonFilter, kAllFilter}};
}

DialogOptions loadConfigDialog() { return {"选择配置文件", "", {kJsonFilter, kAllFilter}}; }

// Private keys have no name ending of their own (id_ed25519, server.pem, key.ppk is not one).
DialogOptions chooseKeyFileDialog() { return {"选择 SSH 私钥文件", "", {kAllFilter}}; }

Result<std::optional<std::string>> chooseKeyFile(Dialogs* dialogs) {
  auto path = showOpen(dialogs, chooseKeyFileDialog());
  if (!path) return fail(wrap("failed to show open dialog", path.error()));
  // The dialog reports a cancel as an empty path; giving no value keeps callers from taking it for
  // a file name.
  if (path->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(*path);
}

DialogOptions exportReportDialog(std::chrono::system_clock::time_point now) {
  return {"导出验证报告",
          fmt::format("validation-report-{}.txt", unixSeconds(now)),
          {kTextFilter, kAllFilter}};
}

Status exportConfig(Dialogs* dialogs, const ServerMap& servers) {
  auto path = showSave(dialogs, exportConfigDialog(std::chrono::system_clock::now()));
  if (!path) return fail(wrap("failed to show save dialog", path.error()));
  // A cancel counts as success here, so the caller cannot tell it from a finished export.
  if (path->empty()) return {};

  // The clock is read again once the dialog has closed, so exportDate is the time of writing and
  // can fall on a later day than the one in the proposed name.
  ServerConfigFile file{"1.0", formatRfc3339(std::chrono::system_clock::now()), {}};
  // Passwords must go before encoding, because encodeServerConfigFile writes whatever its input
  // holds.
  for (const auto& [label, server] : servers) file.servers.emplace(label, withoutPasswords(server));
  auto text = encodeServerConfigFile(file);
  if (!text) return fail(wrap("failed to marshal config", text.error()));
  if (auto st = replaceFile(pathFromUtf8(*path), *text, kFileMode); !st) {
    return fail(wrap("failed to write file", st.error()));
  }
  return {};
}

Result<std::optional<ServerConfigFile>> importConfig(Dialogs* dialogs) {
  auto path = showOpen(dialogs, importConfigDialog());
  if (!path) return fail(wrap("failed to show open dialog", path.error()));
  if (path->empty()) return std::optional<ServerConfigFile>{};

  auto text = readWholeFile(pathFromUtf8(*path));
  if (!text) return fail(wrap("failed to read file", text.error()));
  // Bad content is caught in two stages: parseJson refuses text that is not JSON, and get below
  // throws on JSON of the wrong shape, such as [] or {"servers": 1}. Both give the same "failed to
  // parse config" wrapping.
  auto document = parseJson(*text);
  if (!document) return fail(wrap("failed to parse config", document.error()));
  try {
    return std::optional<ServerConfigFile>(document->get<ServerConfigFile>());
  } catch (const std::exception& e) {
    return fail(wrap("failed to parse config", Error(jsonErrorText(e), ErrorKind::Parse)));
  }
}

namespace {

// The course both text saves share. They differ in their opening line, the words before the
// path, the closing line, and whether a cancel is an error.
struct SaveCourse {
  // These are views, so the texts must outlive the call to saveText; the callers pass literals.
  std::string_view calledLine;
  std::string_view writingWords;
  std::string_view doneLine;
  // True makes a cancel fail with ErrorKind::Cancelled; false makes it end as a success with
  // nothing written.
  bool cancelIsError;
};

// Every way out prints its own line before returning, so the console shows how the save ended as
// well as the caller's Status.
Status saveText(Dialogs* dialogs, const DialogOptions& options, const std::string& text,
                const SaveCourse& course) {
  say(course.calledLine);
  auto path = showSave(dialogs, options);
  if (!path) {
    say(fmt::format("Error showing save dialog: {}", path.error().text()));
    return fail(wrap("failed to show save dialog", path.error()));
  }
  // Printed before the cancel check, so a cancelled dialog shows this line with nothing after the
  // colon.
  say(fmt::format("Dialog returned, filePath: {}", *path));
  if (path->empty()) {
    say("User cancelled the dialog");
    if (course.cancelIsError) return fail("user cancelled", ErrorKind::Cancelled);
    return {};
  }
  say(fmt::format("{}: {}", course.writingWords, *path));
  if (auto st = replaceFile(pathFromUtf8(*path), text, kFileMode); !st) {
    say(fmt::format("Error writing file: {}", st.error().text()));
    return fail(wrap("failed to write file", st.error()));
  }
  // Reached only after replaceFile has flushed the new file and renamed it into place.
  say(course.doneLine);
  return {};
}

}  // namespace

Status saveConfigToFile(Dialogs* dialogs, const std::string& text) {
  return saveText(dialogs, saveConfigDialog(std::chrono::system_clock::now()), text,
                  {"SaveConfigToFile called, showing dialog...", "Writing to file",
                   "File written successfully", /*cancelIsError=*/true});
}

Result<std::string> loadConfigFromFile(Dialogs* dialogs) {
  auto path = showOpen(dialogs, loadConfigDialog());
  if (!path) return fail(wrap("failed to show open dialog", path.error()));
  // An empty file gives the same answer as a cancel. The text is not parsed here, so its form is
  // for the caller to check.
  if (path->empty()) return std::string();
  auto text = readWholeFile(pathFromUtf8(*path));
  if (!text) return fail(wrap("failed to read file", text.error()));
  return *text;
}

Status exportValidationReport(Dialogs* dialogs, const std::string& text) {
  return saveText(
      dialogs, exportReportDialog(std::chrono::system_clock::now()), text,
      {"ExportValidationReport called, showing save dialog...", "Writing report to file",
       "Report exported successfully", /*cancelIsError=*/false});
}

// `json` picks both the ending and the first filter, so the two agree: id c1 with true proposes
// change-record-c1.json and lists JSON files before all files.
DialogOptions exportChangeRecordDialog(const std::string& changeId, bool json) {
  return {"导出变更记录",
          fmt::format("change-record-{}.{}", changeId, json ? "json" : "txt"),
          {json ? kJsonFilter : kTextFilter, kAllFilter}};
}

// `json` shapes only the dialog and `text` is written as given, so the caller must pass text
// already in that format. exportChangeRecordOp builds the text first, so a record that cannot be
// read fails before a dialog opens.
Status exportChangeRecord(Dialogs* dialogs, const std::string& changeId, bool json,
                          const std::string& text) {
  return saveText(
      dialogs, exportChangeRecordDialog(changeId, json), text,
      {"ExportChangeRecord called, showing save dialog...", "Writing change record to file",
       "Change record exported successfully", /*cancelIsError=*/false});
}

DialogOptions exportPreCheckRecordDialog(const std::string& stamp, bool json) {
  return {"导出预检修复记录",
          fmt::format("precheck-fixes-{}.{}", stamp, json ? "json" : "txt"),
          {json ? kJsonFilter : kTextFilter, kAllFilter}};
}

// `stamp` serves only the proposed name; the operator may choose another, and the content comes
// from `text` alone.
Status exportPreCheckRecord(Dialogs* dialogs, const std::string& stamp, bool json,
                            const std::string& text) {
  return saveText(
      dialogs, exportPreCheckRecordDialog(stamp, json), text,
      {"ExportPreCheckRecord called, showing save dialog...", "Writing pre-check record to file",
       "Pre-check record exported successfully", /*cancelIsError=*/false});
}

}  // namespace tesk::app
