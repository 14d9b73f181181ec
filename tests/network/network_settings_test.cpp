// Network access settings: LAN address, public address and its file, the mobile-access switch with
// its cache file.
#include "server/network/network_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "base/files.h"
#include "base/json_text.h"
#include "tests/network/network_world.h"

namespace tavek::network {
namespace {

class NetworkAccess : public testing::NetworkWorld {
 protected:
  Json read_json(const std::filesystem::path& p) { return json::parse(*files::read(p)); }
};

TEST_F(NetworkAccess, PublicAddressValidation) {
  struct {
    const char* input;
    const char* result;
  } ok[] = {
      {"HTTPS://Portal.Example.COM/technician/", "https://portal.example.com"},
      {"https://portal.example.com:443", "https://portal.example.com"},
      {"https://portal.example.com:0", "https://portal.example.com"},
      {"https://portal.example.com:8443/", "https://portal.example.com:8443"},
      {"  https://portal.example.com//  ", "https://portal.example.com"},
      {"https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443"},
      // Another computer of the LAN, and names that only begin or end like this computer's.
      {"https://192.168.1.21", "https://192.168.1.21"},
      {"https://localhost.example.com", "https://localhost.example.com"},
      {"https://mylocalhost", "https://mylocalhost"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : ok) EXPECT_EQ(validate_public_url(c.input), c.result) << c.input;
  EXPECT_EQ(validate_public_url(nullptr), "");

  const std::string https = "الرابط الخارجي يجب أن يبدأ بـ https:// ويحتوي على اسم نطاق صالح";
  const std::string extras = "الرابط الخارجي لا يقبل بيانات دخول أو معاملات أو جزء #";
  const std::string path = "استخدم اسم النطاق فقط أو رابط /technician";
  const std::string here =
      "الرابط الخارجي يجب أن يكون عنوانًا على الإنترنت، لا هذا الكمبيوتر أو عنوانه في الشبكة المحلية";
  struct {
    const char* input;
    std::string message;
  } bad[] = {
      {"portal.example.com", https},
      {"http://portal.example.com", https},
      {"https://", https},
      {"https://user@portal.example.com", extras},
      {"https://u:p@portal.example.com", extras},
      {"https://portal.example.com?x=1", extras},
      {"https://portal.example.com#top", extras},
      {"https://portal.example.com/owner", path},
      {"https://portal.example.com/technician/x", path},
      {"https://portal.example.com/Technician", path},
      {"https://[portal.example.com", "رابط بوابة الفني الخارجية غير صحيح"},
      {"https://portal.example.com:99999", "منفذ الرابط الخارجي غير صحيح"},
      {"https://portal.example.com:8x", "منفذ الرابط الخارجي غير صحيح"},
      {"https://localhost", here},
      {"https://a.b.localhost./technician", here},
      {"https://127.0.0.1:8443", here},
      {"https://127.255.0.9", here},
      {"https://0x7f.1", here},
      {"https://0.0.0.0", here},
      {"https://[::1]", here},
      {"https://[::]", here},
      {"https://[::ffff:127.0.0.1]", here},
      {"https://192.168.1.20:8765", here},
  };
  for (const auto& c : bad) {
    try {
      validate_public_url(c.input);
      ADD_FAILURE() << c.input << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message) << c.input;
    }
  }
}

TEST_F(NetworkAccess, PublicAddressFile) {
  EXPECT_EQ(configured_public_url(), "");
  EXPECT_EQ(set_configured_public_url("https://Tech.Example.com/technician"), "https://tech.example.com");
  std::string text = *files::read(cfg().REMOTE_ACCESS_FILE);
  EXPECT_EQ(text.rfind("{\n  \"publicUrl\": \"https://tech.example.com\",\n  \"updatedAt\": \"", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(configured_public_url(), "https://tech.example.com");
  EXPECT_EQ(public_url_host(), "tech.example.com");

  // A refused value leaves the stored address as it was.
  EXPECT_THROW(set_configured_public_url("http://x.example.com"), ValueError);
  EXPECT_EQ(configured_public_url(), "https://tech.example.com");
  EXPECT_EQ(set_configured_public_url(""), "");
  EXPECT_EQ(configured_public_url(), "");

  // An address that leads back to this computer, stored before such addresses were refused, is none.
  for (const char* broken :
       {"[\"https://a.example\"]", "{broken", "{\"publicUrl\": null}",
        "{\"publicUrl\": \"https://127.0.0.1\"}", "{\"publicUrl\": \"https://LocalHost:8443/\"}"}) {
    files::write_in_place(cfg().REMOTE_ACCESS_FILE, broken);
    EXPECT_EQ(configured_public_url(), "") << broken;
    EXPECT_EQ(public_url_host(), "") << broken;
  }
  files::write_in_place(cfg().REMOTE_ACCESS_FILE, "{\"publicUrl\": \" https://b.example.com/ \"}");
  EXPECT_EQ(configured_public_url(), "https://b.example.com");
}

TEST_F(NetworkAccess, PublicAddressFromTheEnvironment) {
  install({{"TAVEK_PUBLIC_URL", "https://Env.Example.com//"}});
  EXPECT_EQ(configured_public_url(), "https://Env.Example.com");
  EXPECT_EQ(public_url_host(), "env.example.com");
  for (const char* value : {"https://other.example.com", ""}) {
    for (bool shared : {false, true}) {
      try {
        set_public_url_for_institution(value, shared);
        ADD_FAILURE() << "changed while the environment sets it";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "الرابط الخارجي مضبوط من TAVEK_PUBLIC_URL ولا يمكن تغييره من الواجهة");
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(cfg().REMOTE_ACCESS_FILE));
}

TEST_F(NetworkAccess, LanAddressChoice) {
  struct {
    const char* name;
    std::optional<std::string> route;
    std::vector<std::string> names;
    const char* lan;
  } cases[] = {
      {"default route wins", "192.168.1.20", {"10.1.1.1"}, "192.168.1.20"},
      {"shared address space is not private", "100.64.0.7", {"192.168.1.5"}, "192.168.1.5"},
      {"loopback and link-local are skipped",
       std::nullopt,
       {"127.0.1.1", "169.254.3.4", "172.20.0.9"},
       "172.20.0.9"},
      {"public addresses are skipped", "8.8.4.4", {"not-an-address", "203.0.113.9"}, "203.0.113.9"},
      {"no network at all", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    probe_->route = c.route;
    probe_->names = c.names;
    EXPECT_EQ(private_lan_ip(), c.lan) << c.name;
  }
  EXPECT_FALSE(detail::is_lan_candidate("192.0.0.9"));
  EXPECT_TRUE(detail::is_lan_candidate("192.0.0.8"));
}

TEST_F(NetworkAccess, SwitchTableAndCacheFile) {
  // Without a database the cache file answers for any tenant; a single tenant is off.
  EXPECT_FALSE(mobile_access_enabled());
  files::write_in_place(cfg().MOBILE_ACCESS_FILE, "{\"enabled\": true, \"updatedAt\": \"x\"}");
  EXPECT_TRUE(mobile_access_enabled());
  EXPECT_FALSE(mobile_access_enabled(1));
  files::write_in_place(cfg().MOBILE_ACCESS_FILE, "[true]");
  EXPECT_FALSE(mobile_access_enabled());

  make_database(2);
  network::tech_bridge_wake().clear();
  EXPECT_TRUE(set_mobile_access(1, "yes"));
  EXPECT_TRUE(network::tech_bridge_wake().is_set());
  EXPECT_FALSE(set_mobile_access(2, 0));
  EXPECT_TRUE(mobile_access_enabled());
  EXPECT_TRUE(mobile_access_enabled(1));
  EXPECT_FALSE(mobile_access_enabled(2));
  std::string cache = *files::read(cfg().MOBILE_ACCESS_FILE);
  EXPECT_EQ(cache.rfind("{\"enabled\": true, \"updatedAt\": \"", 0), 0u);
  EXPECT_NE(cache.back(), '\n');

  set_mobile_access(2, true);
  set_mobile_access(1, false);  // another tenant is still on
  EXPECT_TRUE(read_json(cfg().MOBILE_ACCESS_FILE)["enabled"].get<bool>());
  set_mobile_access(2, false);
  EXPECT_FALSE(read_json(cfg().MOBILE_ACCESS_FILE)["enabled"].get<bool>());
  EXPECT_FALSE(mobile_access_enabled());
}

}  // namespace
}  // namespace tavek::network
