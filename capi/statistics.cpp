// The C interface's statistics: each figure of an endpoint and of its connections by name.
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "capi/handles.h"

using namespace tolvern;
using namespace tolvern::capi;

namespace {

// ---- Statistics: each figure by its member's name ----

// Every counter of kStatisticsCounters (tolvern/statistics.h, where a new counter is one line),
// and beside them the few figures that are no counters, one line each here.
template <class S>
struct Figure {
  const char* name;
  int64_t (*read)(const S&);
};
#define TOLVERN_FIGURE(S, member)                                      \
  Figure<S> {                                                          \
#member, [](const S& s) { return static_cast<int64_t>(s.member); } \
  }
const Figure<Statistics> kTotalsBesideCounters[] = {
    TOLVERN_FIGURE(Statistics, pausedConnections),
};
const Figure<ConnectionStatistics> kConnectionBesideCounters[] = {
    TOLVERN_FIGURE(ConnectionStatistics, connected),
    TOLVERN_FIGURE(ConnectionStatistics, closedAtBound),
    TOLVERN_FIGURE(ConnectionStatistics, readingPaused),
};
#undef TOLVERN_FIGURE

int64_t Statistics::*Member(const StatisticsCounter& counter, const Statistics*) {
  return counter.endpoint;
}
int64_t ConnectionStatistics::*Member(const StatisticsCounter& counter,
                                      const ConnectionStatistics*) {
  return counter.connection;
}

/// The figures of `S` in their order: the endpoint's counters, then the others; a connection's
/// others first ("connected"), then its counters. Calls fn(name, read) for each until it
/// returns true.
template <class S, std::size_t N, class Fn>
void ForEachFigure(const Figure<S> (&beside)[N], Fn&& fn) {
  constexpr bool kConnection = std::is_same_v<S, ConnectionStatistics>;
  if constexpr (kConnection)
    for (const auto& figure : beside)
      if (fn(figure.name, [&figure](const S& s) { return figure.read(s); })) return;
  for (const StatisticsCounter& counter : kStatisticsCounters) {
    int64_t S::*member = Member(counter, static_cast<const S*>(nullptr));
    if (member && fn(counter.name, [member](const S& s) { return s.*member; })) return;
  }
  if constexpr (!kConnection)
    for (const auto& figure : beside)
      if (fn(figure.name, [&figure](const S& s) { return figure.read(s); })) return;
}

template <class S, std::size_t N>
int64_t ReadFigure(const Figure<S> (&beside)[N], const S& figures, const char* name) {
  if (!name) throw Error::Standard(errc::kInvalidCall);
  std::optional<int64_t> value;
  ForEachFigure(beside, [&](const char* figure, auto read) {
    if (std::string_view(figure) != name) return false;
    value = read(figures);
    return true;
  });
  if (!value) throw Error::Standard(errc::kInvalidCall);
  return *value;
}

template <class S, std::size_t N>
const char* FigureName(const Figure<S> (&beside)[N], int32_t index) {
  const char* found = nullptr;
  int32_t at = 0;
  ForEachFigure(beside, [&](const char* figure, auto) {
    if (at++ != index) return false;
    found = figure;
    return true;
  });
  if (!found) throw Error::Standard(errc::kSubscriptOutOfRange);
  return found;
}

const ConnectionStatistics& ConnectionFigures(const tolvern_statistics* statistics,
                                              int32_t connection) {
  if (!statistics) throw Error::Standard(errc::kObjectNotSet);
  const auto& connections = statistics->figures.connections;
  if (connection < 1 || static_cast<std::size_t>(connection) > connections.size())
    throw Error::Standard(errc::kSubscriptOutOfRange);
  return connections[static_cast<std::size_t>(connection) - 1];
}

}  // namespace

extern "C" {

// ---- Statistics ----

void tolvern_statistics_free(tolvern_statistics* statistics) {
  delete statistics;
}

int32_t tolvern_statistics_connection_count(const tolvern_statistics* statistics, int32_t* count) {
  return Guard([&] {
    int32_t& result = Out(count);
    if (!statistics) throw Error::Standard(errc::kObjectNotSet);
    result = static_cast<int32_t>(statistics->figures.connections.size());
  });
}

int32_t tolvern_statistics_value(const tolvern_statistics* statistics, int32_t connection,
                                 const char* name, int64_t* value) {
  return Guard([&] {
    int64_t& result = Out(value);
    if (!statistics) throw Error::Standard(errc::kObjectNotSet);
    result = connection == 0 ? ReadFigure(kTotalsBesideCounters, statistics->figures, name)
                             : ReadFigure(kConnectionBesideCounters,
                                          ConnectionFigures(statistics, connection), name);
  });
}

int32_t tolvern_statistics_connection_id(const tolvern_statistics* statistics, int32_t connection,
                                         const char** text, size_t* size) {
  return Guard([&] {
    Out(text);
    Give(ConnectionFigures(statistics, connection).id, text, size);
  });
}

int32_t tolvern_statistics_name(int connection_figures, int32_t index, const char** name) {
  return Guard([&] {
    const char*& result = Out(name);
    result = connection_figures ? FigureName(kConnectionBesideCounters, index)
                                : FigureName(kTotalsBesideCounters, index);
  });
}

}  // extern "C"
