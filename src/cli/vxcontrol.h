// The front end: configuration, options, root check, lock, dispatch.
#pragma once

namespace vx::cli {

inline constexpr const char* kVersionText = "QuorvaneVX 3.7.0-172";

int main2(int argc, char** argv);

}  // namespace vx::cli
