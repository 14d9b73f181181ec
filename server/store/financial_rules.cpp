#include "server/store/financial_rules.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "base/work_pool.h"
#include "server/store/customer_docs.h"
#include "server/store/receipts.h"
#include "server/store/tenant_data.h"

namespace tavek::store {

namespace {

const Json* member(const Json& obj, std::string_view name) { return value::member(obj, name); }

// Ids compare as the text under which they are stored in item_id; a missing or null id is "".
std::string key(const Json* v) {
  if (!v || v->is_null()) return {};
  return id_text(*v);
}

std::string field_text(const Json* v) {
  return value::is_blank(v) ? std::string() : text::trim(value::text_form(v));
}

bool is_terminated_status(const std::string& status) { return status == "ended" || status == "cancelled"; }

std::string entry_kind(const Json* v) {
  if (value::is_blank(v)) return "payment";
  return text::ascii_lower(text::trim(value::text_form(v)));
}

bool is_allowed_kind(const std::string& kind) {
  return kind == "payment" || kind == "settlement" || kind == "reversal" || kind == "refund" ||
         kind == "correction";
}

bool is_adjustment(const std::string& kind) {
  return kind == "reversal" || kind == "refund" || kind == "correction";
}

// An amount as the ledger reads it. Texts that spell no finite number (nan, inf) do not read: the
// sums and limits below mean nothing for them.
std::optional<double> amount(const Json* v) {
  if (value::is_blank(v)) return 0.0;
  if (v->is_boolean()) return 1.0;
  if (v->is_number()) {
    double d = v->get<double>();
    if (std::isnan(d)) return std::nullopt;
    return d;
  }
  if (v->is_string()) return text::parse_decimal(v->get_ref<const std::string&>());
  return std::nullopt;
}

// "Present" in the sense of a member a payment must not carry: anything but missing, null or "".
bool is_present_reference(const Json* v) {
  if (!v || v->is_null()) return false;
  return !(v->is_string() && v->get_ref<const std::string&>().empty());
}

// A stored payload; an empty or NULL column is the empty object. No value when it is not JSON.
std::optional<Json> stored_payload(const Json& column) {
  if (column.is_null()) return Json::object();
  std::string text = column.is_string() ? column.get<std::string>() : value::text_form(column);
  if (text.empty()) return Json::object();
  return json::try_parse(text);
}

struct Receipt {
  const Json* doc = nullptr;
  std::string id;
  std::string kind;
  std::string contract_id;
  double amount = 0;
};

constexpr double kTolerance = CUSTOMER_AMOUNT_TOLERANCE;

// The message of a stored row's refusal, null when the row passes.
using Verdict = const char*;

// The first refusal of the rows in their order, or the first exception where judging them one
// after the other would have met it. Each row's verdict depends on that row alone, and judging
// one (parsing it, checking its seal, comparing it) is most of a large save's checks: the runs are
// judged on the shared workers.
template <class Judge>
Check first_refusal(const std::vector<Row>& rows, const Judge& judge) {
  std::vector<Verdict> verdicts(rows.size(), nullptr);
  std::vector<std::exception_ptr> errors(rows.size());
  const auto judge_run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        verdicts[i] = judge(rows[i]);
      } catch (...) {
        errors[i] = std::current_exception();
      }
      // No later row of the run can be the first refusal.
      if (verdicts[i] != nullptr || errors[i]) break;
    }
  };
  work::Group group;
  work::run_in_runs(group, rows.size(), judge_run);
  group.wait();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    if (verdicts[i] != nullptr) return Check::fail(verdicts[i]);
  }
  return Check::pass();
}

// Stored rows are judged in document order, so that of several refusals the same one is always
// reported.
constexpr const char* kStoredContractsSql =
    "SELECT item_id,payload_json FROM contracts WHERE tenant_id=? ORDER BY sort_index, item_id";
constexpr const char* kStoredReceiptsSql =
    "SELECT item_id,payload_json FROM customer_receipts WHERE tenant_id=? ORDER BY sort_index, item_id";

using IdSet = std::unordered_set<std::string>;

// The incoming contracts by id, and their ids in document order.
struct Contracts {
  std::unordered_map<std::string, const Json*> by_id;
  std::vector<std::string> order;
};

// The incoming receipts in document order, and where each id stands among them.
struct Ledger {
  std::vector<Receipt> receipts;
  std::unordered_map<std::string, std::size_t> index;
};

// The adjustments of each original receipt, the originals in the order first adjusted.
using Adjustments = std::vector<std::pair<std::string, std::vector<const Receipt*>>>;

// Receipts already in the ledger.
IdSet stored_receipt_ids(Connection& c, std::int64_t tenant_id) {
  IdSet ids;
  for (const Row& row :
       c.query("SELECT item_id FROM customer_receipts WHERE tenant_id=?", Json::array({tenant_id})))
    ids.insert(key(&row.at("item_id")));
  return ids;
}

IdSet client_ids_of(const Json& clients) {
  IdSet ids;
  for (const Json& client : clients)
    if (client.is_object()) ids.insert(key(member(client, "id")));
  return ids;
}

// A contract's termination record, when it has one, against the contract's status and value.
Check check_termination(const Json& contract, double contract_value) {
  const Json* termination = member(contract, "termination");
  if (!termination || termination->is_null()) return Check::pass();
  if (!termination->is_object()) return Check::fail("بيانات إنهاء أحد عقود العملاء غير صحيحة");
  if (!is_terminated_status(value::text_or_empty(member(contract, "status"))))
    return Check::fail("يوجد محضر إنهاء لعقد لم تُضبط حالته كمنتهي أو ملغي");
  if (field_text(member(*termination, "effectiveDate")).empty())
    return Check::fail("تاريخ سريان إنهاء العقد مطلوب");
  if (field_text(member(*termination, "reason")).empty()) return Check::fail("سبب إنهاء العقد مطلوب");
  std::optional<double> earned = amount(member(*termination, "earnedAmount"));
  if (!earned) return Check::fail("قيمة الأعمال المستحقة في محضر الإنهاء غير صحيحة");
  if (*earned < 0 || *earned > contract_value + kTolerance)
    return Check::fail("قيمة الأعمال المستحقة عند الإنهاء خارج نطاق قيمة العقد");
  return Check::pass();
}

// Each contract on its own and against the clients; fills `out` as it goes.
Check check_contracts(const Json& contracts, const IdSet& client_ids, Contracts& out) {
  std::unordered_set<std::string> contract_numbers;
  for (const Json& contract : contracts) {
    if (!contract.is_object()) return Check::fail("يوجد عقد عميل بصيغة غير صحيحة");
    std::string id = key(member(contract, "id"));
    if (id.empty() || out.by_id.count(id)) return Check::fail("يوجد رقم عقد داخلي مكرر أو غير صحيح");
    out.by_id.emplace(id, &contract);
    out.order.push_back(id);
    std::string number = field_text(member(contract, "contractNumber"));
    if (!number.empty() && contract_numbers.count(number)) return Check::fail("يوجد رقم عقد عميل مكرر");
    if (!number.empty()) contract_numbers.insert(number);
    std::optional<double> contract_value = amount(member(contract, "value"));
    if (!contract_value) return Check::fail("قيمة أحد عقود العملاء غير صحيحة");
    if (*contract_value < 0 || *contract_value > CUSTOMER_AMOUNT_MAX)
      return Check::fail("قيمة أحد عقود العملاء خارج النطاق المسموح");
    if (!client_ids.count(key(member(contract, "clientId"))))
      return Check::fail("يوجد عقد عميل غير مرتبط بعميل موجود");
    if (Check termination = check_termination(contract, *contract_value); !termination.ok) return termination;
  }
  return Check::pass();
}

// A settlement needs its contract terminated, with the termination record it refers to.
Check check_settlement(const Json& doc, const Json& contract) {
  if (!is_terminated_contract(contract))
    return Check::fail("سداد مستحقات الإنهاء يتطلب عقدًا منتهيًا ومحضر إنهاء مثبتًا");
  const Json* termination = member(contract, "termination");
  if (is_present_reference(member(doc, "originalReceiptId")))
    return Check::fail("سند سداد مستحقات الإنهاء لا يرتبط بإيصال أصلي");
  std::string termination_ref = field_text(member(*termination, "documentRef"));
  if (!termination_ref.empty() && field_text(member(doc, "terminationDocumentRef")) != termination_ref)
    return Check::fail("مرجع محضر الإنهاء داخل سند السداد غير مطابق للعقد");
  return Check::pass();
}

// Receipts, each on its own and against its contract; fills `ledger` as it goes.
Check check_receipts(const Json& receipts, const Contracts& contracts, const IdSet& client_ids,
                     Ledger& ledger) {
  std::unordered_set<std::string> receipt_numbers;
  std::unordered_set<std::string> document_refs;
  for (const Json& doc : receipts) {
    if (!doc.is_object()) return Check::fail("يوجد إيصال عميل بصيغة غير صحيحة");
    Receipt r;
    r.doc = &doc;
    r.id = key(member(doc, "id"));
    if (r.id.empty() || ledger.index.count(r.id)) return Check::fail("يوجد رقم إيصال داخلي مكرر أو غير صحيح");
    ledger.index.emplace(r.id, ledger.receipts.size());
    r.kind = entry_kind(member(doc, "entryType"));
    if (!is_allowed_kind(r.kind)) return Check::fail("يوجد نوع حركة مالية غير مدعوم في إيصالات العملاء");
    std::optional<double> paid = amount(member(doc, "amount"));
    if (!paid) return Check::fail("قيمة أحد إيصالات العملاء غير صحيحة");
    if (!(*paid > 0) || *paid > CUSTOMER_AMOUNT_MAX)
      return Check::fail("قيمة أحد إيصالات العملاء خارج النطاق المسموح");
    r.amount = *paid;
    std::string number = field_text(member(doc, "receiptNumber"));
    if (!number.empty() && receipt_numbers.count(number)) return Check::fail("يوجد رقم إيصال عميل مكرر");
    if (!number.empty()) receipt_numbers.insert(number);
    std::string ref = field_text(member(doc, "documentRef"));
    if (!ref.empty() && document_refs.count(ref)) return Check::fail("يوجد مرجع مستند إيصال مكرر");
    if (!ref.empty()) document_refs.insert(ref);

    r.contract_id = key(member(doc, "contractId"));
    auto found = contracts.by_id.find(r.contract_id);
    if (found == contracts.by_id.end()) return Check::fail("يوجد إيصال غير مرتبط بعقد عميل موجود");
    const Json& contract = *found->second;
    std::string client = key(member(doc, "clientId"));
    if (!client_ids.count(client) || client != key(member(contract, "clientId")))
      return Check::fail("يوجد إيصال مرتبط بعميل لا يطابق العقد");
    std::string contract_number = field_text(member(contract, "contractNumber"));
    std::string quoted_number = field_text(member(doc, "contractNumber"));
    if (!contract_number.empty() && !quoted_number.empty() && contract_number != quoted_number)
      return Check::fail("رقم العقد داخل أحد الإيصالات لا يطابق العقد المرتبط");

    if (r.kind == "settlement") {
      if (Check settlement = check_settlement(doc, contract); !settlement.ok) return settlement;
    }
    ledger.receipts.push_back(std::move(r));
  }
  return Check::pass();
}

// An adjustment against the original it points at: same contract and client, a quoted number that
// matches, and a reason.
Check check_adjustment(const Receipt& r, const Receipt& original) {
  if (original.kind != "payment" && original.kind != "settlement")
    return Check::fail("لا يمكن إنشاء عكس أو استرداد على مستند تصحيح آخر");
  if (original.contract_id != r.contract_id ||
      key(member(*original.doc, "clientId")) != key(member(*r.doc, "clientId")))
    return Check::fail("سند العكس أو الاسترداد لا يطابق العميل والعقد في الإيصال الأصلي");
  std::string original_number = field_text(member(*original.doc, "receiptNumber"));
  std::string quoted_number = field_text(member(*r.doc, "originalReceiptNumber"));
  if (!original_number.empty() && !quoted_number.empty() && original_number != quoted_number)
    return Check::fail("رقم الإيصال الأصلي داخل سند التصحيح غير مطابق");
  const Json* reason = member(*r.doc, "reason");
  if (value::is_blank(reason)) reason = member(*r.doc, "note");
  if (field_text(reason).empty()) return Check::fail("سبب العكس أو الاسترداد أو التصحيح المالي مطلوب");
  return Check::pass();
}

// Every adjustment points at an original payment or settlement of the same contract; fills `out`
// with the adjustments of each original.
Check group_adjustments(const Ledger& ledger, Adjustments& out) {
  std::unordered_map<std::string, std::size_t> adj_index;
  for (const Receipt& r : ledger.receipts) {
    const Json* original_ref = member(*r.doc, "originalReceiptId");
    if (r.kind == "payment") {
      if (is_present_reference(original_ref))
        return Check::fail("مستند السداد الأصلي لا يجب أن يشير إلى إيصال آخر");
      continue;
    }
    if (!is_adjustment(r.kind)) continue;
    std::string original_id = key(original_ref);
    auto found = original_id.empty() ? ledger.index.end() : ledger.index.find(original_id);
    if (found == ledger.index.end())
      return Check::fail("سند العكس أو الاسترداد غير مرتبط بإيصال قبض أصلي موجود");
    if (Check adjustment = check_adjustment(r, ledger.receipts[found->second]); !adjustment.ok)
      return adjustment;

    auto [slot, added] = adj_index.emplace(original_id, out.size());
    if (added) out.push_back({original_id, {}});
    out[slot->second].second.push_back(&r);
  }
  return Check::pass();
}

// One accounting route for an original receipt, within its amount and its time window.
Check check_route(const Receipt& original, const std::vector<const Receipt*>& group,
                  const IdSet& stored_receipts) {
  std::size_t reversals = 0, refunds = 0, corrections = 0;
  bool new_reversal = false, new_correction = false;
  double total = 0;
  for (const Receipt* adj : group) {
    total += adj->amount;
    bool is_new = !stored_receipts.count(adj->id);
    if (adj->kind == "reversal") {
      ++reversals;
      new_reversal = new_reversal || is_new;
    } else if (adj->kind == "refund") {
      ++refunds;
    } else {
      ++corrections;
      new_correction = new_correction || is_new;
    }
  }
  int active_modes = (reversals > 0) + (refunds > 0) + (corrections > 0);
  std::optional<double> age = detail::receipt_age_seconds(*original.doc);
  const double window = REVERSAL_WINDOW_SECONDS;
  if (active_modes > 1)
    return Check::fail(
        "لا يمكن خلط العكس والاسترداد والتصحيح المالي على الإيصال نفسه؛ اختر مسارًا محاسبيًا واحدًا");
  if (reversals > 1) return Check::fail("لا يمكن إنشاء أكثر من سند عكس للإيصال نفسه");
  if (new_reversal && !age)
    return Check::fail(
        "تعذر إثبات وقت تسجيل الإيصال الأصلي؛ العكس المباشر غير متاح واستخدم التصحيح المالي أو الاسترداد");
  if (new_reversal && *age > window)
    return Check::fail("انتهت مهلة العكس المباشر البالغة 24 ساعة؛ استخدم التصحيح المالي أو الاسترداد");
  if (new_correction && age && *age <= window)
    return Check::fail(
        "التصحيح المالي متاح بعد انتهاء مهلة العكس المباشر؛ خلال أول 24 ساعة استخدم العكس إذا كان الإيصال "
        "مسجلًا بالخطأ");
  if (total > original.amount + kTolerance)
    return Check::fail("إجمالي العكس أو الاسترداد أو التصحيح يتجاوز قيمة الإيصال الأصلي");
  if (reversals > 0 && std::fabs(total - original.amount) > kTolerance)
    return Check::fail("عكس الإيصال يجب أن يغطي كامل قيمة الإيصال الأصلي");
  return Check::pass();
}

Check check_routes(const Ledger& ledger, const Adjustments& adjustments, const IdSet& stored_receipts) {
  for (const auto& [original_id, group] : adjustments) {
    const Receipt& original = ledger.receipts[ledger.index.at(original_id)];
    if (Check route = check_route(original, group, stored_receipts); !route.ok) return route;
  }
  return Check::pass();
}

// Settlements never exceed what the terminated contract still owes the institution.
Check check_settlement_limits(const Contracts& contracts, const Ledger& ledger) {
  std::unordered_map<std::string, std::vector<const Receipt*>> by_contract;
  for (const Receipt& r : ledger.receipts) by_contract[r.contract_id].push_back(&r);
  for (const std::string& contract_id : contracts.order) {
    auto found = by_contract.find(contract_id);
    if (found == by_contract.end()) continue;
    double net_without_settlement = 0;
    double settlement_total = 0;
    bool has_settlement = false;
    for (const Receipt* r : found->second) {
      if (r->kind == "settlement") {
        has_settlement = true;
        settlement_total += r->amount;
      } else if (r->kind == "payment") {
        net_without_settlement += r->amount;
      } else {
        net_without_settlement -= r->amount;
      }
    }
    if (!has_settlement) continue;
    const Json& termination = *member(*contracts.by_id.at(contract_id), "termination");
    double earned = amount(member(termination, "earnedAmount")).value_or(0);
    double max_due = std::max(0.0, earned - net_without_settlement);
    if (settlement_total > max_due + kTolerance)
      return Check::fail("إجمالي سندات سداد الإنهاء يتجاوز المتبقي المستحق للمؤسسة");
  }
  return Check::pass();
}

// A stored terminated contract comes back unchanged and still sealed.
Check check_stored_contracts(Connection& c, std::int64_t tenant_id, const Contracts& contracts) {
  return first_refusal(
      c.query(kStoredContractsSql, Json::array({tenant_id})), [&](const Row& row) -> Verdict {
        std::optional<Json> stored = stored_payload(row.at("payload_json"));
        if (!stored) return nullptr;
        if (!stored->is_object()) throw std::runtime_error("stored customer contract is not a JSON object");
        if (!is_terminated_contract(*stored)) return nullptr;
        if (!verify_customer_doc(kContractKind, tenant_id, *stored))
          return "تم إيقاف الحفظ لأن سلامة عقد عميل منتهٍ لم تنجح";
        auto found = contracts.by_id.find(key(&row.at("item_id")));
        if (found == contracts.by_id.end()) return "لا يمكن حذف عقد عميل منتهٍ ومحفوظ";
        if (!same_customer_record(*stored, *found->second))
          return "لا يمكن تعديل عقد عميل بعد تثبيت محضر الإنهاء؛ أنشئ مستندًا لاحقًا مستقلًا عند الحاجة";
        return nullptr;
      });
}

// A stored receipt comes back unchanged and still sealed.
Check check_stored_receipts(Connection& c, std::int64_t tenant_id, const Ledger& ledger) {
  return first_refusal(c.query(kStoredReceiptsSql, Json::array({tenant_id})), [&](const Row& row) -> Verdict {
    auto found = ledger.index.find(key(&row.at("item_id")));
    if (found == ledger.index.end())
      return "لا يمكن حذف إيصال أو سند تصحيح محفوظ؛ أنشئ حركة عكس أو استرداد أو تصحيح مالي مستقلة";
    std::optional<Json> stored = stored_payload(row.at("payload_json"));
    if (!stored) return "تعذر التحقق من سلامة إيصال محفوظ";
    if (!verify_customer_doc(kReceiptKind, tenant_id, *stored))
      return "تم إيقاف الحفظ لأن سلامة إيصال قبض محفوظ لم تنجح";
    if (!same_customer_record(*stored, *ledger.receipts[found->second].doc))
      return "لا يمكن تعديل سجل مالي محفوظ؛ أنشئ عكسًا أو استردادًا أو تصحيحًا ماليًا مستقلًا بدل تغيير السجل "
             "الأصلي";
    return nullptr;
  });
}

}  // namespace

bool is_terminated_contract(const Json& contract) {
  const Json* termination = member(contract, "termination");
  return is_terminated_status(value::text_or_empty(member(contract, "status"))) && termination != nullptr &&
         termination->is_object();
}

bool same_customer_record(const Json& a, const Json& b) {
  return json::canonical(detail::customer_doc_unsigned_payload(a)) ==
         json::canonical(detail::customer_doc_unsigned_payload(b));
}

Check validate_customer_financial_transition(LockedConnection& c, std::int64_t tenant_id,
                                             const Json& incoming) {
  if (!incoming.is_object()) return Check::fail("بيانات المؤسسة غير صحيحة");
  const Json& clients = value::list_or_empty(incoming, "clients");
  const Json& contracts = value::list_or_empty(incoming, "contracts");
  const Json& receipts = value::list_or_empty(incoming, "customerReceipts");

  const IdSet stored_receipts = stored_receipt_ids(c, tenant_id);
  const IdSet client_ids = client_ids_of(clients);
  Contracts contract_index;
  if (Check r = check_contracts(contracts, client_ids, contract_index); !r.ok) return r;
  Ledger ledger;
  if (Check r = check_receipts(receipts, contract_index, client_ids, ledger); !r.ok) return r;
  Adjustments adjustments;
  if (Check r = group_adjustments(ledger, adjustments); !r.ok) return r;
  if (Check r = check_routes(ledger, adjustments, stored_receipts); !r.ok) return r;
  if (Check r = check_settlement_limits(contract_index, ledger); !r.ok) return r;
  if (Check r = check_stored_contracts(c, tenant_id, contract_index); !r.ok) return r;
  return check_stored_receipts(c, tenant_id, ledger);
}

}  // namespace tavek::store
