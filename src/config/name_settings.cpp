/*
 * Decides whether a setting's value can serve as a bare file name, falls back to the setting's
 * default when it cannot, and words a refusal as one sentence naming both key and value.
 */
#include "config/name_settings.h"

#include "config/properties2.h"

namespace vx {

bool isPlainName(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos;
}

std::string plainNameSetting(CProperties2& config, const Setting& setting) {
  std::string value = config.getString(setting.key, setting.fallback);
  return isPlainName(value) ? value : setting.fallback;
}

std::string refusedNameText(const Setting& setting, const std::string& value) {
  return std::string("Setting ") + setting.key + " = \"" + value +
         "\" is refused: it must be a plain file name (not empty, no '/', not '.' or '..').";
}

}  // namespace vx
