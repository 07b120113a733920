#include "config/properties2.h"

#include <strings.h>

#include <fstream>
#include <sstream>

// Placeholder implementation: plain "key = value" lines. Replaced by the
// full property-file parser.

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

CProperties2::CProperties2(bool verbose) : verbose_(verbose) {}
CProperties2::~CProperties2() = default;

CProperties2& CProperties2::instance(bool verbose, bool reload) {
  static CProperties2* shared = [verbose] {
    auto* p = new CProperties2(verbose);
    p->load(kMainConfigPath, true);
    return p;
  }();
  if (reload) shared->reload();
  return *shared;
}

void CProperties2::load(const std::string& path, bool expand) {
  qfw::Lock lock(mutex_);
  expand_ = expand;
  loaded_ = false;
  values_.clear();
  rawValues_.clear();
  listDefaults_.clear();
  listCache_.clear();
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    size_t sep = line.find_first_of("=:");
    if (sep == std::string::npos) continue;
    auto trim = [](std::string s) {
      size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    values_[trim(line.substr(0, sep))] = trim(line.substr(sep + 1));
  }
  loaded_ = true;
  if (!keepLogger_) qfw::ReconfigureLevels(*this);
}

bool CProperties2::reload() {
  load(kMainConfigPath, true);
  return loaded_;
}

std::string CProperties2::getString(const std::string& name, const std::string& def) {
  qfw::Lock lock(mutex_);
  auto it = values_.find(name);
  return it == values_.end() ? def : it->second;
}

int CProperties2::getInt(const std::string& name, int def) {
  std::string text = getString(name, "");
  return text.empty() ? def : static_cast<int>(strtol(text.c_str(), nullptr, 10));
}

bool CProperties2::getBool(const std::string& name) {
  std::string text = getString(name, "");
  return strcasecmp(text.c_str(), "true") == 0 || strcasecmp(text.c_str(), "yes") == 0 || text == "1";
}

std::shared_ptr<const CProperties2::StringList> CProperties2::getValueList(const std::string& name,
                                                                           const std::string& def) {
  std::string text = getString(name, def);
  auto list = std::make_shared<StringList>();
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) {
    if (!item.empty()) list->push_back(item);
  }
  return list;
}

std::map<std::string, std::string> CProperties2::getPropertiesWithPrefix(const std::string& prefix) {
  qfw::Lock lock(mutex_);
  std::map<std::string, std::string> out;
  for (auto& [k, v] : values_)
    if (strncasecmp(k.c_str(), prefix.c_str(), prefix.size()) == 0) out[k] = v;
  return out;
}
