// Fuzz target: the option parser over argument vectors (the input cut at NUL
// bytes). The parser ends the process on errors; here exit is wrapped
// (linked with --wrap=exit) and turned into an exception while it runs.
// Run it with -close_fd_mask=3: usage texts are printed on every error.
#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

bool parsing = false;
struct ExitCalled {
  int status;
};

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (parsing) {
    parsing = false;
    throw ExitCalled{status};
  }
  __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = vxfuzz::splitInput(data, size, '\0', 64);
  std::vector<char*> argv;
  std::string name = "vxcontrol";
  argv.push_back(name.data());
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  optind = 0;  // full re-initialisation of getopt for every vector
  parsing = true;
  try {
    vx::cli::parseOptions(static_cast<int>(argv.size() - 1), argv.data());
  } catch (const ExitCalled& e) {
    if (e.status < 0 || e.status > 2) __builtin_trap();
  }
  parsing = false;
  return 0;
}
