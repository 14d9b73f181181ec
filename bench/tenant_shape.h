#pragma once
// The tenant the benchmarks measure: shaped like a busy maintenance company, with Arabic texts,
// nested plans and parts, integer and fractional amounts. The generator is seeded, so every run and
// every benchmark sees the same document, and the document is one that the whole-document save
// accepts.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/json_text.h"

namespace tavek::bench {

struct Sizes {
  int orders = 5000;
  int clients = 1000;
  int assets = 2000;
  int contracts = 500;
  int receipts = 2000;
  int events = 120;
  int techs = 20;
  int plans_per_asset = 0;  // 0: one or two, drawn per asset
};

inline std::string date(std::mt19937& rng, int year) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, static_cast<int>(rng() % 12) + 1,
                static_cast<int>(rng() % 28) + 1);
  return buf;
}

inline std::string stamp(std::mt19937& rng) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d", date(rng, 2025).c_str(), static_cast<int>(rng() % 24),
                static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
  return buf;
}

inline std::string phone(std::mt19937& rng) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "05%08u", static_cast<unsigned>(rng() % 100000000));
  return buf;
}

// A tenant shaped like a busy maintenance company: Arabic texts, nested plans and parts, integer and
// fractional amounts.
inline Json make_tenant(const Sizes& n) {
  std::mt19937 rng(20250615);
  const char* cities[] = {"الرياض", "جدة", "الدمام", "مكة المكرمة", "المدينة المنورة"};
  const char* statuses[] = {"open", "assigned", "in_progress", "done", "cancelled"};
  Json data = Json::object();
  data["company"] = {{"name", "شركة تافك للصيانة والتشغيل"},
                     {"phone", "0501234567"},
                     {"city", "الرياض"},
                     {"type", "شركة"},
                     {"notes", "صيانة أجهزة التكييف والتبريد والمصاعد"},
                     {"vatNumber", "300000000000003"}};
  Json clients = Json::array();
  for (int i = 0; i < n.clients; ++i) {
    clients.push_back(
        {{"id", "c" + std::to_string(i)},
         {"name", "عميل رقم " + std::to_string(i) + " للتجارة والمقاولات"},
         {"phone", phone(rng)},
         {"city", cities[rng() % 5]},
         {"address", "حي النخيل، شارع الأمير محمد بن عبدالعزيز، مبنى " + std::to_string(rng() % 900)},
         {"vat", "3" + std::to_string(100000000000000ULL + rng() % 899999999999ULL)},
         {"createdAt", stamp(rng)},
         {"notes", "يفضل التواصل صباحًا"}});
  }
  Json techs = Json::array();
  for (int i = 0; i < n.techs; ++i) {
    techs.push_back({{"id", "t" + std::to_string(i)},
                     {"name", "الفني " + std::to_string(i)},
                     {"phone", phone(rng)},
                     {"status", "active"},
                     {"skills", Json::array({"تكييف", "كهرباء"})}});
  }
  Json assets = Json::array();
  for (int i = 0; i < n.assets; ++i) {
    Json plans = Json::array();
    const unsigned plan_count = n.plans_per_asset > 0 ? static_cast<unsigned>(n.plans_per_asset)
                                                      : 1 + static_cast<unsigned>(rng() % 2);
    for (unsigned p = 0; p < plan_count; ++p) {
      plans.push_back({{"id", "p" + std::to_string(i) + "-" + std::to_string(p)},
                       {"title", "صيانة وقائية ربع سنوية"},
                       {"intervalMonths", 3},
                       {"nextDate", date(rng, 2025)},
                       {"lastCompletedAt", ""},
                       {"active", true}});
    }
    assets.push_back({{"id", "a" + std::to_string(i)},
                      {"code", "AST-" + std::to_string(10000 + i)},
                      {"clientId", "c" + std::to_string(rng() % n.clients)},
                      {"name", "مكيف سبليت 24 ألف وحدة"},
                      {"brand", "جري"},
                      {"serial", "SN" + std::to_string(rng())},
                      {"location", "الدور الثاني - غرفة الاجتماعات"},
                      {"installedAt", date(rng, 2023)},
                      {"maintenancePlans", std::move(plans)}});
  }
  Json orders = Json::array();
  for (int i = 0; i < n.orders; ++i) {
    orders.push_back(
        {{"id", i + 1},
         {"clientId", "c" + std::to_string(rng() % n.clients)},
         {"techId", "t" + std::to_string(rng() % n.techs)},
         {"assetId", "a" + std::to_string(rng() % n.assets)},
         {"status", statuses[rng() % 5]},
         {"date", date(rng, 2025)},
         {"type", i % 3 == 0 ? "preventive" : "corrective"},
         {"title", "صيانة مكيف لا يبرد"},
         {"description", "العميل يفيد بأن المكيف يعمل ولكن لا يبرد، مع صوت مرتفع من الوحدة الخارجية"},
         {"priority", "high"},
         {"createdAt", stamp(rng)},
         {"cost", 150.0 + static_cast<double>(rng() % 1000) / 4},
         {"parts", Json::array({{{"name", "فلتر"}, {"qty", 2}, {"price", 35.5}}})},
         {"photosBefore", Json::array()},
         {"photosAfter", Json::array()},
         {"customerSignature", ""}});
  }
  Json contracts = Json::array();
  std::vector<std::string> contract_clients;
  for (int i = 0; i < n.contracts; ++i) {
    contract_clients.push_back("c" + std::to_string(rng() % n.clients));
    contracts.push_back({{"id", "k" + std::to_string(i)},
                         {"clientId", contract_clients.back()},
                         {"status", "active"},
                         {"start", date(rng, 2025)},
                         {"end", date(rng, 2026)},
                         {"next", date(rng, 2025)},
                         {"value", 12000.0},
                         {"visitsPerYear", 4},
                         {"terms", "عقد صيانة شاملة للأجهزة مع قطع الغيار الاستهلاكية"}});
  }
  Json receipts = Json::array();
  for (int i = 0; i < n.receipts; ++i) {
    // A receipt is paid by its contract's client, as the financial rules of a save require. The
    // draw of an independent client stays, so the rest of the document is the same as before.
    rng();
    const unsigned contract = static_cast<unsigned>(rng() % n.contracts);
    receipts.push_back({{"id", "r" + std::to_string(i)},
                        {"clientId", contract_clients[contract]},
                        {"contractId", "k" + std::to_string(contract)},
                        {"paidAt", date(rng, 2025)},
                        {"amount", i % 2 ? Json(500) : Json(750.25)},
                        {"method", "cash"},
                        {"entryType", "payment"},
                        {"note", "دفعة من قيمة العقد"},
                        {"createdAt", stamp(rng)},
                        {"serverRecordedAt", stamp(rng)}});
  }
  Json events = Json::array();
  for (int i = 0; i < n.events; ++i) {
    events.push_back({{"at", stamp(rng)},
                      {"text", "تم تحديث حالة أمر العمل رقم " + std::to_string(i + 1)},
                      {"kind", "order"},
                      {"orderId", i + 1}});
  }
  data["clients"] = std::move(clients);
  data["techs"] = std::move(techs);
  data["assets"] = std::move(assets);
  data["orders"] = std::move(orders);
  data["contracts"] = std::move(contracts);
  data["customerReceipts"] = std::move(receipts);
  data["events"] = std::move(events);
  return data;
}

// The size the route benchmarks read: 10,000 orders, as a company with a few years of work holds.
inline Sizes route_sizes() {
  Sizes sizes;
  sizes.clients = 2000;
  sizes.assets = 3000;
  sizes.orders = 10000;
  sizes.contracts = 300;
  sizes.receipts = 300;
  return sizes;
}

// That tenant with no plan due, so that reading it never writes, and its orders shared out over the
// technicians "t0", "t1" ... in turn.
inline Json make_listing_tenant(int techs) {
  Json data = make_tenant(route_sizes());
  for (Json& asset : data["assets"])
    for (Json& plan : asset["maintenancePlans"]) plan["nextDate"] = "2099-01-01";
  int n = 0;
  for (Json& order : data["orders"]) order["techId"] = "t" + std::to_string(n++ % techs);
  return data;
}

}  // namespace tavek::bench
