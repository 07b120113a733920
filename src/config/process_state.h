// Process-wide state owned by the front end and read by the host layer: the
// configuration object.
#pragma once

class CProperties2;

namespace vx {

struct ProcessState {
  CProperties2* configuration;  // the front end's configuration object
};

extern ProcessState processState;

// The front end's configuration object; falls back to the shared instance
// when the front end has not published one (library use, tests).
CProperties2& configuration();

// Publishes a configuration to the host layer for as long as it lives.
class PublishedConfiguration {
 public:
  explicit PublishedConfiguration(CProperties2& configuration) { processState.configuration = &configuration; }
  ~PublishedConfiguration() { processState.configuration = nullptr; }
  PublishedConfiguration(const PublishedConfiguration&) = delete;
  PublishedConfiguration& operator=(const PublishedConfiguration&) = delete;
};

}  // namespace vx
