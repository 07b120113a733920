// One service instance of an installation, built from a crammed
// "ServiceBindingInformation" value, with its subnets and trusted identities.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "directory/identity.h"
#include "log/logger.h"

namespace zendral {

struct Subnet {
  uint32_t network = 0;  // host byte order
  uint32_t mask = 0;     // top bits set

  // "nn.nn.nn.nn/mm"; throws qfw::InvalidArgumentException.
  static Subnet parse(const std::string& text);
  std::string toString() const;
  bool operator==(const Subnet&) const = default;
};

class Instance {
 public:
  // Throws qfw::InvalidArgumentException or qfw::BadDataException on malformed text.
  explicit Instance(const std::string& text);

  const std::string& name() const { return name_; }
  const std::string& guid() const { return guid_; }
  const std::string& bindingInfo() const { return bindingInfo_; }
  const std::string& bindingType() const { return bindingType_; }
  const std::vector<std::string>& sites() const { return sites_; }
  const std::vector<Subnet>& subnets() const { return subnets_; }
  const std::vector<DirectoryIdentity>& trustedAgents() const { return trustedAgents_; }
  const std::vector<DirectoryIdentity>& trustedServers() const { return trustedServers_; }
  bool agentSiteAffinity() const { return agentSiteAffinity_; }
  const std::string& systemTypeAffinity() const { return systemTypeAffinity_; }
  const std::vector<std::string>& nonActiveBindingInfo() const { return nonActiveBindingInfo_; }

  std::string toString() const;

 private:
  void apply(const std::string& name, const std::string& value);

  std::string name_;
  std::string guid_;
  std::string bindingInfo_;
  std::string bindingType_;
  std::vector<std::string> sites_;
  std::vector<Subnet> subnets_;
  std::vector<DirectoryIdentity> trustedAgents_;
  std::vector<DirectoryIdentity> trustedServers_;
  bool agentSiteAffinity_ = false;
  std::string systemTypeAffinity_;
  std::vector<std::string> nonActiveBindingInfo_;
  qfw::LoggerPtr log_;
};

using InstancePtr = std::shared_ptr<Instance>;
using InstanceList = std::vector<InstancePtr>;

// Appends the service instances among values; bad values and non-service
// bindings are logged and skipped.
void CreateInstances(const std::vector<std::string>& values, InstanceList& out);

}  // namespace zendral
