// The built server answers outside input that a name cannot hold the way it answers any other miss:
// static paths beyond the file system's name and path limits get the 404 page with nothing on
// standard error.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "tests/http/server_program.h"

namespace tavek::testing {
namespace {

class OutsideInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()) << files::read(errors_).value_or(""); }
  // Stops the server and returns what it wrote to standard error.
  std::string stop() {
    server_.process().signal(SIGINT);
    EXPECT_EQ(server_.process().wait_exit(), 0);
    return files::read(errors_).value_or("");
  }

  ProgramFolder folder_;
  const std::uint16_t port_ = free_port();
  // Lines of the access log carry whole request lines; nothing reads the console while this runs.
  const fs::path errors_ = folder_.root() / "server-stderr.txt";
  RunningServer server_{folder_, port_, folder_.environment(port_), DetachedConsole{errors_}};
};

TEST_F(OutsideInput, StaticPathsBeyondTheFileSystemsLimitsAreMissingFiles) {
  const std::string segment(256, 's');
  std::string deep;
  while (deep.size() <= 4096) deep += "/" + std::string(200, 'd');
  for (const std::string& path : {"/" + segment, "/" + segment + "/client.html", "/client/" + segment, deep,
                                  "/" + std::string(5000, 'p') + ".js"}) {
    for (const char* method : {"GET", "HEAD"}) {
      const RawReply r =
          server_.send(std::string(method) + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_EQ(r.status, 404) << method << " " << path.size() << ": " << r.raw.substr(0, 300);
      if (std::string(method) == "GET") EXPECT_NE(r.body.find("File not found"), std::string::npos);
    }
  }
  EXPECT_EQ(server_.send(api_request("GET", "/client", "")).status, 200);
  const std::string err = stop();
  EXPECT_EQ(err.find(segment), std::string::npos) << err.substr(0, 2000);
  EXPECT_EQ(err.find(std::string(200, 'd')), std::string::npos) << err.substr(0, 2000);
}

}  // namespace
}  // namespace tavek::testing
