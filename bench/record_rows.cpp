// Records without sockets: frames split and parsed from a received byte stream, frames built,
// data set streams written and read, and one very large frame joined from its packets.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"
#include "measure.h"
#include "memory/large_text.h"
#include "messages/frame_buffer.h"
#include "messages/frame_text.h"
#include "messages/packet_size.h"
#include "server/inbound_queue.h"
#include "support/frame_split.h"
#include "table.h"
#include "tolvern/tolvern.h"

namespace tolvern::bench {
namespace {

constexpr std::size_t kFrameBytes = 64;  // whole frames: "<!", ID, flag, 54 bytes of text, "!>"
// 16,384 frames of 64 bytes make 1,048,576 bytes, which the arrival size below cuts into 16 full
// pieces and a last one of 240 bytes.
constexpr std::size_t kFrames = 16384;   // 1 MiB of frames
// Arrivals are cut at an odd size so that frames straddle them as they do on a socket.
constexpr std::size_t kArrivalBytes = 65521;
// 104,857,600 bytes, or 105 packets of the size below, the last holding 857,600 bytes.
constexpr std::size_t kBigFrameBytes = std::size_t{100} << 20;
constexpr std::size_t kPacketBytes = 1000000;  // the senders' default maximum packet size
// The row labels spell this count, like the frame sizes, as fixed text, so a change here needs the
// labels changed as well.
constexpr int kDataSetRows = 10000;

// A client ID as the server sees it: the client's system-chosen port reads negative.
const std::string kFromClient = "127.0.0.1:-23456";

// Builds a frame whose ID runs from 1001 to 2000 and whose first letter runs from a to z, both
// starting over: frame 1000 has ID 1001 again, but the letter m. The text is 10 bytes shorter than
// the frame to leave room for the markers, ID and flag.
std::string SmallFrame(int i) {
  CMessage message;
  message.MessageID(1001 + i % 1000);
  std::string text(kFrameBytes - 10, 'a');
  text[0] = static_cast<char>('a' + i % 26);
  message.Message(std::move(text));
  return message.CreateStream();
}

std::string ManySmallFrames() {
  std::string stream;
  stream.reserve(kFrames * kFrameBytes);
  for (std::size_t i = 0; i < kFrames; ++i) stream += SmallFrame(static_cast<int>(i));
  return stream;
}

// Returns views into `stream`, not copies, so the stream must outlive them. The last piece may be
// shorter, an empty stream gives no pieces, and `size` must be above 0 or the loop would not
// advance.
std::vector<std::string_view> Cut(std::string_view stream, std::size_t size) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < stream.size(); at += size)
    pieces.push_back(stream.substr(at, size));
  return pieces;
}

// `nsPerBuffer` is the time for the whole buffer, not for one frame. At 1,000,000 ns, 16,384
// frames of 1,048,576 bytes come to 16,384,000 frames/s and about 1,049 MB/s, a megabyte being
// 1,000,000 bytes.
void AddRates(Table& table, const char* framesKey, const char* bytesKey, const std::string& what,
              double nsPerBuffer, std::size_t frames, std::size_t bytes) {
  const double seconds = nsPerBuffer * 1e-9;
  table.Add({"Records", framesKey, what + ", frames", PerSecond(frames, seconds), "frames/s"});
  table.Add({"Records", bytesKey, what + ", bytes", MegabytesPerSecond(bytes, seconds), "MB/s",
             Better::kHigher, keys::kMemcpy});
}

void FrameBufferSmallFrames(Table& table) {
  const std::string stream = ManySmallFrames();
  // The first piece ends 49 bytes into the 1,024th frame, and the other inner cuts also fall
  // inside a frame, so the buffer has to join 16 frames across arrivals.
  const std::vector<std::string_view> arrivals = Cut(stream, kArrivalBytes);

  const double parseNs = GoogleBenchmarkNs("FrameBuffer/64", [&](benchmark::State& state) {
    std::vector<std::shared_ptr<CMessage>> out;
    for (auto _ : state) {
      // A new buffer for each pass, so that no partial frame is carried from one pass into the
      // next.
      FrameBuffer buffer;
      std::size_t count = 0;
      for (std::string_view arrival : arrivals) {
        buffer.Feed(arrival, kFromClient, out);
        count += out.size();
        out.clear();
      }
      // Checks that the frames cut between two arrivals were joined too; a wrong count marks the
      // benchmark as failed instead of reporting a rate for lost work.
      if (count != kFrames) state.SkipWithError("frames lost");
    }
  });
  AddRates(table, keys::kFrameBufferFrames, keys::kFrameBufferMB, "FrameBuffer split+parse, 64 B",
           parseNs, kFrames, stream.size());

  // The receive path of the server side: parsed, queued, then taken as RaiseMessages does.
  const double queuedNs = GoogleBenchmarkNs("FrameBuffer+queue/64", [&](benchmark::State& state) {
    std::vector<std::shared_ptr<CMessage>> out;
    const auto source = std::make_shared<mglobal::InboundSource>(&out, nullptr);
    for (auto _ : state) {
      FrameBuffer buffer;
      for (std::string_view arrival : arrivals) {
        buffer.Feed(arrival, kFromClient, out);
        for (auto& message : out) mglobal::QueueMessage(source, std::move(message));
        out.clear();
      }
      // All that was queued is taken again within the same pass. Messages left behind would be
      // counted in the next pass and make the queue grow while it is timed.
      std::size_t taken = 0;
      mglobal::RaiseBatch batch;
      for (mglobal::TakenMessage message; batch.Next(message);) ++taken;
      if (taken != kFrames) state.SkipWithError("frames lost");
    }
  });
  table.Add({"Records", keys::kFrameBufferQueued, "FrameBuffer split+parse+queue+take, 64 B",
             PerSecond(kFrames, queuedNs * 1e-9), "msg/s", Better::kHigher, "", 2e6});

  // The per-arrival split the receivers replaced, each piece parsed on its own (no joining
  // across arrivals).
  const double splitNs =
      GoogleBenchmarkNs("GetMessagesFromStream/64", [&](benchmark::State& state) {
        for (auto _ : state) {
          std::size_t count = 0;
          for (std::string_view arrival : arrivals) {
            for (const std::string& piece : testsupport::GetMessagesFromStream(arrival)) {
              auto message = std::make_shared<CMessage>();
              if (message->ParseStream(piece)) ++count;
            }
          }
          // The 16 frames that straddle two arrivals are not joined here, so the count is not held
          // against kFrames; it is only passed on so that the compiler cannot drop the work.
          benchmark::DoNotOptimize(count);
        }
      });
  AddRates(table, keys::kSplitParseFrames, keys::kSplitParseMB,
           "GetMessagesFromStream+ParseStream, 64 B", splitNs, kFrames, stream.size());
}

void CreateStreamSmall(Table& table) {
  CMessage message;
  message.MessageID(1001);
  // Here 64 is the size of the text alone, so the frame is larger than the 64-byte frames of the
  // other rows. The message is built once, outside the timing.
  message.Message(std::string(64, 'a'));
  const double ns = GoogleBenchmarkNs("CreateStream/64", [&](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(message.CreateStream());
  });
  table.Add({"Records", keys::kCreateStream64, "CMessage.CreateStream, 64 B text",
             PerSecond(1, ns * 1e-9), "frames/s"});
}

std::shared_ptr<CDataSet> TenThousandRows() {
  auto set = std::make_shared<CDataSet>();
  for (int i = 0; i < kDataSetRows; ++i) {
    auto row = std::make_shared<CDataRow>();
    row->AddColumn("Id", std::to_string(i));
    row->AddColumn("Name", "Customer " + std::to_string(i));
    row->AddColumn("City", i % 2 ? "Oslo" : "Bergen");
    // Evaluated from left to right: row 1500 gives 10,500 % 10,000 = 500, hence "500.50". The rows
    // are the same on every run, so the stream's size is too.
    row->AddColumn("Amount", std::to_string(i * 7 % 10000) + ".50");
    set->AddRow(row);
  }
  return set;
}

void DataSetStreams(Table& table) {
  const std::shared_ptr<CDataSet> set = TenThousandRows();
  // Made once before the timing; it is the input of the parse benchmark, and its size turns both
  // times into MB/s.
  const std::string stream = set->CreateDataSetStream();
  const double createNs =
      GoogleBenchmarkNs("CreateDataSetStream/10000", [&](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(set->CreateDataSetStream());
      });
  const double parseNs =
      GoogleBenchmarkNs("ParseDataSetStream/10000", [&](benchmark::State& state) {
        for (auto _ : state) {
          // Starts from an empty set in each pass, so the row count checks this parse alone.
          // Freeing the 10,000 rows at the end of the pass is part of the time measured.
          CDataSet parsed;
          if (!parsed.ParseDataSetStream(stream) || parsed.CountRows() != kDataSetRows)
            state.SkipWithError("rows lost");
        }
      });
  const double bytes = static_cast<double>(stream.size());
  table.Add({"Records", keys::kDataSetCreate, "CreateDataSetStream, 10,000 rows x 4 columns",
             MegabytesPerSecond(bytes, createNs * 1e-9), "MB/s"});
  table.Add({"Records", keys::kDataSetParse, "ParseDataSetStream, 10,000 rows x 4 columns",
             MegabytesPerSecond(bytes, parseNs * 1e-9), "MB/s"});
}

void BigFrameJoin(Table& table) {
  CMessage message;
  message.MessageID(1001);
  message.Message(std::string(kBigFrameBytes - 10, 'b'));
  const std::string frame = message.CreateStream();
  // Only the finished frame is needed from here on, so the message gives up its own text of nearly
  // 100 MiB.
  message.Message(std::string());
  // Ends each pass of the big-frame benchmarks: exactly one message with the full text length must
  // have come out. Clearing `out` lets the next pass start from zero, and this happens within the
  // timed part.
  auto expectOne = [](benchmark::State& state, std::vector<std::shared_ptr<CMessage>>& out) {
    if (out.size() != 1 || out[0]->Message().size() != kBigFrameBytes - 10)
      state.SkipWithError("frame lost");
    out.clear();
  };
  // As the endpoints receive: each packet is a buffer the transport gives up, and the text has
  // room made for it as the endpoints make it.
  const double ownedNs =
      GoogleBenchmarkNs("FrameBuffer/100MiB/1MB/owned", [&](benchmark::State& state) {
        std::vector<std::shared_ptr<CMessage>> out;
        std::vector<std::string> packets;
        for (auto _ : state) {
          // FeedOwned takes the packets by move, so each pass needs new copies; the clock stands
          // still while they are made, leaving only the joining in the figure.
          state.PauseTiming();
          packets.clear();
          for (std::string_view packet : Cut(frame, kPacketBytes)) packets.emplace_back(packet);
          state.ResumeTiming();
          FrameBuffer buffer;
          // Both functions are set before the first packet goes in, and again in each pass because
          // the buffer is new.
          buffer.SetReserveText(&memory::ReserveLargeText);
          buffer.SetReserveGrowingText(&memory::ReserveGrowingText);
          for (std::string& packet : packets) buffer.FeedOwned(std::move(packet), kFromClient, out);
          expectOne(state, out);
        }
      });
  // Packets as views, copied in, the text reserved plainly.
  auto copiedNs = [&](const std::string& name, std::size_t packetBytes) {
    // The views are cut once, outside the timing, and can be used again in each pass because Feed
    // does not take them over as FeedOwned does.
    const std::vector<std::string_view> packets = Cut(frame, packetBytes);
    return GoogleBenchmarkNs(name, [&](benchmark::State& state) {
      std::vector<std::shared_ptr<CMessage>> out;
      for (auto _ : state) {
        FrameBuffer buffer;
        for (std::string_view packet : packets) buffer.Feed(packet, kFromClient, out);
        expectOne(state, out);
      }
    });
  };
  const double bytes = static_cast<double>(frame.size());
  table.Add({"Records", keys::kBigFrameJoin, "100 MiB frame joined from 1 MB packets",
             MegabytesPerSecond(bytes, ownedNs * 1e-9), "MB/s", Better::kHigher, keys::kMemcpy,
             0.3});
  // The benchmark runs while this row is being built, through the call to copiedNs in its value.
  // The row's key is the reference of the next one, which cuts the same frame into 6,711 packets
  // instead of 105.
  table.Add({"Records", keys::kBigFrameJoinCopied,
             "100 MiB frame joined from 1 MB packets copied in",
             MegabytesPerSecond(bytes, copiedNs("FrameBuffer/100MiB/1MB", kPacketBytes) * 1e-9),
             "MB/s", Better::kHigher, keys::kMemcpy});
  // Linear receiving: 64 times as many arrivals cost no more per byte.
  table.Add(
      {"Records", keys::kBigFrameJoinSmall, "100 MiB frame joined from 15,625 B packets",
       MegabytesPerSecond(bytes, copiedNs("FrameBuffer/100MiB/16KB", kPacketBytes / 64) * 1e-9),
       "MB/s", Better::kHigher, keys::kBigFrameJoinCopied});
}

}  // namespace

TOLVERN_BENCH_ROW(200, "records.framebuffer", FrameBufferSmallFrames);
TOLVERN_BENCH_ROW(210, "records.createstream", CreateStreamSmall);
TOLVERN_BENCH_ROW(220, "records.dataset", DataSetStreams);
TOLVERN_BENCH_ROW(230, "records.bigframe", BigFrameJoin);

}  // namespace tolvern::bench
