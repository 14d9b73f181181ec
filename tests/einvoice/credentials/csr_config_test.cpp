#include "server/einvoice/credentials/csr_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavek::einvoice {
namespace {

TEST(CsrConfig, FullProfileGivesTheWholeText) {
  const Json profile = {{"country", " sa "},
                        {"organizationUnit", "فرع الرياض"},
                        {"organizationName", "شركة الصيانة الميدانية"},
                        {"commonName", "TAVEK-TV-000012"},
                        {"egsSerial", "1-TavekPro|2-v1.1.1-RC2.9.6|3-4A5B6C7D8E"},
                        {"functionalityMap", "1100"},
                        {"location", "الرياض"},
                        {"industry", "صيانة"},
                        {"environment", "developer"}};
  const Json company = {{"vatNumber", "٣٠٠-٠٠٠ ٠٠٠٠٠٠٠٠٣"}};
  EXPECT_EQ(zatca_csr_config_text(profile, company),
            "oid_section = OIDs\n"
            "[OIDs]\n"
            "certificateTemplateName=1.3.6.1.4.1.311.20.2\n"
            "\n"
            "[ req ]\n"
            "default_bits = 2048\n"
            "req_extensions = v3_req\n"
            "prompt = no\n"
            "utf8 = yes\n"
            "string_mask = utf8only\n"
            "default_md = sha256\n"
            "distinguished_name = dn\n"
            "\n"
            "[ dn ]\n"
            "C=sa\n"
            "OU=فرع الرياض\n"
            "O=شركة الصيانة الميدانية\n"
            "CN=TAVEK-TV-000012\n"
            "\n"
            "[ v3_req ]\n"
            "certificateTemplateName = ASN1:PRINTABLESTRING:TSTZATCA-Code-Signing\n"
            "subjectAltName = dirName:alt_names\n"
            "\n"
            "[ alt_names ]\n"
            "SN=1-TavekPro|2-v1.1.1-RC2.9.6|3-4A5B6C7D8E\n"
            "UID=300000000000003\n"
            "title=1100\n"
            "registeredAddress=الرياض\n"
            "businessCategory=صيانة\n");
}

TEST(CsrConfig, EmptyProfileKeepsEveryLine) {
  const std::string text = zatca_csr_config_text(Json::object(), nullptr);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 29);
  EXPECT_TRUE(text.ends_with("\n"));
  for (const char* line : {"\nC=SA\n", "\nOU=\n", "\nO=\n", "\nCN=\n", "\nSN=\n", "\nUID=\n", "\ntitle=\n",
                           "\nregisteredAddress=\n", "\nbusinessCategory=\n",
                           "\ncertificateTemplateName = ASN1:PRINTABLESTRING:TSTZATCA-Code-Signing\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A country of blanks is not replaced by the default: it is escaped to nothing.
  EXPECT_NE(zatca_csr_config_text(Json{{"country", "  "}}, nullptr).find("\nC=\n"), std::string::npos);
}

TEST(CsrConfig, EscapeRule) {
  struct Case {
    const char* name;
    Json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blanks and CR LF", " شركة\r\nالنور ", "شركة  النور"},
      {"backslash", "a\\b", "a\\\\b"},
      {"placeholder in braces", "{org} {cn}", "{org} {cn}"},
      {"variable", "${ENV::HOME}", "\\${ENV::HOME}"},
      {"comment sign", "A #1", "A \\#1"},
      {"quotes", "\"q\" 'z'", "\\\"q\\\" \\'z\\'"},
      {"tab and other controls",
       "a\tb\x01"
       "c\x7f",
       "a b c"},
      {"everything at once", "${ENV::HOME} #x \"q\" 'z' \\", "\\${ENV::HOME} \\#x \\\"q\\\" \\'z\\' \\\\"},
      {"blank values", nullptr, ""},
      {"false", false, ""},
      {"a number", 1100, "1100"},
      {"only line breaks", "\r\n\n", ""},
      {"equals and commas pass", "a=b, c", "a=b, c"},
  };
  for (const Case& c : cases) EXPECT_EQ(csr_config_escape(c.value), c.expected) << c.name;
}

TEST(CsrConfig, FillingIsOnePassByName) {
  CsrConfigValues v;
  v.org = "{cn}";
  v.cn = "X";
  v.template_name = "ZATCA-Code-Signing";
  const std::string text = fill_csr_config(v);
  EXPECT_NE(text.find("\nO={cn}\n"), std::string::npos);
  EXPECT_NE(text.find("\nCN=X\n"), std::string::npos);
  EXPECT_NE(text.find("PRINTABLESTRING:ZATCA-Code-Signing\n"), std::string::npos);
}

}  // namespace
}  // namespace tavek::einvoice
