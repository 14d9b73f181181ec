// Signing through the fake SDK run by the fake java, with the real openssl, xsltproc and xmllint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/xml.h"
#include "server/einvoice/documents/der.h"
#include "server/einvoice/documents/signed_qr.h"
#include "server/einvoice/documents/signing.h"
#include "tests/einvoice/documents/signing_world.h"

namespace tavek::einvoice {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::run_tool;
using testing::SigningKeys;

// Signs stored documents from end to end and checks what is left behind: the returned result, the
// document row, the tenant's chain and audit, the workspace files and the log of the fake SDK's
// runs. The fixture adds an unsigned document, knobs steer the fake SDK, and sign() then works in
// a locked section. A simplified document takes a signing run, a QR swap and a hash run; a
// standard one takes a hash run alone. The hash, signature and key are also worked out apart from
// the signing code, with openssl, xsltproc and xmllint.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

// The records of a QR text as (tag, bytes).
std::vector<std::pair<int, std::string>> records(const std::string& qr) {
  const std::string raw = encoding::base64_decode(qr).value();
  std::vector<std::pair<int, std::string>> out;
  // A record is one tag byte, one length byte and that many bytes of value: 01 03 61 62 63 gives
  // (1, "abc") and moves i from 0 to 5. A single byte left at the end is not read as a record.
  for (std::size_t i = 0; i + 2 <= raw.size();) {
    const int tag = static_cast<unsigned char>(raw[i]);
    // Without the cast, a length of 128 or more would turn negative where char is signed, and then
    // huge as a size_t.
    const std::size_t n = static_cast<unsigned char>(raw[i + 1]);
    out.emplace_back(tag, raw.substr(i + 2, n));
    i += 2 + n;
  }
  return out;
}

std::string element_text(const std::string& xml, const char* ns, const char* name) {
  const xml::Document d = xml::Document::parse(xml);
  // A missing element gives empty text, the same as an empty element, so callers can't tell the
  // two apart.
  const std::size_t at = d.descendant(0, {ns, name});
  return at == xml::kNoElement ? "" : text::trim(d.at(at).text);
}

class SigningTest : public testing::SigningWorld {
 protected:
  // The fake SDK leaves its signed output beside its log. It still has the SDK's own QR, which
  // makes it the text to compare the stored document with.
  fs::path signed_copy() const { return log().parent_path() / "fake-sdk-signed.xml"; }
  bool key_installed() const { return fs::exists(cert_folder() / "ec-secp256k1-priv-key.pem"); }

  // The invoice hash computed without the SDK: the hash stylesheet, C14N 1.1 and SHA-256.
  std::string canonical_bytes(const std::string& xml) {
    const fs::path in = dir_ / "independent.xml";
    files::atomic_write(in, xml);
    const std::string stripped = run_tool(
        {"xsltproc", tavek::testing::data_path("invoice_hash.xsl").string(), in.string()}, dir_.path());
    // The stylesheet's output goes to xmllint through standard input. The bytes come back unhashed
    // because one test both hashes them and verifies the signature over them.
    return run_tool({"xmllint", "--c14n11", "-"}, dir_.path(), stripped);
  }

  // Signs as the document route does, in a locked section of its own once the fixture's own writes
  // are committed; a refusal keeps what was written before it, so a test sees any such write.
  Json sign(std::int64_t id, const std::string& scope, const ToolchainSettings& s) {
    return tavek::testing::run_locked_after(
        db(), [&](store::LockedConnection& c) { return zatca_sdk_sign(c, tenant_, id, scope, s); });
  }
  Json sign(std::int64_t id, const std::string& scope = "compliance") { return sign(id, scope, settings()); }

  // The defaulted == compares all three parts, so a stray write to the row, the chain or the audit
  // makes two snapshots differ.
  struct Snapshot {
    store::Row row;
    Json chain;
    Json audit;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot(std::int64_t id) {
    Snapshot s;
    // With no chain row this is a null value, so a row that first appears during signing still
    // counts as a difference.
    s.row = document(id);
    s.chain = db().query_one("SELECT * FROM zatca_invoice_chain WHERE tenant_id=?", Json::array({tenant_}))
                  .value_or(Json());
    // The audit is read whole, not by tenant, so an entry written under another tenant is noticed
    // too.
    s.audit = db().query("SELECT * FROM audit ORDER BY id");
    return s;
  }
};

TEST_F(SigningTest, SimplifiedDocumentIsSignedWithTheCurrentQr) {
  fs::create_directories(workspace());
  // A key file is already in the workspace before signing starts. The end of the test expects it
  // gone, so signing has to clear away an older key as well as its own.
  files::atomic_write(workspace() / "private-key.pem", "old key", 0600);
  const std::int64_t id = add_document("simplified");
  const Json result = sign(id);

  // The names are compared as a list, so their order in the result is checked too.
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"ok", "invoiceHash", "qrReady", "status", "mode", "sdkOutput",
                                      "privateKeyEphemeral", "credentialScope"}));
  const std::string hash = result["invoiceHash"];
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["qrReady"], true);
  EXPECT_EQ(result["status"], "signed_sandbox");
  EXPECT_EQ(result["mode"], "simplified");
  // The output of both runs is returned, the signing run's first and the hash run's after it. Both
  // name the same hash, as the QR swap between them must not change it.
  EXPECT_EQ(result["sdkOutput"], "INVOICE HASH = " + hash + "\n\n*** INVOICE HASH = " + hash + "\n");
  EXPECT_EQ(result["privateKeyEphemeral"], true);
  EXPECT_EQ(result["credentialScope"], "compliance");

  const store::Row row = document(id);
  EXPECT_EQ(row["status"], "signed_sandbox");
  EXPECT_EQ(row["invoice_hash"], hash);
  // The stored document is the SDK's, but for the QR characters.
  const std::string sdk_signed = files::read(signed_copy()).value();
  const std::string stored = row["xml_signed"];
  // Without this check the next one would also pass if the QR had never been swapped.
  EXPECT_NE(stored, sdk_signed);
  EXPECT_EQ(detail::zatca_replace_qr_preserve_signed_xml(sdk_signed, row["qr_base64"]), stored);
  EXPECT_EQ(files::read(workspace() / ("invoice-" + std::to_string(id) + "-signed.xml")), stored);
  EXPECT_EQ(files::read(workspace() / ("invoice-" + std::to_string(id) + "-unsigned.xml")),
            row["xml_draft"].get<std::string>());

  // Nine tags: the document's texts, its signature value, the certificate's key and signature.
  const auto qr = records(row["qr_base64"]);
  // The assertion ends the test on a wrong count, before the lines below index up to qr[8].
  ASSERT_EQ(qr.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(qr[static_cast<std::size_t>(i)].first, i + 1);
  EXPECT_EQ(qr[0].second, "متجر الحي");
  EXPECT_EQ(qr[1].second, "399999999900003");
  EXPECT_EQ(qr[2].second, "2025-03-02T08:00:00");
  EXPECT_EQ(qr[3].second, "38.33");
  EXPECT_EQ(qr[4].second, "5.00");
  // Tags 6 and 7 hold base64 text just as it stands in the result and the document, not the bytes
  // behind it. Tags 8 and 9 hold raw DER.
  EXPECT_EQ(qr[5].second, hash);
  EXPECT_EQ(qr[6].second, element_text(stored, kXmlDsigNs, "SignatureValue"));
  const fs::path pem = dir_ / "compliance.pem";
  files::atomic_write(pem, keys_->compliance_pem);
  // The first openssl call takes the public key out of the certificate as PEM, the second reads
  // that from standard input and writes DER. The value expected in tag 8 so comes from the
  // certificate alone.
  const std::string spki =
      run_tool({"openssl", "x509", "-in", pem.string(), "-pubkey", "-noout"}, dir_.path());
  EXPECT_EQ(qr[7].second, run_tool({"openssl", "pkey", "-pubin", "-outform", "DER"}, dir_.path(), spki));
  EXPECT_EQ(qr[8].second, zatca_certificate_signature_der(SigningKeys::body(keys_->compliance_pem)));

  const Json validation = json::parse(row["validation_json"].get<std::string>());
  EXPECT_EQ(keys_of(validation),
            (std::vector<std::string>{"sdkPrepared", "mode", "sdkSigned", "sdkPath", "invoiceHash",
                                      "qrFromSdk", "qrNormalizedCurrent", "qrMeta", "securityCompleteLocal",
                                      "privateKeyEphemeral", "credentialScope"}));
  EXPECT_EQ(validation["sdkPath"], fs::canonical(sdk_dir() / "Apps" / "fatoora").string());
  // In the validation record invoiceHash is a flag saying that a hash was found; the hash itself
  // is in the row and in the result.
  EXPECT_EQ(validation["invoiceHash"], true);
  EXPECT_EQ(validation["qrFromSdk"], false);
  EXPECT_EQ(validation["securityCompleteLocal"], true);
  EXPECT_EQ(validation["qrMeta"]["profile"], "zatca_current_tags_1_9");
  EXPECT_EQ(validation["qrMeta"]["chars"], row["qr_base64"].get<std::string>().size());
  EXPECT_EQ(validation["qrMeta"]["timestamp"], "2025-03-02T08:00:00");
  // Parsing the text and writing it again in the spaced form must give the stored text back, which
  // fixes its spacing as well as its content.
  EXPECT_EQ(row["validation_json"], json::spaced(validation));

  const auto chain =
      db().query_one("SELECT * FROM zatca_invoice_chain WHERE tenant_id=?", Json::array({tenant_}));
  // add_document takes each new document's previous hash from the chain, so a wrong value here
  // would be carried into the next document.
  EXPECT_EQ((*chain)["previous_invoice_hash"], hash);
  const auto audit = db().query_one("SELECT * FROM audit WHERE action='zatca_sdk_prepare'");
  ASSERT_TRUE(audit);
  EXPECT_EQ((*audit)["actor"], "tenant");
  EXPECT_EQ((*audit)["tenant_id"], tenant_);
  EXPECT_EQ((*audit)["detail"], "تم تجهيز المستند DOC-1 عبر ZATCA SDK — simplified — compliance");

  // The SDK saw the key, owner-only, during the signing run; after it the key is gone.
  const std::vector<Json> runs = log_lines();
  // The order matters: the hash run comes second because it checks the document after the QR swap.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"][0], "-sign");
  EXPECT_EQ(runs[0]["key"]["exists"], true);
  EXPECT_EQ(runs[0]["key"]["mode"], 0600);
  EXPECT_EQ(runs[1]["argv"][0], "-generateHash");
  EXPECT_FALSE(key_installed());
  EXPECT_FALSE(fs::exists(workspace() / "private-key.pem"));
  for (const char* temp : {"qr-current-cert.pem", "qr-current-pub.pem", "qr-current-pub.der"})
    EXPECT_FALSE(fs::exists(workspace() / temp)) << temp;
}

TEST_F(SigningTest, HashesAgreeWithAnIndependentCanonicalForm) {
  const std::int64_t simplified = add_document("simplified");
  const std::string simplified_hash = sign(simplified)["invoiceHash"];
  const store::Row row = document(simplified);
  // The row holds the document with its new QR. A matching hash therefore also shows that the swap
  // left the hashed bytes alone.
  const std::string bytes = canonical_bytes(row["xml_signed"]);
  EXPECT_EQ(encoding::base64_encode(crypto::sha256(bytes)), simplified_hash);
  // The signature value verifies over those bytes with the certificate's key.
  const fs::path cert = dir_ / "cert.pem", pub = dir_ / "pub.pem", sig = dir_ / "sig.der",
                 data = dir_ / "data";
  files::atomic_write(cert, keys_->compliance_pem);
  files::atomic_write(pub,
                      run_tool({"openssl", "x509", "-in", cert.string(), "-pubkey", "-noout"}, dir_.path()));
  // The document carries the signature as base64 text, while openssl dgst expects the binary
  // signature, hence the decoding.
  files::atomic_write(
      sig, encoding::base64_decode(element_text(row["xml_signed"], kXmlDsigNs, "SignatureValue")).value());
  files::atomic_write(data, bytes);
  EXPECT_EQ(run_tool({"openssl", "dgst", "-sha256", "-verify", pub.string(), "-signature", sig.string(),
                      data.string()},
                     dir_.path()),
            "Verified OK\n");

  const std::int64_t standard = add_document("standard");
  const std::string standard_hash = sign(standard)["invoiceHash"];
  // A standard document has no signed XML, so its hash is taken over the draft.
  EXPECT_EQ(encoding::base64_encode(crypto::sha256(canonical_bytes(document(standard)["xml_draft"]))),
            standard_hash);
  const auto chain =
      db().query_one("SELECT * FROM zatca_invoice_chain WHERE tenant_id=?", Json::array({tenant_}));
  // The standard document was prepared second, and its hash has replaced the simplified one's in
  // the chain.
  EXPECT_EQ((*chain)["previous_invoice_hash"], standard_hash);
}

TEST_F(SigningTest, StandardDocumentIsOnlyHashed) {
  const std::int64_t id = add_document("standard");
  const store::Row before = document(id);
  const Json result = sign(id);
  EXPECT_EQ(result["status"], "hashed_sandbox");
  EXPECT_EQ(result["qrReady"], false);
  EXPECT_EQ(result["privateKeyEphemeral"], false);
  EXPECT_EQ(result["mode"], "standard");
  const store::Row row = document(id);
  EXPECT_EQ(row["status"], "hashed_sandbox");
  EXPECT_EQ(row["xml_signed"], "");
  EXPECT_EQ(row["qr_base64"], before["qr_base64"]);  // the phase-one QR stays
  const Json validation = json::parse(row["validation_json"].get<std::string>());
  // In place of the QR fields of a simplified document there is clearanceStampPending: the stamp
  // is still to come from clearance.
  EXPECT_EQ(keys_of(validation),
            (std::vector<std::string>{"sdkPrepared", "mode", "sdkSigned", "clearanceStampPending", "sdkPath",
                                      "invoiceHash", "securityCompleteLocal", "privateKeyEphemeral",
                                      "credentialScope"}));
  EXPECT_EQ(validation["sdkSigned"], false);
  EXPECT_EQ(validation["clearanceStampPending"], true);
  const std::vector<Json> runs = log_lines();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"],
            Json::array({"-generateHash", "-invoice",
                         (workspace() / ("invoice-" + std::to_string(id) + "-unsigned.xml")).string()}));
  EXPECT_EQ(runs[0]["key"]["exists"], false);  // no key installed for a hash
  // The certificate is installed even for a hash run, unlike the key.
  EXPECT_EQ(runs[0]["cert"]["exists"], true);
}

TEST_F(SigningTest, TheScopeChoosesTheCredential) {
  // Letter case is ignored but blanks are not: "PRODUCTION" selects production, while "
  // production" with its leading blank does not. Whatever isn't recognised falls back to
  // compliance instead of being refused.
  const struct {
    std::string scope;
    std::string expected;
  } cases[] = {{"PRODUCTION", "production"},  {"Production", "production"}, {"production", "production"},
               {" production", "compliance"}, {"", "compliance"},           {"x", "compliance"}};
  for (const auto& c : cases) {
    // With the old log gone, runs[0] is the first run of this case and not of an earlier one. Each
    // case also needs a new document, since a signed one can't be prepared again.
    fs::remove(log());
    const std::int64_t id = add_document("simplified");
    const Json result = sign(id, c.scope);
    EXPECT_EQ(result["credentialScope"], c.expected) << c.scope;
    const Json validation = json::parse(document(id)["validation_json"].get<std::string>());
    EXPECT_EQ(validation["credentialScope"], c.expected) << c.scope;
    const std::vector<Json> runs = log_lines();
    ASSERT_FALSE(runs.empty());
    // The label in the result could be right with the wrong certificate in use, so the certificate
    // that the SDK saw is compared as well.
    EXPECT_EQ(runs[0]["certificate"],
              SigningKeys::body(c.expected == "production" ? keys_->production_pem : keys_->compliance_pem))
        << c.scope;
    db().commit();
  }
}

TEST_F(SigningTest, RefusalsLeaveTheDocumentChainAndAuditAsTheyWere) {
  const char* const kSignFailed =
      "فشل توقيع الفاتورة المبسطة عبر SDK. تأكد من شهادة Compliance والمفتاح الخاص. التفاصيل: ";
  const std::int64_t other_tenant = add_company("TV-000099", valid_company());
  const std::int64_t foreign = add_document("simplified", other_tenant);
  // The Arabic letter takes two bytes in UTF-8 and comes up 137 times in 1,500 characters, so the
  // text is 1,637 bytes long before its line break. A cut counted in bytes would thus differ from
  // one counted in characters.
  const std::string filler1500 = [] {
    const std::u32string pattern = U"ب0123456789";
    std::u32string s;
    for (std::size_t i = 0; i < 1500; ++i) s += pattern[i % pattern.size()];
    return text::encode_utf8(s) + "\n";
  }();
  // setup may change the settings, the database, the knobs or the tools on disk. The settings are
  // made anew for each case; the other changes have to be undone at the end of the loop.
  struct Case {
    const char* name;
    std::function<void(ToolchainSettings&, std::int64_t id)> setup;
    std::string message;  // exact, or a prefix when prefix is set
    bool prefix = false;
    std::int64_t id = 0;  // another document than the fresh one
  };
  const Case cases[] = {
      {"no SDK", [](ToolchainSettings& s, std::int64_t) { s.sdk_dir = "/nonexistent"; },
       "لم يتم العثور على ZATCA SDK. نزّل SDK الرسمي وضعه داخل مجلد ZATCA_SDK بجانب تافك برو أو عيّن "
       "TAVEK_ZATCA_SDK."},
      {"another tenant's document", [](ToolchainSettings&, std::int64_t) {}, "المستند الإلكتروني غير موجود",
       false, foreign},
      {"a signed document",
       [this](ToolchainSettings&, std::int64_t id) {
         db().execute("UPDATE zatca_invoices SET status='signed_sandbox' WHERE id=?", Json::array({id}));
       },
       "يمكن تجهيز SDK للمسودة غير الموقعة فقط"},
      {"compliance token without secret",
       [this](ToolchainSettings&, std::int64_t) { set_credentials("compliance", keys_->compliance_pem, ""); },
       "احصل على Compliance CSID أولًا"},
      {"compliance secret without token",
       [this](ToolchainSettings&, std::int64_t) { set_credentials("compliance", "", "s"); },
       "احصل على Compliance CSID أولًا"},
      {"no stored key",
       [this](ToolchainSettings&, std::int64_t) {
         db().execute("UPDATE zatca_security_profiles SET private_key_protected='' WHERE tenant_id=?",
                      Json::array({tenant_}));
       },
       "تعذر تجهيز المفتاح الخاص بصيغة ZATCA SDK"},
      {"an SDK outside the program's SDK folder: nothing to install into",
       [this](ToolchainSettings& s, std::int64_t) {
         // The variable wins over the sdk_dir that settings() has filled in. This tree even has a
         // Data/Certificate folder, so the refusal comes from where the SDK lies and not from a
         // missing folder.
         const fs::path outside = dir_ / "Downloads" / "sdk" / "Apps" / "fatoora";
         fs::create_directories(outside.parent_path());
         fs::create_directories(outside.parent_path().parent_path() / "Data" / "Certificate");
         files::atomic_write(outside, "#!/bin/sh\n", 0755);
         s.env["TAVEK_ZATCA_SDK"] = outside.string();
       },
       "تعذر تثبيت شهادة Compliance داخل مجلد شهادات ZATCA SDK؛ ضع SDK داخل مجلد ZATCA_SDK بجانب تافك برو ثم "
       "أعد "
       "المحاولة."},
      {"Java 17", [this](ToolchainSettings&, std::int64_t) { fake_java("17.0.9"); },
       "ZATCA SDK يحتاج Java متوافقًا (JDK 11–14). ثبّت Java 11 ثم اضغط تحديث الحالة."},
      {"signing fails",
       [this](ToolchainSettings&, std::int64_t) {
         // The label "none" keeps the hash line out of the output, so the filler is all there is
         // to quote, and the message ends with its last 900 characters.
         knobs({{"exit", 1}, {"filler", 1500}, {"label", "none"}});
       },
       kSignFailed + text::cut_tail(filler1500, 900)},
      {"no signed file",
       [this](ToolchainSettings&, std::int64_t) {
         // The run prints a hash but leaves no signed file, and the hash alone must not pass for
         // success. Only the start of the message is compared because the hash differs from
         // document to document.
         knobs({{"noOutput", true}});
       },
       std::string(kSignFailed) + "INVOICE HASH = ", true},
      {"no hash anywhere",
       [this](ToolchainSettings&, std::int64_t) {
         knobs({{"label", "none"}});
       },
       "تعذر استخراج Invoice Hash من ZATCA SDK"},
      {"the QR swap changed the hash",
       [this](ToolchainSettings&, std::int64_t) {
         // Entries in "runs" apply to one run each, in order. The empty first entry lets signing
         // go as usual, and the second makes the hash run report AAAA, which can't match.
         knobs({{"runs", Json::array({Json::object(), {{"hash", "AAAA"}}})}});
       },
       "تغير Invoice Hash بعد تحديث QR؛ تم إيقاف الإرسال حمايةً للتوقيع"},
      {"a hash only after the swap",
       [this](ToolchainSettings&, std::int64_t) {
         // Here the signing run and the fallback hash run both print no hash, and the third run,
         // after the swap, prints one. With no earlier hash to compare it with, the document is
         // refused as changed.
         knobs({{"runs", Json::array({{{"label", "none"}}, {{"label", "none"}}, Json::object()})}});
       },
       "تغير Invoice Hash بعد تحديث QR؛ تم إيقاف الإرسال حمايةً للتوقيع"},
      {"no openssl", [this](ToolchainSettings&, std::int64_t) { fs::remove(bin() / "openssl"); },
       "OpenSSL مطلوب لبناء QR المرحلة الثانية الحالي"},
      {"a run past its time-out",
       [this](ToolchainSettings& s, std::int64_t) {
         // The fake SDK sleeps for 20 seconds against a limit of half a second, so the outcome
         // doesn't hang on the speed of the machine.
         knobs({{"sleep", 20}});
         s.sdk_run_timeout = 0.5;
       },
       "تعذر تشغيل ZATCA SDK: ZATCA SDK did not finish within 0.5 seconds and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t fresh = add_document("simplified");
    // An id of 0 means the fresh document; the case of the other tenant's document brings its own
    // id.
    const std::int64_t id = c.id ? c.id : fresh;
    ToolchainSettings s = settings();
    c.setup(s, id);
    // What setup wrote is committed before the snapshot, so the snapshot already contains it and
    // any difference found later comes from sign().
    db().commit();
    const Snapshot before = snapshot(id);
    const std::string m = message_of([&] { sign(id, "compliance", s); });
    if (c.prefix) {
      EXPECT_EQ(m.substr(0, c.message.size()), c.message) << m;
    } else {
      EXPECT_EQ(m, c.message);
    }
    EXPECT_TRUE(snapshot(id) == before);
    // These hold for refusals before the key is installed and after it: a failed or timed-out run
    // must not leave the private key on disk either.
    EXPECT_FALSE(key_installed());
    EXPECT_FALSE(fs::exists(workspace() / "private-key.pem"));
    db().rollback();
    // Back to a tenant that can sign.
    knobs(Json::object());
    fake_java("11.0.21");
    set_credentials("compliance", keys_->compliance_pem, "compliance-secret");
    db().execute("UPDATE zatca_security_profiles SET private_key_protected=? WHERE tenant_id=?",
                 Json::array({platform::protect_local_secret(Json(keys_->key_pem)), tenant_}));
    // One case removed this link. It is made again only when absent, because create_symlink throws
    // if the name is taken.
    if (!fs::exists(bin() / "openssl")) fs::create_symlink("/usr/bin/openssl", bin() / "openssl");
    db().commit();
  }
  // The production scope has its own refusal, for either half missing.
  for (const auto& [cert, secret] : {std::pair{std::string(), std::string("production-secret")},
                                     std::pair{keys_->production_pem, std::string()}}) {
    set_credentials("production", cert, secret);
    db().commit();
    EXPECT_EQ(message_of([&] { sign(add_document("simplified"), "production"); }),
              "Test Production CSID غير جاهز");
  }
}

TEST_F(SigningTest, AHashRunThatCannotFinishIsAnInternalFailure) {
  // The signing run is quick; the hash run after the QR swap overruns its time.
  knobs({{"runs", Json::array({Json::object(), {{"sleep", 20}}})}});
  ToolchainSettings s = settings();
  // Two seconds leave room for the quick signing run but not for the 20-second sleep in the second
  // run, so the time-out falls after the QR swap.
  s.sdk_run_timeout = 2;
  const std::int64_t id = add_document("simplified");
  const store::Row before = document(id);
  // The failure rolls the section back: what the signing wrote before it is read on the section's
  // own connection, before the rollback.
  store::locked_section([&](store::LockedConnection& c) {
    // The exception is caught inside the section because the connection c is needed to read the
    // row. ValueError comes first so that a refusal fails the test even if its type is also a
    // std::runtime_error. The expected text has no Arabic lead, unlike a time-out in the signing
    // run.
    try {
      zatca_sdk_sign(c, tenant_, id, "compliance", s);
      ADD_FAILURE() << "signed";
    } catch (const ValueError& e) {
      ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "ZATCA SDK did not finish within 2 seconds and was stopped");
      // The signing run and the QR swap are done by now, yet the row must be untouched: nothing is
      // stored until the hash run has confirmed the hash.
      EXPECT_EQ(c.query_one("SELECT * FROM zatca_invoices WHERE id=?", Json::array({id})), before);
    }
  });
  EXPECT_EQ(document(id), before);
  EXPECT_FALSE(key_installed());
  // The unsigned input stays for a look at what was sent.
  EXPECT_TRUE(fs::exists(workspace() / ("invoice-" + std::to_string(id) + "-unsigned.xml")));
}

TEST_F(SigningTest, HashFoundInTheFallbackRunAndLongOutputCut) {
  // A line that starts with plain "HASH" isn't taken for the invoice hash, so the signing run
  // seems to give none. A hash run fills in before the swap and the usual one follows after it,
  // which makes three runs instead of two.
  knobs({{"runs", Json::array({{{"label", "HASH"}}})}});
  const Json result = sign(add_document("simplified"));
  const std::string hash = result["invoiceHash"];
  EXPECT_EQ(result["sdkOutput"],
            "HASH = " + hash + "\n\n*** INVOICE HASH = " + hash + "\n\n*** INVOICE HASH = " + hash + "\n");
  const std::vector<Json> runs = log_lines();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1]["argv"][0], "-generateHash");
  EXPECT_EQ(runs[2]["argv"][0], "-generateHash");
  db().commit();

  // Over 1,200 characters only the last 1,200 come back, counted in code points.
  knobs({{"filler", 1300}});
  const std::int64_t id = add_document("simplified");
  const std::string out = sign(id)["sdkOutput"];
  EXPECT_EQ(text::length(out), 1200u);
  EXPECT_TRUE(
      text::ends_with(out, "\n*** INVOICE HASH = " + document(id)["invoice_hash"].get<std::string>() + "\n"));
}

}  // namespace
}  // namespace tavek::einvoice
