#include "server/store/restored_ledger.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/value.h"
#include "server/store/financial_rules.h"
#include "server/store/tenant_data.h"

namespace tavek::store {

namespace {

// One list of the restored document, found by item id; it is made a list only when something is
// put into it.
class RestoredList {
 public:
  RestoredList(Json& doc, const char* name) : doc_(doc), name_(name) {
    const Json& list = value::list_or_empty(doc, name);
    for (std::size_t i = 0; i < list.size(); ++i) index_.try_emplace(member_id_text(list[i], "id"), i);
  }
  const Json* find(const std::string& id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : &doc_[name_][found->second];
  }
  void put(const std::string& id, const Json& item) {
    Json& list = doc_[name_];
    if (!list.is_array()) list = Json::array();
    const auto [found, fresh] = index_.try_emplace(id, list.size());
    if (fresh)
      list.push_back(item);
    else
      list[found->second] = item;
  }

 private:
  Json& doc_;
  const char* name_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Ids in the order they were first asked for.
class Wanted {
 public:
  void add(std::string id) {
    if (!id.empty() && seen_.insert(id).second) order_.push_back(std::move(id));
  }
  std::size_t size() const { return order_.size(); }
  const std::string& operator[](std::size_t i) const { return order_[i]; }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> order_;
};

std::unordered_map<std::string, const Json*> by_id(const Json& doc, const char* name) {
  std::unordered_map<std::string, const Json*> out;
  for (const Json& item : value::list_or_empty(doc, name))
    if (item.is_object()) out.try_emplace(member_id_text(item, "id"), &item);
  return out;
}

bool differs(const Json* copy, const Json& now) {
  return copy == nullptr || !same_customer_record(*copy, now);
}

}  // namespace

KeptLedger keep_current_ledger(const Json& current, Json& restored) {
  KeptLedger kept;
  RestoredList receipts(restored, "customerReceipts");
  RestoredList contracts(restored, "contracts");
  RestoredList clients(restored, "clients");
  Wanted wanted_contracts;
  Wanted wanted_clients;
  std::unordered_set<std::string> kept_contracts;

  for (const Json& receipt : value::list_or_empty(current, "customerReceipts")) {
    if (!receipt.is_object()) continue;
    const std::string id = member_id_text(receipt, "id");
    if (!differs(receipts.find(id), receipt)) continue;
    receipts.put(id, receipt);
    ++kept.receipts;
    wanted_contracts.add(member_id_text(receipt, "contractId"));
    wanted_clients.add(member_id_text(receipt, "clientId"));
  }
  for (const Json& contract : value::list_or_empty(current, "contracts")) {
    if (!contract.is_object() || !is_terminated_contract(contract)) continue;
    const std::string id = member_id_text(contract, "id");
    if (!differs(contracts.find(id), contract)) continue;
    contracts.put(id, contract);
    kept_contracts.insert(id);
    ++kept.contracts;
    wanted_clients.add(member_id_text(contract, "clientId"));
  }

  const auto current_contracts = by_id(current, "contracts");
  for (std::size_t i = 0; i < wanted_contracts.size(); ++i) {
    const std::string& id = wanted_contracts[i];
    const auto now = current_contracts.find(id);
    if (kept_contracts.count(id) || now == current_contracts.end() ||
        !differs(contracts.find(id), *now->second))
      continue;
    contracts.put(id, *now->second);
    ++kept.linked;
    wanted_clients.add(member_id_text(*now->second, "clientId"));
  }
  const auto current_clients = by_id(current, "clients");
  for (std::size_t i = 0; i < wanted_clients.size(); ++i) {
    const std::string& id = wanted_clients[i];
    const auto now = current_clients.find(id);
    if (now == current_clients.end()) continue;
    const Json* copy = clients.find(id);
    if (copy != nullptr && *copy == *now->second) continue;
    clients.put(id, *now->second);
    ++kept.linked;
  }
  return kept;
}

}  // namespace tavek::store
