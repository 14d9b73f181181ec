/*
 * Answers two progress queries through an installed reader or, failing that, the program's own.
 * The readers are process-wide state behind a mutex, and each query works on a copy taken under
 * the lock, so the reader runs unlocked and may itself install others.
 */
#include "server/einvoice/onboarding/sandbox_progress.h"

#include <mutex>
#include <utility>

#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/compliance_checks.h"
#include "server/einvoice/onboarding/test_production.h"

namespace tavek::einvoice {

namespace {

std::mutex readers_mutex;
std::optional<SandboxProgressReaders> installed;

SandboxProgressReaders current() {
  std::lock_guard<std::mutex> g(readers_mutex);
  // With nothing installed both functions are empty, which selects the program's own readers.
  return installed.value_or(SandboxProgressReaders{});
}

}  // namespace

void set_sandbox_progress_readers(std::optional<SandboxProgressReaders> readers) {
  std::lock_guard<std::mutex> g(readers_mutex);
  installed = std::move(readers);
}

Json sandbox_compliance_progress(store::Connection& c, std::int64_t tenant_id, const Json& profile) {
  const SandboxProgressReaders r = current();
  // Resolved before the choice, so either reader gets the same profile.
  const Json p = sandbox_profile_or_row(c, tenant_id, profile);
  return r.compliance ? r.compliance(c, tenant_id, p) : detail::zatca_compliance_progress(c, tenant_id, p);
}

Json sandbox_test_production_progress(store::Connection& c, std::int64_t tenant_id, const Json& profile) {
  const SandboxProgressReaders r = current();
  const Json p = sandbox_profile_or_row(c, tenant_id, profile);
  // Tested separately from compliance, so one reader can be replaced alone.
  return r.test_production ? r.test_production(c, tenant_id, p)
                           : zatca_test_production_progress(c, tenant_id, p);
}

}  // namespace tavek::einvoice
