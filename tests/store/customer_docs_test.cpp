/*
 * Checks how customer documents are signed, verified, shown and re-signed. Signing hashes a
 * canonical form of the document and binds that hash, with the document kind and tenant, under a
 * key derived from the install passphrase; verification repeats this on the stored text. The
 * public form replaces the signature with a verdict and a short reference. The last test runs the
 * migration over rows edited directly in the database, then again after the install key has
 * changed.
 */
#include "server/store/customer_docs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "server/store/tenant_data.h"
#include "tenant_data_world.h"

namespace tavek::store {
namespace {

class CustomerDocsTest : public testing::TenantDataWorld {};

// Members are out of alphabetical order at the top level and inside both nested objects, so a
// canonical form that sorted only the outer level would give another digest.
const char* const kReceipt =
    R"({"id":"r1","amount":100,"note":"دفعة","lines":[{"b":2,"a":1}],"meta":{"z":true,"y":null},)"
    R"("serverRecordedAt":"2025-01-02T09:00:00"})";

TEST_F(CustomerDocsTest, DigestIsOfTheCanonicalFormAndTheSignatureBindsKindAndTenant) {
  const Json signed_doc = sign_customer_doc(kReceiptKind, 7, json::parse(kReceipt));
  // Canonical text sorts keys at every depth, has no spaces and keeps the Arabic note as raw UTF-8
  // instead of escapes.
  const std::string canonical =
      R"({"amount":100,"id":"r1","lines":[{"a":1,"b":2}],"meta":{"y":null,"z":true},"note":"دفعة",)"
      R"("serverRecordedAt":"2025-01-02T09:00:00"})";
  const std::string hash = crypto::sha256_hex(canonical);
  EXPECT_EQ(signed_doc["serverHash"], hash);
  // The HMAC key is the raw SHA-256 of the passphrase, not its hex text. For tenant 7 the signed
  // message is customer-doc|receipt|7| followed by the hex hash.
  EXPECT_EQ(signed_doc["serverSignature"], crypto::hmac_sha256_hex(crypto::sha256(testing::kTestPassphrase),
                                                                   "customer-doc|receipt|7|" + hash));
  // Stored form: the document's own members in order, then the two server members.
  Json expected = json::parse(kReceipt);
  // The comparison below is on serialized text, so the order of these two assignments matters:
  // hash first, then signature, both after the receipt's own members.
  expected["serverHash"] = hash;
  expected["serverSignature"] = signed_doc["serverSignature"];
  EXPECT_EQ(json::compact(signed_doc), json::compact(expected));
}

TEST_F(CustomerDocsTest, VerificationFollowsEveryCoveredMember) {
  const Json original = json::parse(kReceipt);
  const Json signed_doc = sign_customer_doc(kReceiptKind, 1, original);
  // Stops the test if the untouched document fails, because the cases expecting false would then
  // pass for the wrong reason.
  ASSERT_TRUE(verify_customer_doc(kReceiptKind, 1, signed_doc));

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool verifies;
  };
  // Changing 100 to 100.0 must fail although the numbers are equal, since the digest covers the
  // serialized text. Server member names are left out of the digest only at the top level:
  // serverHash inside meta counts as content and breaks verification.
  const std::vector<Case> cases = {
      {"nested change", [](Json& d) { d["lines"][0]["a"] = 2; }, false},
      {"registration time", [](Json& d) { d["serverRecordedAt"] = "2025-01-03T09:00:00"; }, false},
      {"added member", [](Json& d) { d["extra"] = ""; }, false},
      {"integer to double", [](Json& d) { d["amount"] = 100.0; }, false},
      {"hash in upper case",
       [](Json& d) { d["serverHash"] = text::ascii_upper(d["serverHash"].get<std::string>()); }, false},
      {"no signature", [](Json& d) { d.erase("serverSignature"); }, false},
      {"empty hash", [](Json& d) { d["serverHash"] = ""; }, false},
      {"public members",
       [](Json& d) {
         d["serverIntegrity"] = "failed";
         d["serverVerificationRef"] = "ANYTHING";
       },
       true},
      {"members reordered",
       [](Json& d) {
         Json reordered = Json::object();
         // Copies the members back to front, which puts the signature first. Sorting in the
         // canonical form makes the stored order irrelevant.
         for (auto it = d.rbegin(); it != d.rend(); ++it) reordered[it.key()] = it.value();
         d = reordered;
       },
       true},
      {"nested server member", [](Json& d) { d["meta"]["serverHash"] = "x"; }, false},
  };
  for (const Case& c : cases) {
    Json changed = signed_doc;
    c.change(changed);
    EXPECT_EQ(verify_customer_doc(kReceiptKind, 1, changed), c.verifies) << c.name;
  }
  // Tenant and kind are not members of the document; they enter only through the signed message,
  // so the same text fails under either a different tenant or a different kind.
  EXPECT_FALSE(verify_customer_doc(kReceiptKind, 2, signed_doc)) << "another tenant";
  EXPECT_FALSE(verify_customer_doc(kContractKind, 1, signed_doc)) << "another kind";
  EXPECT_FALSE(verify_customer_doc(kReceiptKind, 1, Json::array())) << "not an object";
  EXPECT_FALSE(verify_customer_doc(kReceiptKind, 1, original)) << "never signed";
}

TEST_F(CustomerDocsTest, ServerMembersSentByAClientDoNotReachTheDigest) {
  Json sent = json::parse(kReceipt);
  // All four server names are dropped before hashing and before storing, so values planted by a
  // client change neither the signature nor the stored text.
  sent["serverHash"] = "00";
  sent["serverSignature"] = "11";
  sent["serverIntegrity"] = "verified";
  sent["serverVerificationRef"] = "ABC";
  EXPECT_EQ(json::compact(sign_customer_doc(kReceiptKind, 1, sent)),
            json::compact(sign_customer_doc(kReceiptKind, 1, json::parse(kReceipt))));
  EXPECT_EQ(json::compact(detail::customer_doc_unsigned_payload(sent)), json::compact(json::parse(kReceipt)));
  // Input that is not an object gives an empty object rather than an error.
  EXPECT_EQ(detail::customer_doc_unsigned_payload(Json("text")), Json::object());
}

TEST_F(CustomerDocsTest, PublicFormCarriesTheVerdictInsteadOfTheSignature) {
  const Json signed_doc = sign_customer_doc(kContractKind, 1, json::parse(R"({"id":"k","status":"active"})"));
  const std::string hash = signed_doc["serverHash"];
  const Json shown = customer_doc_public(kContractKind, 1, signed_doc);
  // The reference is the first 12 hex digits of the stored hash in upper case, and serverSignature
  // is absent.
  EXPECT_EQ(json::compact(shown), R"({"id":"k","status":"active","serverHash":")" + hash +
                                      R"(","serverIntegrity":"verified","serverVerificationRef":")" +
                                      text::ascii_upper(hash.substr(0, 12)) + R"("})");

  Json tampered = signed_doc;
  tampered["status"] = "ended";
  EXPECT_EQ(customer_doc_public(kContractKind, 1, tampered)["serverIntegrity"], "failed");
  // The reference is taken from the stored hash, not from a recomputed one, so it stays the same
  // after tampering and only the verdict changes.
  EXPECT_EQ(customer_doc_public(kContractKind, 1, tampered)["serverVerificationRef"],
            text::ascii_upper(hash.substr(0, 12)));
  // Without a stored hash the reference is empty and no serverHash member is added.
  const Json unsigned_shown = customer_doc_public(kContractKind, 1, json::parse(R"({"id":"k"})"));
  EXPECT_EQ(json::compact(unsigned_shown),
            R"({"id":"k","serverIntegrity":"failed","serverVerificationRef":""})");
  EXPECT_EQ(customer_doc_public(kContractKind, 1, Json(5)), Json(5));

  // Shown members a stored text already carries keep their place.
  const Json stale =
      json::parse(R"({"serverVerificationRef":"OLD","id":"k","status":"active","serverHash":")" + hash +
                  R"(","serverSignature":")" + signed_doc["serverSignature"].get<std::string>() + R"("})");
  // OLD is overwritten where it stands, at the front, while the missing serverIntegrity goes to
  // the end.
  EXPECT_EQ(json::compact(customer_doc_public(kContractKind, 1, stale)),
            R"({"serverVerificationRef":")" + text::ascii_upper(hash.substr(0, 12)) +
                R"(","id":"k","status":"active","serverHash":")" + hash +
                R"(","serverIntegrity":"verified"})");
}

TEST_F(CustomerDocsTest, MigrationResignsOnlyWhatDoesNotVerify) {
  Json data =
      json::parse(R"({"contracts":[{"id":"ok"},{"id":"old"},{"id":"empty"},{"id":"bad"},{"id":"list"}],)"
                  R"("customerReceipts":[{"id":"r1"}]})");
  persist_normalized_data(db(), 1, data);
  // Taken before the migration to show that a row which verifies keeps its exact text.
  const std::string ok_before =
      db().query_one("SELECT payload_json FROM contracts WHERE item_id='ok'")->at("payload_json");
  db().execute(R"(UPDATE contracts SET payload_json='{"id":"old"}' WHERE item_id='old')");
  db().execute("UPDATE contracts SET payload_json='' WHERE item_id='empty'");
  db().execute("UPDATE contracts SET payload_json='{broken' WHERE item_id='bad'");
  db().execute("UPDATE contracts SET payload_json='[1]' WHERE item_id='list'");

  // The pair counts re-signed contracts, then receipts. Here old and empty are signed; bad and
  // list are skipped without being counted, and r1 already verifies.
  EXPECT_EQ(migrate_customer_document_integrity(db()), (std::pair<std::int64_t, std::int64_t>{2, 0}));
  const auto payload = [&](const char* id) {
    return db()
        .query_one("SELECT payload_json FROM contracts WHERE item_id=?", Json::array({id}))
        ->at("payload_json");
  };
  EXPECT_EQ(payload("ok"), ok_before);
  EXPECT_TRUE(verify_customer_doc(kContractKind, 1, json::parse(payload("old").get<std::string>())));
  // An empty payload is treated as an empty object and signed as such; the id column is not copied
  // into it.
  EXPECT_EQ(json::compact(json::parse(payload("empty").get<std::string>())),
            json::compact(sign_customer_doc(kContractKind, 1, Json::object())));
  EXPECT_EQ(payload("bad"), "{broken");
  EXPECT_EQ(payload("list"), "[1]");
  EXPECT_EQ(migrate_customer_document_integrity(db()), (std::pair<std::int64_t, std::int64_t>{0, 0}));

  // A new install key fails every stored document until the migration signs them all again.
  db().execute("DELETE FROM contracts WHERE item_id IN ('bad','list')");
  db().commit();
  install_key("another key");
  // The content and its hash are unchanged; the verdict fails because the HMAC key is different.
  EXPECT_EQ(load_normalized_data(db(), 1).data["customerReceipts"][0]["serverIntegrity"], "failed");
  // Three contracts remain after the delete (ok, old and empty), plus the receipt r1.
  EXPECT_EQ(migrate_customer_document_integrity(db()), (std::pair<std::int64_t, std::int64_t>{3, 1}));
  EXPECT_EQ(load_normalized_data(db(), 1).data["customerReceipts"][0]["serverIntegrity"], "verified");
}

}  // namespace
}  // namespace tavek::store
