// The C interface (tolvern/tolvern_c.h) as a C host uses it: records, errors and their trail,
// both endpoints over loopback, callbacks that fail, handles freed inside callbacks, and the
// loop from other threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/pump.h"
#if defined(TOLVERN_TEST_TLS)
#include "support/tls_certs.h"
#endif
#include "tolvern/tolvern_c.h"

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;

namespace {

// The text is built from pointer and size, so NUL bytes inside it survive. A later success does
// not clear the stored failure, so this is meaningful only straight after a call known to have
// failed.
std::string LastDescription() {
  size_t size = 0;
  const char* text = tolvern_error_description(&size);
  return std::string(text, size);
}

std::string LastSource() {
  size_t size = 0;
  const char* text = tolvern_error_source(&size);
  return std::string(text, size);
}

// A text read out through a getter of the C interface.
template <class Get, class... A>
std::string Text(Get get, A... args) {
  // Getters take their two result pointers last, which is why they can be appended to whatever
  // arguments the caller passes. Both results start empty, so a getter that fails without writing
  // them yields an empty string plus a recorded test failure, and the test goes on.
  const char* text = nullptr;
  size_t size = 0;
  EXPECT_EQ(get(args..., &text, &size), 0) << LastDescription();
  return text ? std::string(text, size) : std::string();
}

// The callbacks' user pointer: a std::function of the test's.
int32_t Notify(void* user) {
  // The cast must name the exact type the test stored. A bare lambda's address passed as user
  // would be undefined behaviour, so tests first put the lambda in a std::function<int32_t()>, and
  // that object has to live as long as the registration.
  return (*static_cast<std::function<int32_t()>*>(user))();
}
using MessageHandler = std::function<int32_t(tolvern_message*)>;
int32_t OnMessage(void* user, tolvern_message* message) {
  return (*static_cast<MessageHandler*>(user))(message);
}
using StatusHandler = std::function<int32_t(int32_t)>;
// The status text and its size are dropped; handlers in these tests decide on the code alone.
int32_t OnStatus(void* user, int32_t code, const char*, size_t) {
  return (*static_cast<StatusHandler*>(user))(code);
}

// A server listening on a free loopback port, with RaiseMessages pumped by a loop timer, and a
// client connected to it.
struct Pair {
  tolvern_loop* loop = nullptr;
  tolvern_server* server = nullptr;
  tolvern_client* client = nullptr;
  tolvern_timer* pump = nullptr;
  int port = 0;

  Pair() {
    EXPECT_EQ(tolvern_loop_current(&loop), 0);
    EXPECT_EQ(tolvern_server_create(&server), 0);
    EXPECT_EQ(tolvern_client_create(&client), 0);
    port = tolvern::test::StartOnFreePort([&](int p) {
      if (tolvern_server_listen(server, "127.0.0.1", 9, p) != 0)
        throw std::runtime_error(LastDescription());
    });
  }
  // Works once per Pair: code_ starts at -1, meaning no event yet, and is not reset, so a second
  // call would see the first result. The callback points at a local, so it is unregistered before
  // returning. That also means a test wanting its own connect handler must register it after this
  // call.
  void Connect() {
    StatusHandler connected = [this](int32_t code) {
      code_ = code;
      return 0;
    };
    ASSERT_EQ(tolvern_client_on_connect(client, OnStatus, &connected), 0);
    ASSERT_EQ(tolvern_client_connect(client, "127.0.0.1", 9, port), 0);
    ASSERT_TRUE(tolvern::test::PumpUntil([&] { return code_ != -1; }));
    ASSERT_EQ(code_, 0);
    ASSERT_EQ(tolvern_client_on_connect(client, nullptr, nullptr), 0);
  }
  // Received messages and calls wait in the server's queue until RaiseMessages runs, so a test
  // that does not raise them itself needs this timer. Its user pointer is the member raise_, which
  // ties the timer to this object's address.
  void PumpRaises() { ASSERT_EQ(tolvern_loop_every(loop, 1, Notify, &raise_, &pump), 0); }
  // The timer goes first because its callback uses the server handle. Handles may be null here:
  // pump is when PumpRaises was not called, and server is when a test freed it. Such a test must
  // set server to nullptr itself, or the handle would be freed twice.
  ~Pair() {
    tolvern_timer_free(pump);
    tolvern_client_free(client);
    tolvern_server_free(server);
    tolvern_loop_free(loop);
  }

 private:
  int32_t code_ = -1;
  // The server handle is read afresh at each tick, so a test can free it, clear it or put a new
  // one in its place while the timer keeps running. With no server a tick reports success, because
  // any other number would surface as a callback failure in the loop call.
  std::function<int32_t()> raise_ = [this] {
    return server ? tolvern_server_raise_messages(server) : 0;
  };
};

}  // namespace

TEST(CInterface, TextsKeepTheirNulBytesAndFailuresTellTheirNumberAndTrail) {
  tolvern_message* message = nullptr;
  ASSERT_EQ(tolvern_message_create(&message), 0);
  // The length 3 is needed: without it the constructor would stop at the NUL and keep just "a".
  const std::string withNul("a\0b", 3);
  ASSERT_EQ(tolvern_message_set_text(message, withNul.data(), withNul.size()), 0);
  EXPECT_EQ(Text(tolvern_message_get_text, message), withNul);
  ASSERT_EQ(tolvern_message_set_id(message, 1001), 0);
  EXPECT_EQ(tolvern_message_set_id(message, 5), -2147171503);  // a reserved ID is refused...
  int32_t id = 0;
  EXPECT_EQ(tolvern_message_get_id(message, &id), 0);
  EXPECT_EQ(id, 1001);  // ...and the ID kept
  EXPECT_EQ(Text(tolvern_message_create_stream, message),
            "<!010010a" + std::string(1, '\0') + "b!>");
  tolvern_message_free(message);

  tolvern_dataset* set = nullptr;
  tolvern_row* row = nullptr;
  ASSERT_EQ(tolvern_dataset_create(&set), 0);
  ASSERT_EQ(tolvern_row_create(&row), 0);
  // The value contains \C;\, the same mark that ends a column's value in the data set stream
  // parsed in the loopback test. The row accepts it, but writing the set as a stream is refused,
  // which the first case below relies on.
  ASSERT_EQ(tolvern_row_add_column(row, "City", 4, "a\\C;\\b", 6, nullptr), 0);
  ASSERT_EQ(tolvern_dataset_add_row(set, row), 0);
  tolvern_column* column = nullptr;
  const char* text = nullptr;
  int64_t figure = 0;
  // Stays null on purpose, to be the missing handle of the last case.
  tolvern_statistics* none = nullptr;
  // One number serves two checks, as a failing call both returns it and leaves it as the last
  // error. The description is compared by its end, where the trail of the failing method stands.
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t number;
    std::string description;  // its end
    std::string source;
  };
  // Order matters at the end: the check after the loop expects 91 to be still the last error, so
  // the final case must fail with 91. The row has one column and positions count from 1, so
  // position 2 is the first one outside.
  const Case cases[] = {
      {"a value that would not read back",
       [&] { return tolvern_dataset_create_stream(set, &text, nullptr); }, 5,
       "- Tolvern.DLL->CDataSet.CreateDataSetStream()", "Tolvern"},
      {"a NULL handle", [&] { return tolvern_row_column_count(nullptr, &id); }, 91,
       "Object variable or With block variable not set", "Tolvern"},
      {"NULL for a result", [&] { return tolvern_row_column_count(row, nullptr); }, 5,
       "Invalid procedure call or argument", "Tolvern"},
      {"a text of NULL with a size",
       [&] { return tolvern_row_add_column(row, nullptr, 3, "", 0, nullptr); }, 5,
       "Invalid procedure call or argument", "Tolvern"},
      {"a position outside", [&] { return tolvern_row_get_column(row, 2, &column); }, 9,
       "Subscript out of range", "Tolvern"},
      {"a missing name", [&] { return tolvern_row_get_column_by_name(row, "Town", 4, &column); }, 5,
       "Invalid procedure call or argument", "Tolvern"},
      {"no statistics", [&] { return tolvern_statistics_value(none, 0, "messagesIn", &figure); },
       91, "Object variable or With block variable not set", "Tolvern"},
  };
  // The call runs first, and the three error reads that follow depend on nothing else failing in
  // between.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.number) << c.what;
    EXPECT_EQ(tolvern_error_number(), c.number) << c.what;
    EXPECT_THAT(LastDescription(), EndsWith(c.description)) << c.what;
    EXPECT_EQ(LastSource(), c.source) << c.what;
  }
  ASSERT_EQ(tolvern_row_column_count(row, &id), 0);
  EXPECT_EQ(tolvern_error_number(), 91);  // a success leaves the last failure as it was
  // A duplicate name gives no column; the row reads the first one's value.
  column = reinterpret_cast<tolvern_column*>(&figure);
  // Column names are compared without regard to case, so "city" duplicates "City" although the
  // call still returns 0. The column pointer was filled with a non-null value beforehand, so
  // finding nullptr afterwards proves that the call wrote it.
  ASSERT_EQ(tolvern_row_add_column(row, "city", 4, "x", 1, &column), 0);
  EXPECT_EQ(column, nullptr);
  EXPECT_EQ(Text(tolvern_row_get_column_value, row, "CITY", 4), "a\\C;\\b");
  tolvern_row_free(row);  // the set keeps its row
  // The variable now receives a new handle to the stored row, which needs its own free below.
  ASSERT_EQ(tolvern_dataset_get_row(set, 1, &row), 0);
  EXPECT_EQ(Text(tolvern_row_get_column_value, row, "City", 4), "a\\C;\\b");
  tolvern_row_free(row);
  tolvern_dataset_free(set);

  // The figures are listed by name, the endpoint's and a connection's.
  std::vector<std::string> names;
  const char* name = nullptr;
  // The list has no count: the loop runs until an index is refused. The last error was 91 before
  // it, so reading 9 afterwards shows that the end came from an index out of range. The first
  // argument picks the list, 0 for the endpoint and 1 for a connection, and the indexes start at
  // 0, unlike row and column positions.
  for (int32_t i = 0; tolvern_statistics_name(0, i, &name) == 0; ++i) names.emplace_back(name);
  EXPECT_EQ(tolvern_error_number(), 9);
  EXPECT_THAT(names, testing::IsSupersetOf({"messagesIn", "pendingBytes", "pausedConnections"}));
  ASSERT_EQ(tolvern_statistics_name(1, 0, &name), 0);
  EXPECT_STREQ(name, "connected");
}

TEST(CInterface, EndpointsTradeMessagesCallsAndDataSetsOverLoopback) {
  Pair pair;
  std::string acceptedId;
  // Without captures the lambda converts to the plain function pointer C expects, so its state has
  // to come in through user. The ID is copied with its size into the test's string.
  auto onAccept = [](void* user, const char* id, size_t size, int32_t, const char*, size_t) {
    static_cast<std::string*>(user)->assign(id, size);
    return int32_t{0};
  };
  ASSERT_EQ(tolvern_server_on_accept(pair.server, onAccept, &acceptedId), 0);
  std::vector<std::string> atServer;  // text | from | broadcast
  MessageHandler serverGot = [&](tolvern_message* m) {
    int broadcast = 0;
    EXPECT_EQ(tolvern_message_get_broadcast(m, &broadcast), 0);
    atServer.push_back(Text(tolvern_message_get_text, m) + "|" +
                       Text(tolvern_message_get_from_client, m) + "|" + std::to_string(broadcast));
    return 0;
  };
  ASSERT_EQ(tolvern_server_on_message(pair.server, OnMessage, &serverGot), 0);
  // Call 7 answers with its parameters joined and a data set of one row.
  auto onRpc = [](void* user, tolvern_rpc* call) -> int32_t {
    // The server is passed as user because the reply is sent through it, and a lambda without
    // captures has no other way to reach it.
    auto* server = static_cast<tolvern_server*>(user);
    int32_t count = 0;
    if (int32_t rc = tolvern_rpc_param_count(call, &count)) return rc;
    std::string joined;
    for (int32_t i = 1; i <= count; ++i) joined += "[" + Text(tolvern_rpc_get_param, call, i) + "]";
    tolvern_dataset* set = nullptr;
    tolvern_row* row = nullptr;
    tolvern_dataset_create(&set);
    tolvern_row_create(&row);
    tolvern_row_add_column(row, "Joined", 6, joined.data(), joined.size(), nullptr);
    tolvern_dataset_add_row(set, row);
    // The call record holds on to the set, and the set to its row, so both handles can be freed
    // before the reply is sent and the client still receives the table.
    tolvern_rpc_set_return_dataset(call, set);
    tolvern_rpc_set_return_string(call, "ok\0!", 4);
    tolvern_row_free(row);
    tolvern_dataset_free(set);
    // Handing back the reply's own result turns a reply that could not be sent into a callback
    // failure instead of hiding it.
    return tolvern_server_reply_rpc(server, call);
  };
  ASSERT_EQ(tolvern_server_on_rpc(pair.server, onRpc, pair.server), 0);
  // This has to come before the client's call below. Both endpoints share this thread, so while
  // tolvern_client_rpc waits, the timer is what gets the request raised and answered.
  pair.PumpRaises();
  pair.Connect();
  // The client can learn that it is connected before the server has reported the accept, so the ID
  // needs a wait of its own.
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return !acceptedId.empty(); }));
  EXPECT_EQ(Text(tolvern_client_get_client_id, pair.client), acceptedId);

  // Client to server: a text holding NUL, relayed as a broadcast.
  ASSERT_EQ(tolvern_client_send_message(pair.client, 1001, "hi\0there", 8, 1), 0);
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return !atServer.empty(); }));
  EXPECT_EQ(atServer[0], std::string("hi\0there", 8) + "|" + acceptedId + "|1");

  // A call with its parameters, its reply text and its data set.
  const tolvern_text values[] = {{"a", 1}, {"1\0002", 3}};
  const char* reply = nullptr;
  size_t replySize = 0;
  tolvern_dataset* returned = nullptr;
  ASSERT_EQ(tolvern_client_rpc(pair.client, 7, 10, values, 2, &reply, &replySize, &returned), 0)
      << LastDescription();
  EXPECT_EQ(std::string(reply, replySize), std::string("ok\0!", 4));
  ASSERT_NE(returned, nullptr);
  tolvern_row* row = nullptr;
  ASSERT_EQ(tolvern_dataset_get_row(returned, 1, &row), 0);
  // The escape \000 takes three octal digits, so the 2 after it is an ordinary character. The
  // eight bytes are "[a]" with three and "[1", NUL, "2]" with five; the explicit sizes carry the
  // NUL through the request and the data set.
  EXPECT_EQ(Text(tolvern_row_get_column_value, row, "Joined", 6), std::string("[a][1\0002]", 8));
  tolvern_row_free(row);
  tolvern_dataset_free(returned);

  // Server to client, to the one connection by its ID; a data set as a message.
  std::vector<std::string> atClient;
  MessageHandler clientGot = [&](tolvern_message* m) {
    tolvern_dataset* set = nullptr;
    // Asking a plain text message for its data set succeeds and gives null, so the handler can ask
    // every message. The set is a handle of the test's own and is freed here, while the message
    // handle is left to the library.
    EXPECT_EQ(tolvern_message_get_dataset(m, &set), 0);
    atClient.push_back(Text(tolvern_message_get_text, m) + (set ? " (a data set)" : ""));
    tolvern_dataset_free(set);
    return 0;
  };
  ASSERT_EQ(tolvern_client_on_message(pair.client, OnMessage, &clientGot), 0);
  ASSERT_EQ(tolvern_server_send_message(pair.server, 1002, "to you", 6, acceptedId.data(),
                                        acceptedId.size()),
            0);
  tolvern_dataset* set = nullptr;
  ASSERT_EQ(tolvern_dataset_create(&set), 0);
  const std::string stream = "A\\F;\\1\\C;\\\\C;\\\\R;\\";  // one short row
  // The last argument decides how a short row is taken: with no place for the flag the stream is
  // refused with 5, and with one the same text is accepted and the flag reads 1. The refused
  // attempt leaves nothing behind, as the set later arrives at the client with exactly this
  // stream.
  ASSERT_EQ(tolvern_dataset_parse_stream(set, stream.data(), stream.size(), nullptr), 5);
  int parsed = 0;
  ASSERT_EQ(tolvern_dataset_parse_stream(set, stream.data(), stream.size(), &parsed), 0);
  EXPECT_EQ(parsed, 1);
  ASSERT_EQ(tolvern_server_send_dataset(pair.server, 1003, set, nullptr, 0), 0);
  tolvern_dataset_free(set);
  // The client needs no raise call; running the loop delivers its messages. Waiting for both
  // before looking also lets the checks below confirm their order.
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return atClient.size() == 2; }));
  EXPECT_EQ(atClient[0], "to you");
  EXPECT_EQ(atClient[1], stream + " (a data set)");

  // The registry and the statistics see the one connection.
  int32_t count = 0;
  ASSERT_EQ(tolvern_server_client_count(pair.server, &count), 0);
  EXPECT_EQ(count, 1);
  tolvern_connection* connection = nullptr;
  ASSERT_EQ(
      tolvern_server_client_by_id(pair.server, acceptedId.data(), acceptedId.size(), &connection),
      0);
  EXPECT_EQ(Text(tolvern_connection_get_client_id, connection), acceptedId);
  int32_t state = 0;
  EXPECT_EQ(tolvern_connection_get_socket_state(connection, &state), 0);
  EXPECT_EQ(state, 4);
  tolvern_connection_free(connection);
  tolvern_statistics* stats = nullptr;
  ASSERT_EQ(tolvern_server_get_statistics(pair.server, &stats), 0);
  int64_t in = 0;
  EXPECT_EQ(tolvern_statistics_value(stats, 0, "messagesIn", &in), 0);
  EXPECT_EQ(in, 2);  // the message and the call
  EXPECT_EQ(tolvern_statistics_connection_count(stats, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Text(tolvern_statistics_connection_id, stats, 1), acceptedId);
  int64_t connected = 0;
  EXPECT_EQ(tolvern_statistics_value(stats, 1, "connected", &connected), 0);
  EXPECT_EQ(connected, 1);
  // The second argument is 0 for the endpoint or a connection's position from 1. With one
  // connection, position 1 with an unknown name fails with 5, while position 2 with a valid name
  // fails with 9.
  EXPECT_EQ(tolvern_statistics_value(stats, 1, "nonsense", &connected), 5);
  EXPECT_EQ(tolvern_statistics_value(stats, 2, "connected", &connected), 9);
  tolvern_statistics_free(stats);

  // A record without a sender cannot be answered.
  tolvern_rpc* orphan = nullptr;
  ASSERT_EQ(tolvern_rpc_create(&orphan), 0);
  EXPECT_EQ(tolvern_server_reply_rpc(pair.server, orphan), -2147171500);
  EXPECT_THAT(LastDescription(), EndsWith("- Tolvern.DLL->CServerSocket.ReplyRPC()"));
  tolvern_rpc_free(orphan);
}

TEST(CInterface, AFailingCallbackEndsTheCallThatRanItAndLosesNothing) {
  Pair pair;
  // An event from the loop: the run that delivered it returns the callback's number.
  int32_t connects = 0;
  StatusHandler failing = [&](int32_t) {
    ++connects;
    return 99;
  };
  ASSERT_EQ(tolvern_client_on_connect(pair.client, OnStatus, &failing), 0);
  ASSERT_EQ(tolvern_client_connect(pair.client, "127.0.0.1", 9, pair.port), 0);
  int32_t rc = 0;
  // The loop is run by hand because the return value of the run is what is tested. It stops at the
  // first non-zero result, and the limit of 500 rounds makes a missing event end as a failed check
  // with rc at 0, not as a hang.
  for (int i = 0; i < 500 && rc == 0; ++i) rc = tolvern_loop_run_one(pair.loop, 10, nullptr);
  EXPECT_EQ(rc, 99);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(LastDescription(), "Host callback failed");
  EXPECT_EQ(LastSource(), "Host");

  // A message handler that fails ends RaiseMessages; the messages behind stay queued.
  std::vector<std::string> got;
  // Fails for the first message only: 42 when got holds one text, 0 from the second on.
  MessageHandler once = [&](tolvern_message* m) {
    got.push_back(Text(tolvern_message_get_text, m));
    return got.size() == 1 ? 42 : 0;
  };
  ASSERT_EQ(tolvern_server_on_message(pair.server, OnMessage, &once), 0);
  ASSERT_EQ(tolvern_client_send_message(pair.client, 1001, "one", 3, 0), 0);
  ASSERT_EQ(tolvern_client_send_message(pair.client, 1001, "two", 3, 0), 0);
  tolvern_statistics* stats = nullptr;
  int64_t pending = 0;
  // PumpRaises is not used here, so arrivals stay queued. messagesIn counts them on arrival,
  // before they are raised, and waiting for 2 ensures that "two" is already behind "one" when the
  // first raise fails. A fresh statistics handle is taken and freed in each round.
  ASSERT_TRUE(tolvern::test::PumpUntil([&] {
    tolvern_server_get_statistics(pair.server, &stats);
    tolvern_statistics_value(stats, 0, "messagesIn", &pending);
    tolvern_statistics_free(stats);
    return pending == 2;
  }));
  EXPECT_EQ(tolvern_server_raise_messages(pair.server), 42);
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  // The failed message was taken off the queue, so this run starts with "two" and does not repeat
  // "one".
  EXPECT_EQ(tolvern_server_raise_messages(pair.server), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST(CInterface, FreeingAHandleInsideItsCallbackIsSafeAndTheLastOneSilencesTheEndpoint) {
  Pair pair;
  pair.Connect();
  // A second handle on the server: freeing the first keeps the events.
  tolvern_server* second = nullptr;
  ASSERT_EQ(tolvern_server_share(pair.server, &second), 0);
  // Raises straight from the queued event instead of from a timer. Once the message handler has
  // cleared second, a further event returns 0 without touching the freed handle.
  std::function<int32_t()> raise = [&] {
    return second ? tolvern_server_raise_messages(second) : 0;
  };
  ASSERT_EQ(tolvern_server_on_queued(pair.server, Notify, &raise), 0);
  int raised = 0;
  MessageHandler freeing = [&](tolvern_message*) {
    ++raised;
    // At this point tolvern_server_raise_messages is still running on this very handle, called
    // from the queued event, so the library has to finish that call after its last handle is gone.
    tolvern_server_free(second);  // the last handle, from inside its own event
    second = nullptr;
    return 0;
  };
  ASSERT_EQ(tolvern_server_on_message(pair.server, OnMessage, &freeing), 0);
  tolvern_server_free(pair.server);
  pair.server = nullptr;
  ASSERT_EQ(tolvern_client_send_message(pair.client, 1001, "one", 3, 0), 0);
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return raised == 1; }));
  // Still succeeds, because the client has not yet processed the closing of its connection.
  EXPECT_EQ(tolvern_client_send_message(pair.client, 1001, "two", 3, 0), 0);
  // The endpoint is gone: its connection closes and nothing more is raised.
  StatusHandler closed = [&](int32_t) {
    // Adding 10 keeps the two kinds of event apart in one counter: one message and one close make
    // 11. If "two" were raised as well, the count would pass 11 and the wait below would fail.
    raised += 10;
    return 0;
  };
  ASSERT_EQ(tolvern_client_on_close(pair.client, OnStatus, &closed), 0);
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return raised == 11; }));
}

TEST(CInterface, TheLoopTakesWorkFromAnyThreadAndReleasesWhatItCouldNotRun) {
  tolvern_loop* loop = nullptr;
  ASSERT_EQ(tolvern_loop_current(&loop), 0);
  std::atomic<int> ran{0};
  std::atomic<int> released{0};
  auto work = [](void* user) -> int32_t {
    ++*static_cast<std::atomic<int>*>(user);
    return 0;
  };
  // Work adds 1 and release adds 100, so the total tells which of them ran: 100 is a release
  // without the work, 101 would be both.
  auto release = [](void* user) { *static_cast<std::atomic<int>*>(user) += 100; };
  int32_t fromThread = -1;
  int32_t runThere = -1;
  std::thread poster([&] {
    // Running a loop is tied to its own thread and is refused elsewhere with 5, whereas posting to
    // it is allowed from here. The two plain integers may be read afterwards because join comes
    // first.
    runThere = tolvern_loop_run_one(loop, 0, nullptr);  // not this thread's loop
    fromThread = tolvern_loop_post(loop, work, &ran, nullptr);
  });
  poster.join();
  EXPECT_EQ(runThere, 5);
  EXPECT_EQ(fromThread, 0);
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return ran == 1; }));

  // A loop whose thread has ended: nothing is posted and the user pointer comes back at once.
  tolvern_loop* gone = nullptr;
  // The handle outlives the thread whose loop it names, so later calls on it report 91 and it
  // still has to be freed.
  std::thread([&] { tolvern_loop_current(&gone); }).join();
  EXPECT_EQ(tolvern_loop_post(gone, work, &released, release), 91);
  // Checked without running any loop: the release happened inside the refused post, on the calling
  // thread.
  EXPECT_EQ(released, 100);
  EXPECT_EQ(tolvern_loop_stop(gone), 91);
  tolvern_loop_free(gone);
  // Posted work that ran gives its user pointer back too.
  ASSERT_EQ(tolvern_loop_post(loop, work, &released, release), 0);
  // The earlier 100, plus 1 from the work and 100 from its release, gives 201.
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return released == 201; }));
  tolvern_loop_free(loop);
}

TEST(CInterface, AClientSetToReconnectComesBackByItselfWhenItsServerDoes) {
  Pair pair;
  EXPECT_EQ(tolvern_client_set_reconnect(pair.client, 20, 10), 5);  // min above max
  EXPECT_THAT(LastDescription(), EndsWith("- Tolvern.DLL->CClientSocket.SetReconnect()"));
  EXPECT_EQ(tolvern_client_set_reconnect(nullptr, 20, 200), 91);
  ASSERT_EQ(tolvern_client_set_reconnect(pair.client, 20, 200), 0);
  pair.Connect();
  std::vector<int32_t> events;  // connect codes; -1 for a close
  StatusHandler connected = [&](int32_t code) {
    events.push_back(code);
    return 0;
  };
  StatusHandler closed = [&](int32_t) {
    events.push_back(-1);
    return 0;
  };
  // Registered after Connect, which clears the connect handler when it finishes, so the first
  // connection does not appear in events.
  ASSERT_EQ(tolvern_client_on_connect(pair.client, OnStatus, &connected), 0);
  ASSERT_EQ(tolvern_client_on_close(pair.client, OnStatus, &closed), 0);
  tolvern_server_free(pair.server);  // the server goes...
  pair.server = nullptr;
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events[0], -1);
  // Stored back in the Pair so that its destructor and raise_ use the new server. The old port is
  // needed, since the client retries the address it was given.
  ASSERT_EQ(tolvern_server_create(&pair.server), 0);  // ...and comes back on its port
  ASSERT_EQ(tolvern_server_listen(pair.server, "127.0.0.1", 9, pair.port), 0) << LastDescription();
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return events.back() == 0; }));
  // Skips the close at the front and the success at the end; what lies between are attempts made
  // while nobody listened, refused with 10061. Events of -1, 10061, 0 check one entry, and -1, 0
  // check none.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], 10061);
  std::vector<std::string> got;
  MessageHandler serverGot = [&](tolvern_message* m) {
    got.push_back(Text(tolvern_message_get_text, m));
    return 0;
  };
  // The new server starts without handlers, so the message handler is set on it afresh.
  ASSERT_EQ(tolvern_server_on_message(pair.server, OnMessage, &serverGot), 0);
  pair.PumpRaises();
  ASSERT_EQ(tolvern_client_send_message(pair.client, 1001, "again", 5, 0), 0);
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got[0], "again");
}

#if defined(TOLVERN_TEST_TLS)
TEST(CInterface, TlsSettingsFromTheStructAndTheIdentitiesBothEndsLearn) {
  const tolvern::test::TlsFiles& files = tolvern::test::TestCertificates();
  Pair pair;
  tolvern_tls_settings settings;
  ASSERT_EQ(tolvern_tls_settings_init(&settings), 0);
  EXPECT_EQ(settings.enabled, 1);
  EXPECT_EQ(settings.verify_peer, 1);
  EXPECT_EQ(settings.minimum_version, 0x0303);
  EXPECT_EQ(tolvern_tls_settings_init(nullptr), 5);
  EXPECT_EQ(tolvern_server_set_tls(pair.server, nullptr), 5);
  settings.certificate_file = "/nonexistent/server.pem";
  // The key file is a real one, so the missing certificate is the one thing to complain about, and
  // the description must name its path. The struct holds bare pointers, so the strings behind them
  // must stay alive while it is in use.
  settings.private_key_file = files.serverKey.c_str();
  EXPECT_EQ(tolvern_server_set_tls(pair.server, &settings), 5);
  EXPECT_THAT(LastDescription(), HasSubstr("/nonexistent/server.pem"));
  EXPECT_THAT(LastDescription(), EndsWith("- Tolvern.DLL->CServerSocket.SetTls()"));

  // The server asks for a client certificate; the client presents Alice's.
  settings.certificate_file = files.serverCert.c_str();
  settings.ca_file = files.caCert.c_str();
  // The server has been listening since the Pair was built; the settings take effect for the
  // client because it connects only later.
  ASSERT_EQ(tolvern_server_set_tls(pair.server, &settings), 0) << LastDescription();
  ASSERT_EQ(tolvern_server_set_handshake_timeout(pair.server, 5000), 0);
  // Starting again from the defaults keeps the server's certificate and key out of the client's
  // settings. The server was already configured from the same struct and is not affected by its
  // reuse.
  ASSERT_EQ(tolvern_tls_settings_init(&settings), 0);
  settings.ca_file = files.caCert.c_str();
  settings.certificate_file = files.clientCert.c_str();
  settings.private_key_file = files.clientKey.c_str();
  ASSERT_EQ(tolvern_client_set_tls(pair.client, &settings), 0) << LastDescription();
  ASSERT_EQ(tolvern_client_set_handshake_timeout(pair.client, 5000), 0);
  std::string acceptedId;
  auto onAccept = [](void* user, const char* id, size_t size, int32_t, const char*, size_t) {
    static_cast<std::string*>(user)->assign(id, size);
    return int32_t{0};
  };
  ASSERT_EQ(tolvern_server_on_accept(pair.server, onAccept, &acceptedId), 0);
  pair.Connect();
  ASSERT_TRUE(tolvern::test::PumpUntil([&] { return !acceptedId.empty(); }));

  tolvern_identity* server = nullptr;
  ASSERT_EQ(tolvern_client_get_server_identity(pair.client, &server), 0);
  EXPECT_EQ(Text(tolvern_identity_common_name, server), "tolvern-test-server");
  int32_t count = 0;
  ASSERT_EQ(tolvern_identity_dns_name_count(server, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Text(tolvern_identity_dns_name, server, 1), "localhost");
  const char* text = nullptr;
  // The certificate carries one DNS name and positions count from 1, so 2 is the first one
  // outside.
  EXPECT_EQ(tolvern_identity_dns_name(server, 2, &text, nullptr), 9);
  tolvern_identity_free(server);

  tolvern_connection* connection = nullptr;
  ASSERT_EQ(
      tolvern_server_client_by_id(pair.server, acceptedId.data(), acceptedId.size(), &connection),
      0);
  tolvern_identity* peer = nullptr;
  // The server's view of the client: the identity comes from the certificate the client presented
  // in the handshake. It is a separate handle from the connection's, so both are freed.
  ASSERT_EQ(tolvern_connection_get_peer_identity(connection, &peer), 0);
  EXPECT_EQ(Text(tolvern_identity_common_name, peer), "alice");
  ASSERT_EQ(tolvern_identity_uri_count(peer, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Text(tolvern_identity_uri, peer, 1), "spiffe://tolvern.test/alice");
  EXPECT_EQ(tolvern_identity_uri_count(nullptr, &count), 91);
  tolvern_identity_free(peer);
  tolvern_connection_free(connection);
}
#endif
