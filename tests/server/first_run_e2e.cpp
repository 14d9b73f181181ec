// The README's "First run", pasted as a new user would: its sh blocks run with plain bash (the
// block sets its own stop at the first failure) in a clone whose build/dist is a program folder of
// the built server, against that server started as scripts/run starts it. The last reply, the
// backup, must hold the example document of docs/data-document.md as it was saved, with what the
// server fills in, and the order the technician finished. Run again with a wrong access code, the
// block must stop at the institution's sign-in with its refusal on a line of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "platform/process.h"
#include "tests/support/program_world.h"
#include "tests/support/test_support.h"

namespace tavek::testing {
namespace {

// The bodies of the fenced blocks opened by "```" + info, within the "## " section whose heading is
// `section` (the whole text when it is empty).
std::vector<std::string> fenced_blocks(const std::string& text, const std::string& info,
                                       const std::string& section = {}) {
  std::vector<std::string> blocks;
  std::istringstream in(text);
  std::string line;
  bool inside = section.empty();
  std::string* block = nullptr;
  while (std::getline(in, line)) {
    if (block != nullptr) {
      if (line == "```")
        block = nullptr;
      else
        *block += line + "\n";
      continue;
    }
    if (!section.empty() && line.rfind("## ", 0) == 0) inside = line == section;
    if (inside && line == "```" + info) block = &blocks.emplace_back();
  }
  return blocks;
}

std::string last_line(const std::string& text) {
  std::string line;
  std::istringstream in(text);
  std::string last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// What was sent is kept: every member of an object sent is stored with the same value (the server
// may add members of its own), and a list holds as many items, each kept the same way.
::testing::AssertionResult kept(const Json& stored, const Json& sent, const std::string& where) {
  if (sent.is_object()) {
    if (!stored.is_object()) return ::testing::AssertionFailure() << where << " is not an object";
    for (auto it = sent.begin(); it != sent.end(); ++it) {
      if (!stored.contains(it.key()))
        return ::testing::AssertionFailure() << where << "." << it.key() << " is gone";
      if (auto r = kept(stored.at(it.key()), it.value(), where + "." + it.key()); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (sent.is_array()) {
    if (!stored.is_array() || stored.size() != sent.size())
      return ::testing::AssertionFailure() << where << " does not hold " << sent.size() << " items";
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (auto r = kept(stored[i], sent[i], where + "[" + std::to_string(i) + "]"); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (stored != sent) {
    return ::testing::AssertionFailure()
           << where << " is " << json::spaced(stored) << ", sent " << json::spaced(sent);
  }
  return ::testing::AssertionSuccess();
}

const Json* item_with_id(const Json& list, const Json& id) {
  for (const Json& item : list)
    if (item.is_object() && item.contains("id") && item.at("id") == id) return &item;
  return nullptr;
}

TEST(FirstRun, TheReadmeSequenceRunsAndTheBackupHoldsTheExampleDocument) {
  if (!platform::find_on_path("curl", "/usr/bin:/bin")) GTEST_SKIP() << "curl is not installed";
  std::string script;
  for (const std::string& block :
       fenced_blocks(read_file_text(repository_path("README.md")), "sh", "## First run"))
    script += block;
  ASSERT_FALSE(script.empty()) << "README.md has no sh block under \"## First run\"";
  const std::vector<std::string> examples =
      fenced_blocks(read_file_text(repository_path("docs/data-document.md")), "json document");
  ASSERT_EQ(examples.size(), 1u) << "docs/data-document.md holds one example document";
  const Json example = json::parse(examples.front());

  ProgramFolder folder;
  const std::uint16_t port = free_port();
  auto env = folder.environment(port);
  // The clone the commands are pasted in: its build/dist is the program folder.
  const fs::path clone = folder.root() / "clone";
  fs::create_directories(clone / "build");
  fs::create_directory_symlink(folder.path(), clone / "build" / "dist");
  fs::create_directory_symlink(repository_path("docs"), clone / "docs");
  fs::create_directories(folder.root() / "tmp");
  env["TMPDIR"] = (folder.root() / "tmp").string();

  ServerProcess server(folder, env);
  ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop the local server.")) << server.err();
  bool up = false;
  for (int i = 0; i < 500 && !(up = port_open(port)); ++i) ::usleep(10000);
  ASSERT_TRUE(up);

  // The block as pasted: plain bash, no options of the test's own.
  const auto paste = [&](const std::string& text) {
    const fs::path file = folder.root() / "first_run.sh";
    std::ofstream(file) << text;
    platform::RunOptions o;
    o.argv = {"bash", file.string()};
    o.cwd = clone;
    o.env = env;
    o.timeout_seconds = 240;
    return platform::run(o);
  };
  const platform::RunResult run = paste(script);
  ASSERT_TRUE(run.ok()) << "exit " << run.exit_code << "\n" << run.out << "\n" << run.err;
  ASSERT_TRUE(run.out.ends_with("\n")) << run.out;

  const std::optional<Json> reply = json::try_parse(last_line(run.out));
  ASSERT_TRUE(reply && reply->is_object()) << run.out;
  EXPECT_EQ(reply->value("ok", false), true);
  EXPECT_EQ(reply->value("integrity", ""), "verified");
  const Json& data = reply->at("data");

  EXPECT_TRUE(kept(data.at("company"), example.at("company"), "company"));
  for (const char* list : {"clients", "techs", "assets", "contracts", "customerReceipts"}) {
    for (const Json& sent : example.at(list)) {
      const Json* stored = item_with_id(data.at(list), sent.at("id"));
      ASSERT_NE(stored, nullptr) << list << " item " << sent.at("id") << " is gone";
      EXPECT_TRUE(kept(*stored, sent, std::string(list) + "#" + json::spaced(sent.at("id"))));
    }
  }
  // What the server fills in.
  const Json& tech = data.at("techs").at(0);
  EXPECT_EQ(tech.value("techNumber", ""), "00001");
  for (const char* list : {"contracts", "customerReceipts"})
    for (const Json& doc : data.at(list)) EXPECT_EQ(doc.value("serverIntegrity", ""), "verified") << list;
  EXPECT_NE(data.at("customerReceipts").at(0).value("serverRecordedAt", ""), "");

  // The order the technician finished, and the one the plan made on the first read.
  const Json& sent_order = example.at("orders").at(0);
  const Json* finished = item_with_id(data.at("orders"), sent_order.at("id"));
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->value("status", ""), "done");
  EXPECT_EQ(finished->value("technicianReportBy", ""), tech.value("name", ""));
  EXPECT_NE(finished->value("resultNotes", ""), "");
  Json sent_rest = sent_order;
  sent_rest.erase("status");
  EXPECT_TRUE(kept(*finished, sent_rest, "orders#1"));

  const Json& asset = data.at("assets").at(0);
  const Json& plan = asset.at("maintenancePlans").at(0);
  std::vector<const Json*> preventive;
  for (const Json& order : data.at("orders"))
    if (order.value("preventive", false)) preventive.push_back(&order);
  ASSERT_EQ(preventive.size(), 1u);
  EXPECT_EQ(preventive[0]->at("preventivePlanId"), plan.at("id"));
  EXPECT_EQ(preventive[0]->at("preventiveDueDate"), plan.at("nextDate"));
  EXPECT_EQ(preventive[0]->at("techId"), plan.at("techId"));
  EXPECT_EQ(preventive[0]->at("clientId"), asset.at("clientId"));

  // A wrong access code at the institution's sign-in (step 4): the block ends there, not zero, with
  // the refusal as the last line of the error stream and no reply of a later step.
  const std::string sign_in = R"(\"access_code\": \"access-code-1\")";
  const std::size_t at = script.find(sign_in);
  ASSERT_NE(at, std::string::npos) << "the institution's sign-in is not in the block";
  std::string wrong = script;
  wrong.replace(at, sign_in.size(), R"(\"access_code\": \"not-the-code\")");
  const platform::RunResult refused = paste(wrong);
  EXPECT_TRUE(refused.started) << refused.start_error;
  EXPECT_NE(refused.exit_code, 0) << refused.out << "\n" << refused.err;
  const std::string refusal = R"({"error": "معرف المشترك أو رمز الدخول غير صحيح"})";
  EXPECT_TRUE(refused.err.ends_with(refusal + "\n")) << refused.err;
  EXPECT_EQ(refused.err.find("{\"error\""), refused.err.rfind(refusal)) << "one refusal only:\n"
                                                                        << refused.err;
  EXPECT_EQ(refused.out.find("{"), std::string::npos) << "a later step printed a reply:\n" << refused.out;

  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace tavek::testing
