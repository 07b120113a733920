/*
 * Tests InstallationInfo::fill on keyword and binding lists given directly, with no directory
 * session, then its content comparison, its ordering and the DN helpers domainFromDn and
 * canonicalNameFromDn. Each record is built ByName with a placeholder name that fill replaces, so
 * these tests never reach Load.
 */
#include "directory/installation_info.h"

#include <gtest/gtest.h>

#include "directory/distinguished_name.h"
#include "qfw/exceptions.h"

namespace {

using zendral::InstallationInfo;

const std::string kVersion = "Version:Quorvane.Zendral.Installation.1";
const std::string kDn = "cn=A,ou=Vexilor,dc=corp,dc=example";

// The ByName placeholder "x" is overwritten by fill, so every field checked comes from the
// keywords.
InstallationInfo filled(const std::vector<std::string>& keywords, const std::vector<std::string>& bindings = {},
                        const std::string& dn = kDn) {
  InstallationInfo info(InstallationInfo::ByName{}, "x");
  info.fill(dn, keywords, bindings);
  return info;
}

// Returns the message of an E thrown by fill, or "no exception"; an exception of another type
// escapes and fails the test.
template <typename E>
std::string messageOfFill(const std::vector<std::string>& keywords) {
  try {
    filled(keywords);
  } catch (const E& e) {
    return e.what();
  }
  return "no exception";
}

// Unknown keywords are skipped, and for each repeated keyword the first value is kept.
TEST(InstallationFill, ReadsKeywordsFirstOneWins) {
  InstallationInfo info = filled({"Other:1", kVersion, "InstallationId:id-1", "InstallationName:Prod",
                                  "InstallationName:Later", "InstallationId:id-2"},
                                 {"InstanceName:c1,BindingType:1", "InstanceName:c2,BindingType:2"});
  EXPECT_EQ(info.installationId(), "id-1");
  EXPECT_EQ(info.installationName(), "Prod");
  EXPECT_EQ(info.dn(), kDn);
  // c2 has binding type 2, so only c1 becomes an instance.
  ASSERT_EQ(info.instances().size(), 1u);
}

TEST(InstallationFill, MissingIdentifierIsAccepted) {
  EXPECT_EQ(filled({kVersion, "InstallationName:Prod"}).installationId(), "");
}

TEST(InstallationFill, RefusesBadObjects) {
  const std::string versionMessage =
      "Object " + kDn + " doesn't have the expected version Quorvane.Zendral.Installation.1";
  // The missing-Version case shows the version check runs before the name check. An empty name
  // value fails like an absent one.
  struct Case {
    std::vector<std::string> keywords;
    std::string message;
  } cases[] = {
      {{"Version:Quorvane.Zendral.Installation.2", "InstallationName:P"}, versionMessage},
      {{"Version:quorvane.zendral.installation.1", "InstallationName:P"}, versionMessage},
      {{"Version:Quorvane.Zendral.Installation.1 ", "InstallationName:P"}, versionMessage},
      {{"InstallationName:P"}, versionMessage},
      {{kVersion, "InstallationId:i"}, "Object " + kDn + " is missing InstallationName keyword"},
      {{kVersion, "InstallationName:"}, "Object " + kDn + " is missing InstallationName keyword"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(messageOfFill<qfw::SystemException>(c.keywords), c.message);
  }
  // A keyword with no colon, or with two, fails inside the keyword split as
  // InvalidArgumentException rather than as a SystemException.
  EXPECT_EQ(messageOfFill<qfw::InvalidArgumentException>({kVersion, "InstallationName"}),
            "Missing attribute value for attribute with name 'InstallationName'");
  EXPECT_EQ(messageOfFill<qfw::InvalidArgumentException>({kVersion, "InstallationName:a:b"}),
            "Extra attribute value for attribute with name 'InstallationName'");
}

TEST(InstallationOrdering, NameFirstThenContent) {
  InstallationInfo b = filled({kVersion, "InstallationName:B", "InstallationId:1"});
  InstallationInfo a2 = filled({kVersion, "InstallationName:A", "InstallationId:2"});
  InstallationInfo a1 = filled({kVersion, "InstallationName:A", "InstallationId:1"});
  InstallationInfo lower = filled({kVersion, "InstallationName:a", "InstallationId:0"});
  EXPECT_TRUE(a2 < b);
  EXPECT_TRUE(a1 < a2);
  // 'B' is byte 0x42 and 'a' is 0x61, so B sorts first; the names are compared without folding
  // case.
  EXPECT_TRUE(b < lower) << "byte order puts upper case first";
  EXPECT_FALSE(a1 < a1);
}

TEST(InstallationOrdering, ContentIgnoresLocation) {
  std::vector<std::string> keywords = {kVersion, "InstallationName:A", "InstallationId:1"};
  InstallationInfo here = filled(keywords, {"InstanceName:c,BindingType:1"}, "cn=A,dc=one");
  InstallationInfo there = filled(keywords, {"InstanceName:c,BindingType:1"}, "cn=A,dc=two");
  InstallationInfo other = filled(keywords, {"InstanceName:d,BindingType:1"}, "cn=A,dc=two");
  EXPECT_TRUE(here.sameContent(there));
  EXPECT_FALSE(here.sameContent(other));
  // The ordering falls back to the DN, so here and there are not equivalent even though
  // sameContent calls them equal.
  EXPECT_TRUE(here < there || there < here) << "different locations still order strictly";
}

// domainFromDn joins the DC components with dots. canonicalNameFromDn puts the domain first, then
// the other components from last to first, keeping escaped commas.
TEST(DistinguishedName, DomainAndCanonicalName) {
  EXPECT_EQ(zendral::domainFromDn("CN=Prod,OU=Vexilor,DC=corp,DC=example"), "corp.example");
  EXPECT_EQ(zendral::canonicalNameFromDn("CN=Prod,OU=Vexilor,DC=corp,DC=example"), "corp.example/Vexilor/Prod");
  EXPECT_EQ(zendral::canonicalNameFromDn("cn=a\\,b,dc=x"), "x/a\\,b");
  // A DN without DC components gives an empty domain; a component without '=' or an empty DN
  // throws.
  EXPECT_EQ(zendral::domainFromDn("cn=a"), "");
  EXPECT_THROW(zendral::domainFromDn("cn=a,broken"), qfw::BadDataException);
  EXPECT_THROW(zendral::domainFromDn(""), qfw::BadDataException);
}

}  // namespace
