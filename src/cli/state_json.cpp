/*
 * Builds the --json texts with one JsonWriter per report. beginReport opens the outer object and
 * writes the fields every report shares, and the write helpers then add one section each by
 * chaining key and value calls. The public function closes the outer object with its last
 * endObject before taking the text. Some helpers open and close their own object (writeCommand,
 * writeDrift), while others write into one the caller opened (writeShell, beginFinding), so each
 * begin must meet its end in the caller's order.
 */
#include "cli/state_json.h"

#include "cli/installation.h"
#include "cli/vxcontrol.h"
#include "qfw/json_writer.h"

namespace vx::cli {
namespace {

using qfw::JsonWriter;

// Each name function lists the named values and lets the last one, and any value outside the
// enumeration, fall through to the closing return, so every input yields a word.
const char* bindingName(Binding binding) {
  switch (binding) {
    case Binding::GroupPolicy: return "group-policy";
    case Binding::Local: return "local";
    case Binding::None: break;
  }
  return "none";
}

const char* statusName(CommandStatus status) {
  switch (status) {
    case CommandStatus::Audited: return "audited";
    case CommandStatus::Suspended: return "suspended";
    case CommandStatus::NotWrapped: return "not-wrapped";
    case CommandStatus::ProgramGone: return "program-gone";
    case CommandStatus::Missing: break;
  }
  return "missing";
}

const char* nssName(NssAnswer::State state) {
  switch (state) {
    case NssAnswer::Active: return "active";
    case NssAnswer::Inactive: return "inactive";
    case NssAnswer::Unknown: break;
  }
  return "unknown";
}

const char* useName(ConfigurationState::Use use) {
  switch (use) {
    case ConfigurationState::Used: return "used";
    case ConfigurationState::Refused: return "refused";
    case ConfigurationState::Absent: break;
  }
  return "absent";
}

// Fields that keep their absence as an empty string are written as JSON null rather than as "".
std::optional<std::string> unlessEmpty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Opens the report's object with the fields every report has.
void beginReport(JsonWriter& json, const char* kind) {
  // The object stays open: the calling report closes it, so its own fields land beside these.
  json.beginObject().key("schema_version").number(kStateSchemaVersion);
  json.key("report").string(kind).key("tool_version").string(kVersionText);
}

void writeStrings(JsonWriter& json, const std::vector<std::string>& texts) {
  json.beginArray();
  for (const std::string& text : texts) json.string(text);
  json.endArray();
}

void writeInstallation(JsonWriter& json, const InstallationState& state) {
  json.key("installation").beginObject().key("binding").string(bindingName(state.binding));
  // The name is null unless the host is bound, whatever state.name holds.
  json.key("name").stringOrNull(state.bound() ? std::optional<std::string>(state.name) : std::nullopt);
  json.key("error").stringOrNull(state.error).key("available");
  // available is null when the installations were not listed or the listing failed, and an empty
  // array only when a listing found none; available_error tells the two null cases apart.
  if (state.listed && !state.listingError) {
    json.beginArray();
    for (const auto& installation : sortedInstallations(state.available)) {
      json.beginObject().key("name").string(installation->installationName());
      json.key("id").string(installation->installationId()).endObject();
    }
    json.endArray();
  } else {
    json.null();
  }
  json.key("available_error").stringOrNull(state.listingError).key("unloadable");
  writeStrings(json, state.unloadable);
  json.endObject();
}

void writeShell(JsonWriter& json, const ShellState& shell) {
  // Writes three fields into an object the caller has opened and will close.
  json.key("path").string(shell.path).key("listed").boolean(shell.listed).key("exists").boolean(shell.exists);
}

void writeSessions(JsonWriter& json, const SessionState& sessions) {
  json.key("sessions").beginObject().key("product_shell").beginObject();
  writeShell(json, sessions.productShell);
  json.endObject().key("twin_shells").beginArray();
  for (const TwinShell& twin : sessions.twins) {
    json.beginObject().key("shell").string(twin.shell).key("twin").beginObject();
    writeShell(json, twin.twin);
    // Two closes: the inner twin object, then the entry opened at the top of the loop.
    json.endObject().endObject();
  }
  json.endArray().key("shell_list_error").stringOrNull(sessions.shellListError);
  // nss_module groups the daemon's answer, its error (null when empty) and the passwd line flag;
  // it is closed after passwd_line, before the session-wide flags.
  json.key("nss_module").beginObject().key("daemon").string(nssName(sessions.daemon.state));
  json.key("daemon_error").stringOrNull(unlessEmpty(sessions.daemon.error));
  json.key("passwd_line").boolean(sessions.passwdLine).endObject();
  json.key("purposely_disabled").boolean(sessions.purposelyDisabled);
  json.key("directory_agent").boolean(sessions.directoryAgent).key("audited_links").beginArray();
  for (const AuditedLink& link : sessions.auditedLinks)
    json.beginObject().key("path").string(link.path).key("target").string(link.target).endObject();
  // The last endObject closes sessions, opened on the first line.
  json.endArray().key("audited_links_error").stringOrNull(sessions.auditedLinksError).endObject();
}

void writeCommand(JsonWriter& json, const CommandState& command) {
  json.beginObject().key("path").string(command.path).key("state").string(statusName(command.status));
  json.key("tracked").boolean(command.tracked).key("suspended").boolean(command.suspended);
  json.key("package").stringOrNull(command.package).endObject();
}

// A finding's fields, its object left open.
void beginFinding(JsonWriter& json, const host::DriftFinding& finding) {
  // Left open so repairJson can add its repaired flag before closing; writeDrift closes it at
  // once.
  json.beginObject().key("code").string(finding.code).key("path").string(finding.path);
  json.key("repair").string(finding.repair);
}

// The key names the section, so the same shape serves as drift in status and verify and as after
// in repair.
void writeDrift(JsonWriter& json, const char* key, const host::DriftReport& report) {
  json.key(key).beginObject().key("findings").beginArray();
  for (const host::DriftFinding& finding : report.findings) {
    beginFinding(json, finding);
    json.endObject();
  }
  json.endArray().key("unchecked");
  writeStrings(json, report.unchecked);
  json.endObject();
}

}  // namespace

std::string hostStateJson(const HostState& state) {
  JsonWriter json;
  beginReport(json, "status");
  writeInstallation(json, state.installation);
  writeSessions(json, state.sessions);
  json.key("continue_without_daemon").boolean(state.continueWithoutDaemon).key("commands").beginArray();
  for (const CommandState& command : state.commands) writeCommand(json, command);
  json.endArray().key("command_record_errors");
  writeStrings(json, state.commandRecordErrors);
  json.key("fallback_shell").beginObject().key("path").string(state.fallbackShell);
  json.key("executable").boolean(state.fallbackShellExecutable).endObject();
  json.key("configuration").beginObject().key("path").string(state.configuration.path);
  json.key("state").string(useName(state.configuration.use));
  json.key("reason").stringOrNull(unlessEmpty(state.configuration.reason)).endObject();
  writeDrift(json, "drift", state.drift);
  // This endObject closes the object beginReport opened; the text is taken only after it.
  return json.endObject().text();
}

std::string commandJson(const CommandState& command) {
  JsonWriter json;
  beginReport(json, "command");
  json.key("command");
  writeCommand(json, command);
  return json.endObject().text();
}

// exitStatus is written as given, not derived from the report.
std::string verifyJson(const host::DriftReport& report, int exitStatus) {
  JsonWriter json;
  beginReport(json, "verify");
  writeDrift(json, "drift", report);
  json.key("exit_status").number(exitStatus);
  return json.endObject().text();
}

std::string repairJson(const RepairOutcome& outcome) {
  JsonWriter json;
  beginReport(json, "repair");
  json.key("findings").beginArray();
  // Pairs each finding from before the repair with the repaired entry at the same index, so
  // outcome.repaired must hold at least as many entries as before.findings.
  for (size_t i = 0; i < outcome.before.findings.size(); ++i) {
    beginFinding(json, outcome.before.findings[i]);
    json.key("repaired").boolean(outcome.repaired[i]).endObject();
  }
  json.endArray();
  writeDrift(json, "after", outcome.after);
  json.key("exit_status").number(outcome.status());
  return json.endObject().text();
}

}  // namespace vx::cli
