/*
 * Tests Subnet::parse on accepted forms and on each refusal message, DirectoryIdentity parsing and
 * display, Instance's handling of every crammed attribute and its text form, and CreateInstances'
 * filtering. messageOf returns the message of an exception of the given type, or "no exception",
 * so the refusal tables compare exact messages.
 */
#include "directory/instance.h"

#include <gtest/gtest.h>

#include "qfw/exceptions.h"

namespace {

using zendral::DirectoryIdentity;
using zendral::Instance;
using zendral::Subnet;

// A GUID in the same form that qfw::Guid's toString gives back, so parse and display round-trip in
// the identity tests.
constexpr const char* kGuid = "00010203-0405-0607-0809-0a0b0c0d0e0f";

template <typename E, typename F>
std::string messageOf(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no exception";
}

// The table covers a host address kept unmasked, the /0 mask, a trailing non-digit after the bit
// count and inet_aton's short form.
TEST(Subnet, ParsesNetworkAndMask) {
  struct Case {
    const char* text;
    uint32_t network, mask;
  } cases[] = {
      {"10.1.0.0/16", 0x0a010000, 0xffff0000}, {"192.168.1.7/32", 0xc0a80107, 0xffffffff},
      {"0.0.0.0/0", 0, 0},                     {"10.0.0.0/8x", 0x0a000000, 0xff000000},
      {"10/8", 0x0000000a, 0xff000000},  // inet_aton's short form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Subnet s = Subnet::parse(c.text);
    EXPECT_EQ(s.network, c.network);
    EXPECT_EQ(s.mask, c.mask);
  }
}

// Each refusal is checked by its exact message, with the bit count shown as parsed, including -1.
TEST(Subnet, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"10.1.0.0", "Expected subnet 10.1.0.0 to be in form nn.nn.nn.nn/mm"},
      {"10.1.0.0/16/1", "Expected subnet 10.1.0.0/16/1 to be in form nn.nn.nn.nn/mm"},
      {"10.1.0.300/16", "Expected subnet network component 10.1.0.300 to be in form nn.nn.nn.nn"},
      {"host/16", "Expected subnet network component host to be in form nn.nn.nn.nn"},
      {"10.1.0.0/33", "Subnet bits masked value of 33 is out of range"},
      {"10.1.0.0/-1", "Subnet bits masked value of -1 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(messageOf<qfw::InvalidArgumentException>([&] { Subnet::parse(c.text); }), c.message);
  }
}

TEST(DirectoryIdentity, GuidWithAndWithoutDomain) {
  DirectoryIdentity plain = DirectoryIdentity::parse(kGuid);
  EXPECT_EQ(plain.guid.toString(), kGuid);
  EXPECT_EQ(plain.domain, "");
  EXPECT_EQ(plain.toString(), kGuid);
  DirectoryIdentity withDomain = DirectoryIdentity::parse(std::string(kGuid) + "@corp.example");
  EXPECT_EQ(withDomain.guid, plain.guid);
  EXPECT_EQ(withDomain.domain, "corp.example");
  EXPECT_EQ(withDomain.toString(), std::string(kGuid) + " in domain corp.example");
}

// A second '@', text that is not a GUID, an empty GUID before '@' and empty text all give the same
// message with the text quoted.
TEST(DirectoryIdentity, RefusesMalformedText) {
  for (std::string text : {std::string(kGuid) + "@a@b", std::string("not-a-guid"), std::string("@corp.example"),
                           std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(messageOf<qfw::BadDataException>([&] { DirectoryIdentity::parse(text); }),
              "Expecting guid@domain, not " + text);
  }
}

// The escaped colon in host\:5100 stays in the value, SiteName repeats into a list, and the
// Unknown attribute is ignored without failing.
TEST(Instance, EveryAttributeAndTheTextForm) {
  Instance i(std::string("InstanceName:c1,InstanceGuid:g1,BindingInfo:host\\:5100,BindingType:1,SiteName:A,SiteName:B,"
                         "Subnet:10.1.0.0/16,TrustedAgents:") +
             kGuid + "@corp.example,TrustedServers:" + kGuid +
             ",AgentSiteAffinity:True,SystemTypeAffinity:linux,NonActiveBindingInfo:old1,Unknown:x");
  EXPECT_EQ(i.bindingInfo(), "host:5100") << "an escaped colon stays in the value";
  EXPECT_EQ(i.sites(), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(i.subnets().size(), 1u);
  EXPECT_EQ(i.subnets()[0].mask, 0xffff0000u);
  EXPECT_TRUE(i.agentSiteAffinity());
  EXPECT_EQ(i.nonActiveBindingInfo(), (std::vector<std::string>{"old1"}));
  // NonActiveBindingInfo does not appear in the text form.
  EXPECT_EQ(i.toString(),
            std::string("Instance name=c1, guid=g1, bindingInfo=host:5100, bindingType=1, sites=(A,B), "
                        "subnets=(10.1.0.0/16), trustedAgents=(") +
                kGuid + " in domain corp.example), trustedServers=(" + kGuid +
                "), agentSiteAffinity=true, systemTypeAffinity=linux");
}

// A repeated single-valued attribute keeps its last value, while "true" in lower case leaves the
// affinity unset.
TEST(Instance, LaterSingleValueWinsAndAffinityIsCaseSensitive) {
  Instance i("InstanceName:first,InstanceName:second,AgentSiteAffinity:true");
  EXPECT_EQ(i.name(), "second");
  EXPECT_FALSE(i.agentSiteAffinity());
  // An escaped comma stays inside the name instead of splitting the pair.
  EXPECT_EQ(Instance("InstanceName:a\\,b,BindingType:1").name(), "a,b");
}

TEST(CreateInstances, KeepsServiceInstancesAndSkipsTheRest) {
  zendral::InstanceList list;
  // Skipped are binding type 2, a malformed pair, a /33 subnet, a bad trusted agent and binding
  // type "1 " with a trailing space; c1 and c3 remain, in input order.
  zendral::CreateInstances({"InstanceName:c1,BindingType:1,SiteName:A,SiteName:B", "InstanceName:c2,BindingType:2",
                            "InstanceName:x:y", "InstanceName:s,BindingType:1,Subnet:10.1.0.0/33",
                            "InstanceName:t,BindingType:1,TrustedAgents:bad", "InstanceName:c3,BindingType:1",
                            "InstanceName:c4,BindingType:1 "},
                           list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name(), "c1");
  EXPECT_EQ(list[0]->sites().size(), 2u);
  EXPECT_EQ(list[1]->name(), "c3");
}

}  // namespace
