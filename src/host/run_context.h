// What one run of the tool works with, built once by the front end and
// passed down to the flows instead of being reached through globals.
#pragma once

class CProperties2;

namespace vx::host {

struct RunContext {
  CProperties2& configuration;  // the configuration file as loaded for this run
};

}  // namespace vx::host
