// Settings whose values the tool joins into a path as a file name, or as the
// tail of one: each must stay a plain name, or it would lead out of its folder.
#pragma once

#include <string>
#include <string_view>

#include "config/setting_keys.h"

class CProperties2;

namespace vx {

// Their defaults are plain names.
inline constexpr Setting kNameSettings[] = {kProductShellName, kRealCommandExtension, kDaemonSocketName};

/// Not empty, no '/', and neither "." nor "..".
bool isPlainName(std::string_view text);
/// The setting's value when it is a plain name, else its default.
std::string plainNameSetting(CProperties2& config, const Setting& setting);
/// Why `value` is refused for the setting, as one sentence.
std::string refusedNameText(const Setting& setting, const std::string& value);

}  // namespace vx
