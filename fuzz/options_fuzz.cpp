// Fuzz target: the option parser over argument vectors (the input cut at NUL
// bytes). A vector that ends the run must give 0, 1 or 2. Run it with
// -close_fd_mask=3: usage texts are printed on every error.
#include <getopt.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = vxfuzz::splitInput(data, size, '\0', 64);
  std::vector<char*> argv;
  std::string name = "vxcontrol";
  argv.push_back(name.data());
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  optind = 0;  // full re-initialisation of getopt for every vector
  vx::cli::Invocation invocation;
  static const vx::host::RunContext run;
  std::optional<int> ended = vx::cli::parseOptions(static_cast<int>(argv.size() - 1), argv.data(), invocation, run);
  if (ended && (*ended < 0 || *ended > 2)) __builtin_trap();
  return 0;
}
