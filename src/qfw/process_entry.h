// Last line of defence of a program's entry: an exception escaping the body
// becomes one "Error: ..." line on the error stream and exit status 2.
#pragma once

#include <cstdio>
#include <functional>

namespace qfw {

// Runs body and returns its result. An escaping exception prints "Error: "
// and what() (or "Error: Unknown exception") and a line end on err, and
// gives 2.
int runProcessEntry(const std::function<int()>& body, FILE* err = stderr);

}  // namespace qfw
