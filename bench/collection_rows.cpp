// The keyed collection a server endpoint registers its connections in: what one removal costs
// in a collection of 10,000 and of 50,000 entries. Flat means a removal costs what it removes,
// not the collection's size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "keys.h"
#include "measure.h"
#include "server_process.h"
#include "table.h"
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

// How one entry goes: the entry about the middle (`victim`, by its number) of `count` entries.
using RemoveOne = void (*)(Registry& registry, int victim, int count);

// One removal followed by the Add that keeps the size, the registry's churn: the time per pair.
// The entry removed is always about the middle, so half the collection lies behind it.
double RemoveAndAddNs(const char* name, RemoveOne remove, int count) {
  return GoogleBenchmarkNs(std::string(name) + "/" + std::to_string(count),
                           [remove, count](benchmark::State& state) {
                             Registry registry;
                             Fill(registry, count);
                             int next = count;
                             for (auto _ : state) {
                               remove(registry, next - count / 2, count);
                               registry.Add(std::make_shared<int>(next), ClientKey(next));
                               ++next;
                             }
                           });
}

void ByKey(Registry& registry, int victim, int) {
  registry.Remove(ClientKey(victim));
}
void ByPosition(Registry& registry, int, int count) {
  registry.Remove(count / 2);
}
// The sweep after an accept: one pass that removes the one stale entry among all of them.
void OneBySweep(Registry& registry, int victim, int) {
  registry.RemoveIf([victim](const std::shared_ptr<int>& item) { return *item == victim; });
}

void CollectionRemoval(Table& table) {
  const int small = static_cast<int>(Scaled(10000, 1000));
  const int large = static_cast<int>(Scaled(50000, 5000));
  const std::string smallText = WithThousands(small);
  const std::string largeText = WithThousands(large);
  struct Kind {
    const char* name;
    const char* what;
    RemoveOne remove;
    const char* smallKey;
    const char* largeKey;
  };
  const Kind kinds[] = {
      {"Collection/RemoveKey", "Collection Remove(key) + Add", ByKey, keys::kCollectionRemoveKey10k,
       keys::kCollectionRemoveKey50k},
      {"Collection/RemovePosition", "Collection Remove(position) + Add", ByPosition,
       keys::kCollectionRemovePosition10k, keys::kCollectionRemovePosition50k},
      {"Collection/RemoveIfOne", "Collection RemoveIf of one + Add", OneBySweep,
       keys::kCollectionRemoveIf10k, keys::kCollectionRemoveIf50k},
  };
  for (const Kind& kind : kinds) {
    table.Add({"Records", kind.smallKey, std::string(kind.what) + ", " + smallText + " entries",
               RemoveAndAddNs(kind.name, kind.remove, small) / 1e3, "us", Better::kLower});
    table.Add({"Records", kind.largeKey, std::string(kind.what) + ", " + largeText + " entries",
               RemoveAndAddNs(kind.name, kind.remove, large) / 1e3, "us", Better::kLower,
               kind.smallKey});
  }
}

}  // namespace

TOLVERN_BENCH_ROW(240, "records.collection", CollectionRemoval);

}  // namespace tolvern::bench
