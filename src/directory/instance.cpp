/*
 * Parses crammed ServiceBindingInformation text into Instance objects and the subnet and identity
 * values inside them. Instance's constructor hands each name/value pair from parseCrammed to apply
 * in text order, and apply parses typed values as it goes, so a bad subnet or identity throws out
 * of the constructor. CreateInstances catches such throws per value and keeps only binding type
 * "1". toString builds the text that InstallationInfo compares for content and ordering.
 */
#include "directory/instance.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "directory/crammed.h"
#include "qfw/exceptions.h"

namespace zendral {
namespace {

constexpr const char* kLoggerName = "zendral.instance";

// Writes "(a,b)" with no spaces, and "()" for an empty list.
template <typename T, typename Format>
std::string listText(const std::vector<T>& items, Format format) {
  std::string text = "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    text += format(items[i]);
  }
  return text + ")";
}

}  // namespace

Subnet Subnet::parse(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos)
    QFW_THROW(qfw::InvalidArgumentException, 0, "Expected subnet %s to be in form nn.nn.nn.nn/mm", text.c_str());
  std::string address = text.substr(0, slash);
  struct in_addr in;
  // inet_aton also takes short forms, so "10/8" reads the network as 0.0.0.10.
  if (inet_aton(address.c_str(), &in) == 0)
    QFW_THROW(qfw::InvalidArgumentException, 0, "Expected subnet network component %s to be in form nn.nn.nn.nn",
              address.c_str());
  errno = 0;
  // strtol stops at the first non-digit, so "8x" reads as 8, and text with no digits after the
  // slash reads as 0, giving a zero mask.
  long bits = strtol(text.c_str() + slash + 1, nullptr, 10);
  if (bits < 0 || bits > 32) {
    // The long is clamped into int range only for the message.
    int shown = bits < INT_MIN ? INT_MIN : bits > INT_MAX ? INT_MAX : static_cast<int>(bits);
    QFW_THROW(qfw::InvalidArgumentException, 0, "Subnet bits masked value of %d is out of range", shown);
  }
  Subnet subnet;
  subnet.network = ntohl(in.s_addr);
  // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart; /16 gives 0xffff0000.
  subnet.mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return subnet;
}

std::string Subnet::toString() const {
  struct in_addr in;
  in.s_addr = htonl(network);
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in, address, sizeof address);
  // The prefix length is recovered by counting the mask's set bits, so 0xffff0000 prints as /16.
  int bits = __builtin_popcount(mask);
  return std::string(address) + "/" + std::to_string(bits);
}

Instance::Instance(const std::string& text) : log_(qfw::getLogger(kLoggerName)) {
  // Pairs are applied in text order, so later single values overwrite earlier ones and list values
  // append.
  for (const auto& [name, value] : parseCrammed(text)) apply(name, value);
}

// Subnet and identity values are parsed here, so their exceptions leave the constructor; unknown
// names are only logged.
void Instance::apply(const std::string& name, const std::string& value) {
  if (name == "InstanceName") name_ = value;
  else if (name == "InstanceGuid") guid_ = value;
  else if (name == "BindingInfo") bindingInfo_ = value;
  else if (name == "BindingType") bindingType_ = value;
  else if (name == "SiteName") sites_.push_back(value);
  else if (name == "Subnet") subnets_.push_back(Subnet::parse(value));
  else if (name == "TrustedAgents") trustedAgents_.push_back(DirectoryIdentity::parse(value));
  else if (name == "TrustedServers") trustedServers_.push_back(DirectoryIdentity::parse(value));
  else if (name == "AgentSiteAffinity") agentSiteAffinity_ = value == "True";
  else if (name == "SystemTypeAffinity") systemTypeAffinity_ = value;
  else if (name == "NonActiveBindingInfo") nonActiveBindingInfo_.push_back(value);
  else QLOG(log_, Debug, "Ignoring unsupported crammed attribute '%s'", (name + ":" + value).c_str());
}

// nonActiveBindingInfo is not part of the text, so instances that differ only there count as equal
// content in InstallationInfo.
std::string Instance::toString() const {
  auto same = [](const std::string& s) { return s; };
  auto identity = [](const DirectoryIdentity& i) { return i.toString(); };
  return "Instance name=" + name_ + ", " + "guid=" + guid_ + ", " + "bindingInfo=" + bindingInfo_ + ", " +
         "bindingType=" + bindingType_ + ", " + "sites=" + listText(sites_, same) + ", " +
         "subnets=" + listText(subnets_, [](const Subnet& s) { return s.toString(); }) + ", " +
         "trustedAgents=" + listText(trustedAgents_, identity) + ", " +
         "trustedServers=" + listText(trustedServers_, identity) + ", " +
         "agentSiteAffinity=" + (agentSiteAffinity_ ? "true" : "false") + ", " +
         "systemTypeAffinity=" + systemTypeAffinity_;
}

void CreateInstances(const std::vector<std::string>& values, InstanceList& out) {
  qfw::LoggerPtr log = qfw::getLogger(kLoggerName);
  // Appends to out without clearing it.
  for (const std::string& value : values) {
    InstancePtr instance;
    try {
      instance = std::make_shared<Instance>(value);
    } catch (const std::exception& e) {
      QLOG(log, Info, "Skipping service binding information '%s': %s", value.c_str(), e.what());
      continue;
    }
    // Exact match, so "1 " with a trailing space is skipped too.
    if (instance->bindingType() != "1") {
      QLOG(log, Debug, "Skipping service binding information %s because the binding type isn't a service instance",
           value.c_str());
      continue;
    }
    QLOG(log, Debug, "Adding %s", instance->toString().c_str());
    out.push_back(std::move(instance));
  }
}

}  // namespace zendral
