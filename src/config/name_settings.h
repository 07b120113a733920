// Settings whose values the tool joins into a path as a file name, or as the
// tail of one: each must stay a plain name, or it would lead out of its folder.
#pragma once

#include <string>
#include <string_view>

class CProperties2;

namespace vx {

struct NameSetting {
  const char* key;
  const char* fallback;  // the default, a plain name
};

inline constexpr NameSetting kProductShellName{"vxsh.shell.name", "qvxsh"};
inline constexpr NameSetting kRealCommandExtension{"shell.real.extension", ".vxaudit"};
inline constexpr NameSetting kDaemonSocketName{"vxd.socket", "audit"};
inline constexpr NameSetting kNameSettings[] = {kProductShellName, kRealCommandExtension, kDaemonSocketName};

/// Not empty, no '/', and neither "." nor "..".
bool isPlainName(std::string_view text);
/// The setting's value when it is a plain name, else its default.
std::string plainNameSetting(CProperties2& config, const NameSetting& setting);
/// Why `value` is refused for the setting, as one sentence.
std::string refusedNameText(const NameSetting& setting, const std::string& value);

}  // namespace vx
