#pragma once
// The built server started in a temporary program folder, and the JSON requests a page sends it,
// over loopback with exact bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "tests/http/raw_client.h"
#include "tests/support/program_world.h"

namespace tavek::testing {

inline const char* const kServerBanner = "Press Ctrl+C to stop the local server.";

// A request as the pages send it: Host localhost, the bearer token when there is one, and a JSON
// body when one is given.
inline std::string api_request(const std::string& method, const std::string& path, const std::string& token,
                               const Json* body = nullptr) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  if (body == nullptr) return r + "\r\n";
  const std::string text = json::spaced(*body);
  return r + "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
         text;
}

inline std::string api_post(const std::string& path, const std::string& token, const Json& body) {
  return api_request("POST", path, token, &body);
}

inline bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    if (port_open(port)) return true;
    ::usleep(10000);
  }
  return false;
}

class RunningServer {
 public:
  RunningServer(const ProgramFolder& folder, std::uint16_t port,
                const std::map<std::string, std::string>& env,
                const std::optional<DetachedConsole>& detached = std::nullopt)
      : port_(port), detached_(detached.has_value()), p_(folder, env, detached) {}
  // The banner printed (when the console is read) and the port answering.
  bool started() { return (detached_ || p_.wait_for_output(kServerBanner)) && wait_listening(port_); }
  // From the given local address when there is one.
  RawReply send(const std::string& r, const char* source = nullptr) {
    return testing::exchange(port_, r, source);
  }
  // The token of a sign-in; "" when it was refused.
  std::string token(const std::string& path, const Json& body) {
    const RawReply reply = send(api_post(path, "", body));
    if (reply.status != 200) return "";
    return json::parse(reply.body).at("token").get<std::string>();
  }
  ServerProcess& process() { return p_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  bool detached_;
  ServerProcess p_;
};

// The built server with the owner key kOwnerKey, started for the test with its console detached
// (a long run's access log would fill unread pipes): standard error goes to a file read at stop.
class OwnedServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kOwnerKey = "owner-key-of-the-test";
  static std::map<std::string, std::string> env(const ProgramFolder& folder, std::uint16_t port) {
    auto e = folder.environment(port);
    e["TAVEK_ADMIN_KEY"] = kOwnerKey;
    return e;
  }
  void SetUp() override { ASSERT_TRUE(server_.started()) << files::read(errors_).value_or(""); }
  // Stops the server and returns what it wrote to standard error.
  std::string stop() {
    server_.process().signal(SIGINT);
    EXPECT_EQ(server_.process().wait_exit(), 0);
    return files::read(errors_).value_or("");
  }

  ProgramFolder folder_;
  const std::uint16_t port_ = free_port();
  const fs::path errors_ = folder_.root() / "server-stderr.txt";
  RunningServer server_{folder_, port_, env(folder_, port_), DetachedConsole{errors_}};
};

// The owner's sign-in, an institution created by the owner, and a document saved by the institution:
// the few steps every world of these tests begins with. Each fails the test when refused.
inline std::string owner_token(RunningServer& s, const std::string& key) {
  const std::string t = s.token("/api/admin/login", Json{{"admin_key", key}});
  EXPECT_FALSE(t.empty()) << "owner sign-in refused";
  return t;
}
inline Json create_institution(RunningServer& s, const std::string& owner, const std::string& name,
                               const std::string& access_code) {
  const RawReply r =
      s.send(api_post("/api/admin/tenants", owner,
                      Json{{"name", name}, {"phone", "0551234567"}, {"accessCode", access_code}}));
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.status == 200 ? json::parse(r.body).at("tenant") : Json::object();
}
inline std::string institution_token(RunningServer& s, const std::string& code,
                                     const std::string& access_code) {
  const std::string t =
      s.token("/api/client/login", Json{{"subscriber_id", code}, {"access_code", access_code}});
  EXPECT_FALSE(t.empty()) << "institution sign-in refused for " << code;
  return t;
}
// Saves the whole document over the stored revision; returns the new revision (0 when refused).
inline std::int64_t save_document(RunningServer& s, const std::string& token, const Json& data) {
  const RawReply now = s.send(api_request("GET", "/api/client/data", token));
  EXPECT_EQ(now.status, 200) << now.raw;
  if (now.status != 200) return 0;
  const Json body = {{"data", data}, {"baseRevision", json::parse(now.body).at("revision")}};
  const RawReply r = s.send(api_request("PUT", "/api/client/data", token, &body));
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 2000);
  return r.status == 200 ? json::parse(r.body).at("revision").get<std::int64_t>() : 0;
}

}  // namespace tavek::testing
