// Technicians' alert polls behind a real listener: waiting polls hold their own connections and
// threads, and every other request is served meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "server/technicians/alerts.h"
#include "tests/http/raw_client.h"
#include "tests/http/tech_reads_world.h"

namespace tavek::http {
namespace {

using tavek::testing::RawReply;
using testing::LiveServer;

class TechReadsLive : public testing::TechReadsWorld {
 protected:
  // Builds the raw request text; the last empty line ends the headers, and a GET needs no body.
  static std::string request(const std::string& path, const std::string& token = "") {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
    return r + "\r\n";
  }
  // As a member, the server is constructed before SetUp and destroyed after TearDown.
  LiveServer server_;
};

TEST_F(TechReadsLive, WaitingPollsStarveNothing) {
  constexpr std::size_t kPolls = 100;
  fresh_world();
  const std::string a = tech_token(1, "t1");
  const std::string b = tech_token(1, "t2");
  const std::string client = client_session(1);
  const std::uint16_t port = server_.port();

  std::atomic<std::size_t> answered{0};
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<RawReply> replies(kPolls);
  std::vector<std::thread> polls;
  for (std::size_t i = 0; i < kPolls; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    polls.emplace_back([&, i] {
      replies[i] = tavek::testing::exchange(port, request("/api/tech/alerts?since=0&wait=25", a));
      ++answered;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  // The requests below prove something only once all 100 polls are held. The 20 second limit is
  // shorter than the polls' own 25 second wait.
  while (testing::polls_waiting() < kPolls &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
    std::this_thread::yield();
  ASSERT_EQ(testing::polls_waiting(), kPolls);

  for (const auto& [path, token] : std::vector<std::pair<std::string, std::string>>{
           {"/api/health", ""}, {"/api/client/data", client}, {"/api/tech/orders", b}}) {
    EXPECT_EQ(tavek::testing::exchange(port, request(path, token)).status, 200) << path;
  }
  EXPECT_EQ(answered.load(), 0u);

  // An alert for t2 must not wake the polls of t1.
  technicians::publish_technician_alert(1, "t2", "O5");
  EXPECT_EQ(testing::polls_waiting(), kPolls);
  EXPECT_EQ(answered.load(), 0u);

  // One alert answers all 100 polls. Its seq is 1 although t2's alert came first, so numbers run
  // per technician.
  technicians::publish_technician_alert(1, "t1", "O1");
  for (std::thread& t : polls) t.join();
  for (const RawReply& r : replies) {
    ASSERT_EQ(r.status, 200);
    const Json reply = json::parse(r.body);
    EXPECT_EQ(reply["seq"], 1);
    EXPECT_EQ(reply["event"]["orderId"], "O1");
  }
}

}  // namespace
}  // namespace tavek::http
