// Memory streams for the flows under test to write to, read back as text:
// what the tool would print on standard output and error.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "host/run_context.h"

namespace vx::testing {

class CapturedOutput {
 public:
  CapturedOutput() = default;
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  host::RunContext streams() const { return {out_.stream, err_.stream}; }
  // What was written to each since the last read.
  std::string out() { return out_.take(); }
  std::string err() { return err_.take(); }

 private:
  struct Memory {
    char* text = nullptr;
    size_t size = 0;
    size_t taken = 0;
    FILE* stream = open_memstream(&text, &size);
    ~Memory() {
      fclose(stream);
      free(text);
    }
    std::string take() {
      fflush(stream);
      std::string fresh(text + taken, size - taken);
      taken = size;
      return fresh;
    }
  };
  Memory out_, err_;
};

}  // namespace vx::testing
