#include "qfw/process_entry.h"

#include <exception>

#include "qfw/exceptions.h"

namespace qfw {

int runProcessEntry(const std::function<int()>& body, FILE* err) {
  try {
    return body();
  } catch (const Base_Exception& e) {
    // First: BufferFullException has two standard-exception bases, which
    // a handler for std::exception could not pick between.
    fprintf(err, "Error: %s\n", e.what());
  } catch (const std::exception& e) {
    fprintf(err, "Error: %s\n", e.what());
  } catch (...) {
    fprintf(err, "Error: Unknown exception\n");
  }
  fflush(err);
  return 2;
}

}  // namespace qfw
