#include "directory_fixture.h"

#include <set>
#include <stdexcept>

#include "e2e.h"
#include "qfw/guid.h"

namespace vx::e2e {
namespace {

// Standard base64 with '=' padding: each full group of three bytes becomes four characters, and
// one or two leftover bytes are padded out to four. Five bytes, for example, give 8 characters
// ending in one '='; an empty input gives an empty string.
std::string base64(const std::string& bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {table[v >> 18], table[v >> 12 & 63], table[v >> 6 & 63], table[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {table[v >> 18], table[v >> 12 & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {table[v >> 18], table[v >> 12 & 63], table[v >> 6 & 63], '='};
  }
  return out;
}

// The object GUID as the directory stores it (first three fields little-endian).
std::string wireBytes(const std::string& guidText) {
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  qfw::Guid guid = qfw::Guid::parse(guidText);
  std::string bytes;
  for (int i : order) bytes += static_cast<char>(guid.bytes[i]);
  return bytes;
}

// LDIF values that need it are written base64-encoded.
std::string ldifLine(const std::string& name, const std::string& value) {
  // A value stays plain only if it is nonempty, does not start with a space, ':' or '<', does not
  // end with a space, and has only bytes 0x20–0x7e. Anything else, such as an empty value or GUID
  // bytes outside that range, takes the "name:: base64" form.
  bool plain = !value.empty() && value.front() != ' ' && value.front() != ':' && value.front() != '<' &&
               value.back() != ' ';
  for (unsigned char c : value) plain = plain && c >= 0x20 && c < 0x7f;
  return plain ? name + ": " + value + "\n" : name + ":: " + base64(value) + "\n";
}

}  // namespace

ScpObject installationObject(const std::string& name, const std::string& id, const std::string& guid,
                             const std::string& container) {
  ScpObject object;
  // For example, the Production sample gets the cn "Production-5b0c8f2e".
  object.cn = name + "-" + guid.substr(0, 8);
  object.guid = guid;
  object.keywords = {kInstallationVersionKeyword, "InstallationId:" + id, "InstallationName:" + name};
  object.container = container;
  return object;
}

std::vector<ScpObject> sampleInstallations() {
  ScpObject production = installationObject("Production", kProductionId, kProductionGuid);
  production.bindings = {"InstanceName:collector1,BindingType:1,BindingInfo:collector1.corp.example\\:5100"};
  ScpObject staging = installationObject("Staging", kStagingId, kStagingGuid);
  staging.bindings = {"InstanceName:collector2,BindingType:1,SiteName:Lab"};
  return {production, staging};
}

RunResult vxcontrol(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/vxcontrol"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

void writePolicy(const std::string& text) {
  makeDirs("/var/quorvanevx");
  writeFile("/var/quorvanevx/Registry.pol", text);
}

std::string directoryLdif(const std::vector<ScpObject>& objects) {
  // The suffix entry comes first, then one organizationalUnit per distinct container, then the
  // objects, so each parent entry precedes the entries under it.
  std::string suffix = kDirectorySuffix;
  std::string ldif = "dn: " + suffix + "\nobjectClass: dcObject\nobjectClass: organization\ndc: corp\no: Corp\n\n";
  std::set<std::string> containers;
  for (const ScpObject& object : objects) {
    // The set skips containers already written, so they come out in the order the objects first
    // name them.
    if (!containers.insert(object.container).second) continue;
    ldif += "dn: ou=" + object.container + "," + suffix + "\nobjectClass: organizationalUnit\nou: " +
            object.container + "\n\n";
  }
  for (const ScpObject& object : objects) {
    ldif += "dn: cn=" + object.cn + ",ou=" + object.container + "," + suffix + "\n";
    ldif += "objectClass: serviceConnectionPoint\n" + ldifLine("cn", object.cn);
    // A nonempty guidWire is stored exactly as given; otherwise the stored bytes come from parsing
    // guid.
    ldif += ldifLine("objectGUID", object.guidWire.empty() ? wireBytes(object.guid) : object.guidWire);
    for (const std::string& k : object.keywords) ldif += ldifLine("keywords", k);
    for (const std::string& b : object.bindings) ldif += ldifLine("serviceBindingInformation", b);
    ldif += "\n";
  }
  return ldif;
}

std::string directoryFixtureScript() {
  // The source folder comes from the build, not __FILE__: a compiler cache
  // may rewrite source paths to relative ones.
  return std::string(VX_E2E_SUPPORT_DIR) + "/directory_fixture.sh";
}

void writeDirectoryClientConfig(int port, const std::vector<std::string>& forestBases, const std::string& domainBase,
                                const std::string& credentials) {
  std::string conf = "uri ldap://127.0.0.1:" + std::to_string(port) + "/\ndomain " + domainBase + "\n";
  for (const std::string& base : forestBases) conf += "forest " + base + "\n";
  if (!credentials.empty()) conf += "credentials " + credentials + "\n";
  writeFile("/usr/share/quorvaneks/qapi.conf", conf);
}

Directory::Directory(const std::vector<ScpObject>& objects, DirectoryOptions options) {
  // The state folder is keyed by port and wiped first, so files from an earlier server on that
  // port never reach this one.
  state_ = "/tmp/slapd-" + std::to_string(options.port);
  removeAll(state_);
  makeDirs(state_);
  writeFile(state_ + "/fixture.ldif", directoryLdif(objects));
  RunResult r = run({"sh", directoryFixtureScript(), "start", state_, std::to_string(options.port),
                     state_ + "/fixture.ldif", kDirectorySuffix});
  // running_ is still false here, so nothing later runs the stop script for a server that never
  // started.
  if (r.status != 0) throw std::runtime_error("slapd did not start: " + r.out + r.err);
  running_ = true;
  std::vector<std::string> forest;
  if (options.forest) forest.push_back(options.forestBase.empty() ? kDirectorySuffix : options.forestBase);
  writeDirectoryClientConfig(options.port, forest, kDirectorySuffix, options.credentials);
}

Directory::~Directory() { stop(); }

void Directory::stop() {
  // The guard makes repeated calls run the stop script only once, including the destructor's call
  // after an explicit stop(). The script's result is not checked.
  if (!running_) return;
  run({"sh", directoryFixtureScript(), "stop", state_});
  running_ = false;
}

}  // namespace vx::e2e
