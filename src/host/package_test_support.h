// A stand-in package manager for the host unit tests: shell scripts answering
// the ownership and diversion questions from files in a folder of the test,
// and recording how they were called.
#pragma once

#include <sys/stat.h>

#include <string>

#include "host/host_test_support.h"
#include "host/run_context.h"

namespace vx::host::testing {

class PackageManagerStandIn {
 public:
  // Writes the two programs into `folder` (which must exist).
  explicit PackageManagerStandIn(const std::string& folder) : dir_(folder) {
    writeFile(at("owned"), "");
    writeFile(at("diversions"), "");
    writeFile(at("dpkg-query"), queryScript(), 0755);
    writeFile(at("dpkg-divert"), divertScript(), 0755);
  }

  PackageTools tools() const { return {at("dpkg-query"), at("dpkg-divert")}; }
  // Programs that are not there: a host without the package manager.
  PackageTools absent() const { return {at("no-dpkg-query"), at("no-dpkg-divert")}; }

  void own(const std::string& path) { writeFile(at("owned"), readFile(at("owned")) + path + "\n"); }
  // A line as the diversion list gives it, e.g. "diversion of /a to /b by pkg".
  void listDiversion(const std::string& line) { writeFile(at("diversions"), diversions() + line + "\n"); }
  // Lines "diversion by <package> from: <path>" are printed for `path`, which no package owns.
  void divertedByPackageOnly(const std::string& path) { writeFile(at("other-diversions"), path + "\n"); }
  std::string diversions() const { return readFile(at("diversions")); }
  // The one after the other: "<arguments>|<DPKG_FRONTEND_LOCKED>" per call.
  std::string divertCalls() const { return readFile(at("divert-calls")); }
  std::string queryCalls() const { return readFile(at("query-calls")); }
  // Every later call of the program fails with exit status 2.
  void divertFails() { writeFile(at("divert-fails"), ""); }
  void queryFails() { writeFile(at("query-fails"), ""); }

 private:
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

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

  // --list prints the diversions file; --add and --remove keep it, refusing
  // a clash or a mismatch as the real program does.
  std::string divertScript() const {
    std::string db = "'" + at("diversions") + "'";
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
           "[ \"$action\" = --list ] && exec cat " + db + "\n"
           "mine=\"local diversion of $file to $to\"\n"
           "found=$(awk -v f=\"$file\" 'index($0, \"local diversion of \" f \" to \") == 1 || "
           "index($0, \"diversion of \" f \" to \") == 1' " + db + ")\n"
           "if [ \"$action\" = --add ]; then\n"
           "  [ -z \"$found\" ] && { echo \"$mine\" >> " + db + "; exit 0; }\n"
           "  [ \"$found\" = \"$mine\" ] && exit 0\n"
           "  echo \"dpkg-divert: error: '$mine' clashes with '$found'\" >&2; exit 2\n"
           "fi\n"
           "[ -z \"$found\" ] && exit 0\n"
           "[ \"$found\" = \"$mine\" ] || { echo 'dpkg-divert: error: mismatch on divert-to' >&2; exit 2; }\n"
           "awk -v l=\"$mine\" '$0 != l' " + db + " > " + db + ".new && mv " + db + ".new " + db + "\n";
  }

  std::string dir_;
};

}  // namespace vx::host::testing
