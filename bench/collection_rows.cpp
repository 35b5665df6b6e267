// The keyed collection a server endpoint registers its connections in: what one removal costs
// in a collection of 10,000 and of 50,000 entries. Flat means a removal costs what it removes,
// not the collection's size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/keys.h"
#include "bench/measure.h"
#include "bench/table.h"
#include "tolvern/collection.h"

namespace tolvern::bench {
namespace {

// Keys as a server's registry holds them: client IDs, longer than the string's inline buffer.
std::string ClientKey(int i) {
  return "127.0.0." + std::to_string(1 + i % 200) + ":-" + std::to_string(10000 + i);
}

using Registry = Collection<std::shared_ptr<int>>;

void Fill(Registry& registry, int count) {
  for (int i = 0; i < count; ++i) registry.Add(std::make_shared<int>(i), ClientKey(i));
}

// One removal by key from the middle and one by position, each followed by the Add that keeps
// the size: the registry's churn. Reported per removal with its Add.
double RemoveByKeyNs(int count) {
  return GoogleBenchmarkNs("Collection/RemoveKey/" + std::to_string(count),
                           [count](benchmark::State& state) {
                             Registry registry;
                             Fill(registry, count);
                             int next = count;
                             for (auto _ : state) {
                               // Always an entry about the middle: the oldest half moves on.
                               registry.Remove(ClientKey(next - count / 2));
                               registry.Add(std::make_shared<int>(next), ClientKey(next));
                               ++next;
                             }
                           });
}

double RemoveByPositionNs(int count) {
  return GoogleBenchmarkNs("Collection/RemovePosition/" + std::to_string(count),
                           [count](benchmark::State& state) {
                             Registry registry;
                             Fill(registry, count);
                             int next = count;
                             for (auto _ : state) {
                               registry.Remove(count / 2);
                               registry.Add(std::make_shared<int>(next), ClientKey(next));
                               ++next;
                             }
                           });
}

// The sweep after an accept: one pass that removes the one stale entry among all of them.
double RemoveIfOneNs(int count) {
  return GoogleBenchmarkNs("Collection/RemoveIfOne/" + std::to_string(count),
                           [count](benchmark::State& state) {
                             Registry registry;
                             Fill(registry, count);
                             int next = count;
                             for (auto _ : state) {
                               const int stale = next - count / 2;
                               registry.RemoveIf([stale](const std::shared_ptr<int>& item) {
                                 return *item == stale;
                               });
                               registry.Add(std::make_shared<int>(next), ClientKey(next));
                               ++next;
                             }
                           });
}

void CollectionRemoval(Table& table) {
  const int small = static_cast<int>(Scaled(10000, 1000));
  const int large = static_cast<int>(Scaled(50000, 5000));
  const std::string smallText = small == 10000 ? "10,000" : std::to_string(small);
  const std::string largeText = large == 50000 ? "50,000" : std::to_string(large);
  struct Kind {
    const char* what;
    double (*ns)(int);
    const char* smallKey;
    const char* largeKey;
  };
  const Kind kinds[] = {
      {"Collection Remove(key) + Add", RemoveByKeyNs, keys::kCollectionRemoveKey10k,
       keys::kCollectionRemoveKey50k},
      {"Collection Remove(position) + Add", RemoveByPositionNs, keys::kCollectionRemovePosition10k,
       keys::kCollectionRemovePosition50k},
      {"Collection RemoveIf of one + Add", RemoveIfOneNs, keys::kCollectionRemoveIf10k,
       keys::kCollectionRemoveIf50k},
  };
  for (const Kind& kind : kinds) {
    table.Add({"Records", kind.smallKey, std::string(kind.what) + ", " + smallText + " entries",
               kind.ns(small) / 1e3, "us", Better::kLower});
    table.Add({"Records", kind.largeKey, std::string(kind.what) + ", " + largeText + " entries",
               kind.ns(large) / 1e3, "us", Better::kLower, kind.smallKey});
  }
}

}  // namespace

TOLVERN_BENCH_ROW(240, "records.collection", CollectionRemoval);

}  // namespace tolvern::bench
