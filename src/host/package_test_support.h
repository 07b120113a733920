// A stand-in package manager for the host unit tests: a database folder in
// the package manager's own formats (the diversions file, one file list per
// package) and shell scripts answering from it and recording how they were
// called. A failing program has an unreadable database beside it.
#pragma once

#include <sys/stat.h>

#include <sstream>
#include <string>

#include "host/host_test_support.h"
#include "host/run_context.h"

namespace vx::host::testing {

class PackageManagerStandIn {
 public:
  // Writes the two programs into `folder` (which must exist).
  explicit PackageManagerStandIn(const std::string& folder) : dir_(folder) {
    writeFile(at("owned"), "");
    ::mkdir(at("admin").c_str(), 0755);
    ::mkdir(at("admin/info").c_str(), 0755);
    writeFile(at("admin/diversions"), "");
    writeFile(at("admin/status"), "");
    writeFile(at("dpkg-query"), queryScript(), 0755);
    writeFile(at("dpkg-divert"), divertScript(), 0755);
  }

  PackageTools tools() const { return {at("dpkg-query"), at("dpkg-divert"), at("admin")}; }
  // Programs that are not there: a host without the package manager.
  PackageTools absent() const { return {at("no-dpkg-query"), at("no-dpkg-divert"), at("no-admin")}; }

  // Two packages list `path`, one of them of another architecture; as
  // every file list does, they name each folder above it first.
  void own(const std::string& path) {
    writeFile(at("owned"), readFile(at("owned")) + path + "\n");
    for (const char* list : {"admin/info/pkg.list", "admin/info/pkg2:amd64.list"}) {
      std::string text = readFile(at(list));
      for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        text += path.substr(0, slash) + "\n";
      writeFile(at(list), text + path + "\n");
    }
  }
  // A line as the diversion list gives it, e.g. "diversion of /a to /b by pkg".
  void listDiversion(const std::string& line) { writeFile(database(), readFile(database()) + recordOf(line)); }
  // The diversions file as it is, in the package manager's format.
  void writeDiversionsFile(const std::string& text) { writeFile(database(), text); }
  // Lines "diversion by <package> from: <path>" are printed for `path`, which no package owns.
  void divertedByPackageOnly(const std::string& path) { writeFile(at("other-diversions"), path + "\n"); }
  // The diversions as the program lists them.
  std::string diversions() const {
    std::istringstream in(readFile(database()));
    std::string listed, from, to, package;
    while (std::getline(in, from) && std::getline(in, to) && std::getline(in, package))
      listed += (package == ":" ? "local diversion of " + from + " to " + to
                                : "diversion of " + from + " to " + to + " by " + package) + "\n";
    return listed;
  }
  // The one after the other: "<arguments>|<DPKG_FRONTEND_LOCKED>" per call.
  std::string divertCalls() const { return readFile(at("divert-calls")); }
  std::string queryCalls() const { return readFile(at("query-calls")); }
  // Every later call of the program fails with exit status 2, and the part
  // of the database it answers from cannot be read, until it works again.
  void divertFails() {
    writeFile(at("divert-fails"), "");
    ::rename(at("admin/diversions").c_str(), at("diversions.held").c_str());
  }
  void divertWorksAgain() {
    ::unlink(at("divert-fails").c_str());
    ::rename(at("diversions.held").c_str(), at("admin/diversions").c_str());
  }
  void queryFails() {
    writeFile(at("query-fails"), "");
    ::rename(at("admin/info").c_str(), at("info.held").c_str());
  }

 private:
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string database() const {
    struct stat st;
    return ::lstat(at("diversions.held").c_str(), &st) == 0 ? at("diversions.held") : at("admin/diversions");
  }

  // The three lines of the file for a line of the list.
  static std::string recordOf(const std::string& line) {
    bool local = line.rfind("local ", 0) == 0;
    std::string rest = line.substr(line.find("diversion of ") + 13);
    size_t by = local ? std::string::npos : rest.rfind(" by ");
    std::string fromTo = rest.substr(0, by);
    size_t to = fromTo.rfind(" to ");
    return fromTo.substr(0, to) + "\n" + fromTo.substr(to + 4) + "\n" + (local ? ":" : rest.substr(by + 4)) + "\n";
  }

  std::string queryScript() const {
    return "#!/bin/sh\n"
           "echo \"$*\" >> '" + at("query-calls") + "'\n"
           "[ -e '" + at("query-fails") + "' ] && exit 2\n"
           "shift 2\n"  // --search --
           "rc=0\n"
           "for p; do\n"
           "  if grep -qxF -- \"$p\" '" + at("other-diversions") + "' 2>/dev/null; then\n"
           "    echo \"diversion by other from: $p\"; echo \"diversion by other to: $p.distrib\"; fi\n"
           "  if grep -qxF -- \"$p\" '" + at("owned") + "'; then echo \"pkg, pkg2:amd64: $p\";\n"
           "  else echo \"dpkg-query: no path found matching pattern $p\" >&2; rc=1; fi\n"
           "done\n"
           "exit $rc\n";
  }

  // --list prints the diversions file as a list; --add and --remove keep
  // it, refusing a clash or a mismatch as the real program does.
  std::string divertScript() const {
    std::string db = "'" + at("admin/diversions") + "'";
    return "#!/bin/sh\n"
           "echo \"$*|${DPKG_FRONTEND_LOCKED-}\" >> '" + at("divert-calls") + "'\n"
           "[ -e '" + at("divert-fails") + "' ] && { echo 'dpkg-divert: error: database locked' >&2; exit 2; }\n"
           "while [ $# -gt 0 ]; do\n"
           "  case \"$1\" in\n"
           "    --list|--add|--remove) action=$1 ;;\n"
           "    --divert) shift; to=$1 ;;\n"
           "    --) shift; file=$1 ;;\n"
           "  esac\n"
           "  shift\n"
           "done\n"
           "listed() { awk 'NR%3==1{f=$0} NR%3==2{t=$0} NR%3==0{if ($0==\":\") print \"local diversion of \" f \" to \" t;"
           " else print \"diversion of \" f \" to \" t \" by \" $0}' " + db + "; }\n"
           "[ \"$action\" = --list ] && { listed; exit 0; }\n"
           "mine=\"local diversion of $file to $to\"\n"
           "found=$(listed | awk -v f=\"$file\" 'index($0, \"local diversion of \" f \" to \") == 1 || "
           "index($0, \"diversion of \" f \" to \") == 1')\n"
           "if [ \"$action\" = --add ]; then\n"
           "  [ -z \"$found\" ] && { printf '%s\\n%s\\n:\\n' \"$file\" \"$to\" >> " + db + "; exit 0; }\n"
           "  [ \"$found\" = \"$mine\" ] && exit 0\n"
           "  echo \"dpkg-divert: error: '$mine' clashes with '$found'\" >&2; exit 2\n"
           "fi\n"
           "[ -z \"$found\" ] && exit 0\n"
           "[ \"$found\" = \"$mine\" ] || { echo 'dpkg-divert: error: mismatch on divert-to' >&2; exit 2; }\n"
           "awk -v f=\"$file\" -v t=\"$to\" 'NR%3==1{a=$0} NR%3==2{b=$0} NR%3==0{if (!(a==f && b==t && $0==\":\"))"
           " print a \"\\n\" b \"\\n\" $0}' " + db + " > " + db + ".new && mv " + db + ".new " + db + "\n";
  }

  std::string dir_;
};

}  // namespace vx::host::testing
