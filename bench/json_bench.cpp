// The JSON reader and writer against the library's own parse() and dump() in the same run, on the
// texts the store handles most: one work order item (as each item row holds it) and a whole tenant
// document (as the mirror holds it). The library's calls are the reference only; the system itself
// writes and reads JSON through tavek::json. The copy benchmarks build the same values by copying
// them: a floor for any reader that has to build this value type. The program ends by printing the
// ratios ours / reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "bench/ratio_reporter.h"

namespace {

using tavek::Json;

// Text and number; spelt out because `"literal" + std::to_string(n)` trips a false -Wrestrict in g++ 12.
std::string tag(const char* text, unsigned long n) { return std::string(text).append(std::to_string(n)); }

std::string date(std::mt19937& rng) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d", static_cast<int>(rng() % 12) + 1,
                static_cast<int>(rng() % 28) + 1, static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
                static_cast<int>(rng() % 60));
  return buf;
}

Json work_order(std::mt19937& rng, int id) {
  const char* statuses[] = {"open", "assigned", "in_progress", "done", "cancelled"};
  return {{"id", id},
          {"clientId", tag("c", rng() % 1000)},
          {"techId", tag("t", rng() % 20)},
          {"assetId", tag("a", rng() % 2000)},
          {"status", statuses[rng() % 5]},
          {"date", date(rng).substr(0, 10)},
          {"type", id % 3 == 0 ? "preventive" : "corrective"},
          {"title", "صيانة مكيف لا يبرد"},
          {"description",
           "العميل يفيد بأن المكيف يعمل ولكن لا يبرد، مع صوت مرتفع من الوحدة الخارجية\n"
           "الموقع: \"الدور الثاني\" - غرفة الاجتماعات"},
          {"priority", "high"},
          {"createdAt", date(rng)},
          {"cost", 150.0 + static_cast<double>(rng() % 1000) / 4},
          {"parts", Json::array({{{"name", "فلتر"}, {"qty", 2}, {"price", 35.5}},
                                 {{"name", "غاز فريون R410"}, {"qty", 1}, {"price", 240}}})},
          {"photosBefore", Json::array()},
          {"photosAfter", Json::array()},
          {"customerSignature", ""}};
}

Json client(std::mt19937& rng, int i) {
  return {{"id", tag("c", i)},
          {"name", tag("عميل رقم ", i) + " للتجارة والمقاولات"},
          {"phone", tag("05", 10000000 + rng() % 89999999)},
          {"city", "الرياض"},
          {"address", tag("حي النخيل، شارع الأمير محمد بن عبدالعزيز، مبنى ", rng() % 900)},
          {"createdAt", date(rng)},
          {"notes", "يفضل التواصل صباحًا"}};
}

struct Texts {
  Json order;
  std::string order_text;
  Json document;
  std::string document_text;
};

const Texts& texts() {
  static const Texts t = [] {
    std::mt19937 rng(20250615);
    Texts t;
    t.order = work_order(rng, 4711);
    t.order_text = tavek::json::compact(t.order);
    Json orders = Json::array();
    for (int i = 0; i < 2000; ++i) orders.push_back(work_order(rng, i + 1));
    Json clients = Json::array();
    for (int i = 0; i < 500; ++i) clients.push_back(client(rng, i));
    t.document = {{"company", {{"name", "شركة تافك للصيانة والتشغيل"}, {"city", "الرياض"}}},
                  {"clients", std::move(clients)},
                  {"orders", std::move(orders)}};
    t.document_text = tavek::json::spaced(t.document);
    return t;
  }();
  return t;
}

void BM_ParseOrder(benchmark::State& state) {
  const std::string& text = texts().order_text;
  for (auto _ : state) benchmark::DoNotOptimize(tavek::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReferenceParseOrder(benchmark::State& state) {
  const std::string& text = texts().order_text;
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CopyOrder(benchmark::State& state) {
  const Json& value = texts().order;
  for (auto _ : state) benchmark::DoNotOptimize(Json(value));
}

void BM_ParseDocument(benchmark::State& state) {
  const std::string& text = texts().document_text;
  for (auto _ : state) benchmark::DoNotOptimize(tavek::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReferenceParseDocument(benchmark::State& state) {
  const std::string& text = texts().document_text;
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CopyDocument(benchmark::State& state) {
  const Json& value = texts().document;
  for (auto _ : state) benchmark::DoNotOptimize(Json(value));
}

void BM_WriteOrder(benchmark::State& state) {
  const Json& value = texts().order;
  for (auto _ : state) benchmark::DoNotOptimize(tavek::json::compact(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texts().order_text.size()));
}

void BM_ReferenceWriteOrder(benchmark::State& state) {
  const Json& value = texts().order;
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texts().order_text.size()));
}

void BM_WriteDocument(benchmark::State& state) {
  const Json& value = texts().document;
  for (auto _ : state) benchmark::DoNotOptimize(tavek::json::compact(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texts().document_text.size()));
}

void BM_ReferenceWriteDocument(benchmark::State& state) {
  const Json& value = texts().document;
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texts().document_text.size()));
}

BENCHMARK(BM_ParseOrder);
BENCHMARK(BM_ReferenceParseOrder);
BENCHMARK(BM_CopyOrder);
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceParseDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOrder);
BENCHMARK(BM_ReferenceWriteOrder);
BENCHMARK(BM_WriteDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceWriteDocument)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  for (const std::string w : {"Order", "Document"}) {
    reporter.print_ratio("parse " + w + " (below 1: faster)", "BM_Parse" + w, "BM_ReferenceParse" + w);
    reporter.print_ratio("parse " + w + " against a plain copy", "BM_Parse" + w, "BM_Copy" + w);
    reporter.print_ratio("write " + w + " (below 1: faster)", "BM_Write" + w, "BM_ReferenceWrite" + w);
  }
  return 0;
}
