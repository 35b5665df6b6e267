// Sums of the statistics counters for the endpoints, walked from the one list of them
// (kStatisticsCounters in tolvern/statistics.h), so that a counter added there is summed too.
#pragma once

#include "tolvern/statistics.h"

namespace tolvern::detail {

/// Adds each counter a connection keeps in `from` to the same counter of `into`.
inline void AddCounters(ConnectionStatistics& into, const ConnectionStatistics& from) noexcept {
  for (const StatisticsCounter& counter : kStatisticsCounters)
    if (counter.connection) into.*counter.connection += from.*counter.connection;
}

/// Adds each counter a connection keeps in `connection` to its endpoint's figure in `totals`.
inline void AddCounters(Statistics& totals, const ConnectionStatistics& connection) noexcept {
  for (const StatisticsCounter& counter : kStatisticsCounters)
    if (counter.connection) totals.*counter.endpoint += connection.*counter.connection;
}

}  // namespace tolvern::detail
