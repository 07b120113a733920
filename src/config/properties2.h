// Class-level access to the main configuration file: typed lookups whose
// names compare case-insensitively; a missing name yields the caller's default.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qfw/mutex.h"

struct Props;  // the underlying property set (cproperties.h)

inline constexpr const char* kMainConfigPath = "/etc/quorvanevx/quorvanevx.conf";

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class CProperties2 : public qfw::LogSettingsSource {
 public:
  using StringList = std::vector<std::string>;

  explicit CProperties2(bool verbose = false);
  ~CProperties2() override;
  CProperties2(const CProperties2&) = delete;
  CProperties2& operator=(const CProperties2&) = delete;

  // The process-wide shared instance, created and loaded from the main file on first use.
  static CProperties2& instance(bool verbose = false, bool reload = false);

  void load(const std::string& path, bool expand = true);
  bool reload();
  bool isLoaded() const { return loaded_; }
  /// The file the last load() read, and why every setting of it takes its
  /// default: empty when it was used or there is no such file.
  const std::string& loadedPath() const { return path_; }
  std::string ignoredBecause() const;

  std::string getString(const std::string& name, const std::string& def) override;
  int getInt(const std::string& name, int def);
  bool getBool(const std::string& name);
  std::shared_ptr<const StringList> getValueList(const std::string& name, const std::string& def);
  std::map<std::string, std::string> getPropertiesWithPrefix(const std::string& prefix) override;

 private:
  std::map<std::string, std::string, CaseInsensitiveLess> values_;
  qfw::Mutex mutex_;
  std::map<std::string, std::string, CaseInsensitiveLess> rawValues_;
  std::map<std::string, std::string> listDefaults_;
  std::map<std::string, std::shared_ptr<const StringList>> listCache_;
  bool loaded_ = false;
  std::string path_;
  int loadStatus_ = 0;  // of the last load(), a PROPS_* status
  bool expand_ = true;
  bool verbose_ = false;
  Props* props_ = nullptr;
};
