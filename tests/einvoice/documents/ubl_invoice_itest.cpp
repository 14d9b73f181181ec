// Every document type checked by a real XML tool rather than by our own reading of it. No Debian
// package ships the UBL 2.1 schemas, so well-formedness (with namespaces) is what xmllint checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/process.h"
#include "server/einvoice/documents/ubl_invoice.h"
#include "tests/einvoice/documents/ubl_documents.h"

namespace tavek::einvoice::detail {
namespace {

TEST(UblInvoiceTools, XmllintReadsEveryDocumentType) {
  const auto xmllint = platform::find_on_path("xmllint");
  if (!xmllint) GTEST_SKIP() << "xmllint is not installed (package libxml2-utils)";
  std::vector<UblInvoiceInput> inputs = {einvoice::testing::simplified_invoice()};
  for (const char* mode : {"standard", "simplified"}) {
    for (const char* kind : {"invoice", "credit", "debit"}) {
      UblInvoiceInput in = einvoice::testing::standard_credit_note();
      in.mode = mode;
      in.kind = kind;
      inputs.push_back(in);
    }
  }
  for (const UblInvoiceInput& in : inputs) {
    SCOPED_TRACE(in.mode + "/" + in.kind);
    platform::RunOptions run;
    run.argv = {xmllint->string(), "--noout", "--nonet", "-"};
    run.stdin_data = zatca_build_unsigned_xml(in).xml;
    run.timeout_seconds = 60;
    const platform::RunResult r = platform::run(run);
    EXPECT_TRUE(r.ok()) << r.start_error << r.err;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace tavek::einvoice::detail
