// Writes the seed corpora of the fuzz targets, made by the project's own encoders from the
// entries of the sample log, so that every seed is a form the programs really write:
//
//   fuzz_make_seeds OUT_DIR SAMPLE_LOG    writes OUT_DIR/<target>/<n>, one file per seed
//
// The stubs' requests are the very bytes that the proxies send, caught on a recording
// connection. Layouts as fuzz/common/inputs.h gives them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_connection.h"
#include "frame.h"
#include "inputs.h"
#include "logjson.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/datetime/datetimemarshaller.h"
#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/izorvane.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace {

namespace fs = std::filesystem;
namespace ipc2 = vyr::proglibs::ipc2;
namespace zv = vyr::iface::zorvane;
namespace dt = vyr::iface::datetime;
using Bytes = std::vector<std::uint8_t>;
using vyr::fuzz::RecordKind;
using vyr::testing::FakeConnection;

// Discards diagnostics while the generator runs; main installs it through a ScopedSink, so
// messages from the runtime code do not mix with the usage, error and summary text.
class QuietSink : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record&) override {}
};

// One output directory of seeds, named 0, 1, 2 and so on. The counter is both the next file name
// and the number written. A second run overwrites files of the same number but does not remove
// others, so a shorter run leaves old seeds with higher numbers behind.
class Corpus {
 public:
  Corpus(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_); }
  void Add(const Bytes& bytes) {
    // Binary mode keeps carriage returns and newlines as they are, which the text seeds depend on.
    // A file that cannot be opened leaves the stream failed, so the check after the write catches
    // that case too.
    std::ofstream out(dir_ / std::to_string(next_++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + dir_.string());
  }
  void Add(const std::string& text) { Add(Bytes(text.begin(), text.end())); }
  int Count() const { return next_; }

 private:
  fs::path dir_;
  int next_ = 0;
};

// Runs one encoder against a fresh stream made with the given size and returns the bytes it wrote.
// The callback receives the stream as a shared pointer, the form in which the marshallers are
// called here.
template <class Encode>
Bytes Encoded(int size, Encode encode) {
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(size));
  encode(stream);
  return vyr::testing::BytesOf(*stream);
}

// Puts the RecordKind byte in front of the encoded value. The kinds lie below Count, so the
// target's modulo leaves them unchanged: a DateTime seed starts with 4 and selects that Decode.
Bytes Prefixed(RecordKind kind, Bytes bytes) {
  bytes.insert(bytes.begin(), static_cast<std::uint8_t>(kind));
  return bytes;
}

// Lowest byte first, the order in which the datetime target puts its count together: 258 becomes
// 02 01 and six zero bytes. The cast to unsigned makes the shift plain for negative counts as
// well.
Bytes Le64(std::int64_t value) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  return out;
}

std::string Text(const dt::DateTime& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Writes 11 fixed seeds for the simple kinds, then three for an entry, or four when it carries job
// attributes. Two entries, one of them with a job, give 11 + 3 + 4 = 18.
void Records(Corpus& corpus, const std::vector<zv::LogMessage>& messages,
             const std::shared_ptr<zv::InterfaceBrokers>& brokers) {
  for (std::int32_t v : {0, 1, -1, std::numeric_limits<std::int32_t>::max()}) {
    corpus.Add(Prefixed(RecordKind::Int, Encoded(4, [&](auto s) {
                          ipc2::IntMarshaller::Encode(s, v, nullptr);
                        })));
  }
  for (std::uint8_t v : {0, 255}) {
    corpus.Add(Prefixed(RecordKind::Byte, Encoded(1, [&](auto s) {
                          ipc2::ByteMarshaller::Encode(s, v, nullptr);
                        })));
  }
  for (bool v : {false, true}) {
    corpus.Add(Prefixed(RecordKind::Bool, Encoded(1, [&](auto s) {
                          ipc2::BoolMarshaller::Encode(s, v, nullptr);
                        })));
  }
  for (zv::LogType v : {zv::LOGTYPE_WAR, zv::LOGTYPE_EVENT, static_cast<zv::LogType>(99)}) {
    corpus.Add(Prefixed(RecordKind::LogType, Encoded(4, [&](auto s) {
                          zv::LogTypeMarshaller::Encode(s, v, nullptr);
                        })));
  }
  for (const auto& m : messages) {
    const std::string code = m.getErrorCode();
    corpus.Add(Prefixed(RecordKind::String,
                        Encoded(ipc2::StringMarshaller::SizeOf(code), [&](auto s) {
                          ipc2::StringMarshaller::Encode(s, code, nullptr);
                        })));
    const auto time = m.getTimestamp();
    corpus.Add(Prefixed(RecordKind::DateTime,
                        Encoded(dt::DateTimeMarshaller::SizeOf(time), [&](auto s) {
                          dt::DateTimeMarshaller::Encode(s, time, nullptr, brokers);
                        })));
    corpus.Add(Prefixed(RecordKind::LogMessage,
                        Encoded(zv::LogMessageMarshaller::SizeOf(m), [&](auto s) {
                          zv::LogMessageMarshaller::Encode(s, m, nullptr, brokers);
                        })));
    // The attributes are optional in an entry, so they are asked for only after this test. A log
    // without them yields no JobAttributes seed.
    if (m.hasJobAttributes()) {
      const auto job = m.getJobAttributes();
      corpus.Add(Prefixed(RecordKind::JobAttributes,
                          Encoded(zv::JobAttributesMarshaller::SizeOf(job), [&](auto s) {
                            zv::JobAttributesMarshaller::Encode(s, job, nullptr, brokers);
                          })));
    }
  }
}

// The requests that the proxies send for each operation, as the stubs target takes them.
void Stubs(Corpus& corpus, const std::vector<zv::LogMessage>& messages,
           const std::shared_ptr<zv::InterfaceBrokers>& brokers) {
  using vyr::fuzz::StubEnd;
  // The connector's version query: object id 0, module id 0, method 0.
  const Bytes versionQuery = Encoded(9, [](auto s) {
    // The widths add up to the size given above: 4 for the object id, 1 for the module id, 4 for
    // the method id, with no arguments after them.
    ipc2::IntMarshaller::Encode(s, 0, nullptr);
    ipc2::ByteMarshaller::Encode(s, 0, nullptr);
    ipc2::IntMarshaller::Encode(s, 0, nullptr);
  });

  // At the client: calls on the service's proxy (object id 0), then its release.
  std::vector<Bytes> toServer;
  {
    auto clientEnd = FakeConnection::Make(false, 3);
    {
      // The proxy lives in this inner block so that it is destroyed, and its release recorded,
      // before Sent() is read below. Reading earlier would lose the release request.
      auto proxy = std::dynamic_pointer_cast<zv::IZorvane>(
          brokers->zorvaneBroker->makeZorvaneProxy(0, clientEnd, brokers));
      struct Client : zv::IMonitorClient {
        void deliverLogMessage(const zv::LogMessage&) override {}
      };
      proxy->registerMonitorClient(std::make_shared<Client>(), "fuzz-monitor");
      zv::LogMessage error;
      // The error arises while the reply is read, when the request is already recorded. Catching
      // it here keeps that request and lets the signalServer call follow.
      try {
        proxy->getNextControllerError(error);  // the recorder's empty reply ends early
      } catch (const ipc2::DecodeError&) {
      }
      proxy->signalServer();
    }
    for (const auto& sent : clientEnd->Sent()) toServer.push_back(sent);
    clientEnd->Disconnect();  // drops the callback's stub, which holds the connection
  }

  // At the server: entries delivered to a client's callback proxy (object id 1), its release.
  std::vector<Bytes> toClient;
  {
    auto serverEnd = FakeConnection::Make(true, 3);
    {
      auto proxy = std::dynamic_pointer_cast<zv::IMonitorClient>(
          brokers->zorvaneBroker->makeMonitorClientProxy(1, serverEnd, brokers));
      // One delivery is recorded per log entry, and the release follows when the block ends, so
      // the release is the last element of toClient.
      for (const auto& m : messages) proxy->deliverLogMessage(m);
    }
    for (const auto& sent : serverEnd->Sent()) toClient.push_back(sent);
    serverEnd->Disconnect();
  }

  // Collects the session seed, while the loops below also store the requests one by one. The
  // version query goes into the session alone: end byte 0, length bytes 09 00 and 9 bytes of
  // request, 12 in total.
  Bytes all;
  vyr::fuzz::AppendStubRequest(all, StubEnd::Server, versionQuery);
  for (const auto& r : toServer) {
    Bytes one;
    vyr::fuzz::AppendStubRequest(one, StubEnd::Server, r);
    corpus.Add(one);
    vyr::fuzz::AppendStubRequest(all, StubEnd::Server, r);
  }
  for (const auto& r : toClient) {
    Bytes one;
    vyr::fuzz::AppendStubRequest(one, StubEnd::Client, r);
    corpus.Add(one);
  }
  // A session: version query, the calls, a delivery, then the releases.
  vyr::fuzz::AppendStubRequest(all, StubEnd::Client, toClient.front());
  // Taking the front and the back needs a non-empty list, which main ensures by refusing a log
  // without entries. With three entries, toClient holds three deliveries and a release, and the
  // session takes the first and the fourth.
  vyr::fuzz::AppendStubRequest(all, StubEnd::Client, toClient.back());
  corpus.Add(all);
}

// Header seeds carry no payload, because the target decodes just the header and never reads the
// bytes it announces.
void Frames(Corpus& corpus) {
  const ipc2::FrameKind kinds[] = {ipc2::FrameKind::Hello, ipc2::FrameKind::Request,
                                   ipc2::FrameKind::Reply, ipc2::FrameKind::Error};
  std::uint32_t n = 0;
  for (auto kind : kinds) {
    ipc2::FrameHeader header;
    header.kind = kind;
    // The length uses n before the increment and the ids use it after. The lengths are thus 9, 22,
    // 35 and 48, all under kFramesMaxPayload, with call ids 1 to 4; the Request has call id 2 and
    // outer call id 102.
    header.length = 9 + 13 * n;
    header.callId = ++n;
    header.outerCallId = kind == ipc2::FrameKind::Request ? n + 100 : 0;
    std::uint8_t bytes[ipc2::kFrameHeaderSize];
    ipc2::EncodeFrameHeader(header, bytes);
    // Braces make a vector of one byte with value 0, where parentheses would make an empty one.
    // The even byte selects the header decoder.
    Bytes seed{0};
    seed.insert(seed.end(), bytes, bytes + sizeof bytes);
    corpus.Add(seed);
  }
  const auto hello = ipc2::EncodeHello("0123456789ABCDEF0123456789ABCDEF", {"zorvane", "datetime"});
  // The odd byte selects the Hello decoder.
  Bytes seed{1};
  seed.insert(seed.end(), hello->Bytes().begin(), hello->Bytes().end());
  corpus.Add(seed);
}

// The seeds hold the same instant twice, as a count and as text. The two ends of the 64-bit range
// print in the expanded 30-character form, while years 0 and 9999 are the limits of the
// 27-character form, giving seeds of 38 and 35 bytes.
void DateTimes(Corpus& corpus, const std::vector<zv::LogMessage>& messages) {
  std::vector<dt::DateTime> times = {
      dt::DateTime(), dt::DateTime::FromMicroseconds(std::numeric_limits<std::int64_t>::min()),
      dt::DateTime::FromMicroseconds(std::numeric_limits<std::int64_t>::max()),
      dt::DateTime::FromParts(9999, 12, 31, 23, 59, 59, 999999), dt::DateTime::FromParts(0, 1, 1)};
  for (const auto& m : messages) times.push_back(m.getTimestamp());
  for (const auto& t : times) {
    Bytes seed = Le64(t.Microseconds());
    const std::string text = Text(t);
    seed.insert(seed.end(), text.begin(), text.end());
    corpus.Add(seed);
  }
}

// Gives two seeds per entry: the line as it stands in the log, and the same entry written again by
// ToJsonLine, which may differ in its spelling.
void JsonLines(Corpus& corpus, const std::vector<std::string>& lines,
               const std::vector<zv::LogMessage>& messages) {
  for (const auto& line : lines) corpus.Add(line);
  for (const auto& m : messages) corpus.Add(vyr::tools::ToJsonLine(m));
}

void LineReader(Corpus& corpus, const std::string& log) {
  const std::uint8_t bounds[] = {1, 16, 200, 255};
  std::uint8_t readSeed = 0;
  for (std::uint8_t bound : bounds) {
    Bytes seed{bound, readSeed};
    // The four seeds get the read-size bytes 0, 77, 154 and 231, so they differ in how the text is
    // cut into reads as well as in the line bound.
    readSeed = static_cast<std::uint8_t>(readSeed + 77);
    // Takes at most 2048 bytes of the log, which may end in the middle of a line; a shorter log is
    // used whole.
    seed.insert(seed.end(), log.begin(), log.begin() + static_cast<long>(std::min<std::size_t>(log.size(), 2048)));
    corpus.Add(seed);
  }
  // A small text of line-ending cases: a line ended by a carriage return and newline, an empty
  // line, then nine letters and a carriage return with no newline before the input ends.
  corpus.Add(Bytes{8, 3, 'a', '\r', '\n', '\n', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', '\r'});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fuzz_make_seeds OUT_DIR SAMPLE_LOG\n";
    return 1;
  }
  // Declared before the ScopedSink that refers to it, so it is destroyed after it.
  QuietSink sink;
  vyr::diagnostics::ScopedSink quiet(sink);
  const fs::path out = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "fuzz_make_seeds: cannot read " << argv[2] << "\n";
    return 1;
  }
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string log = whole.str();
  std::vector<std::string> lines;
  std::vector<zv::LogMessage> messages;
  std::istringstream split(log);
  // Empty lines are skipped in both lists, so lines and messages stay the same length and in the
  // same order. A last line without a newline still counts.
  for (std::string line; std::getline(split, line);) {
    if (line.empty()) continue;
    lines.push_back(line);
    messages.push_back(vyr::tools::ParseJsonLine(line));
  }
  if (messages.empty()) {
    std::cerr << "fuzz_make_seeds: no entries in " << argv[2] << "\n";
    return 1;
  }

  const auto brokers = zv::MakeInterfaceBrokers();
  // The directories are created here, after the log has been read and parsed, so a missing or
  // empty log leaves no output behind.
  Corpus records(out / "records"), stubs(out / "stubs"), frames(out / "frames"),
      datetime(out / "datetime"), jsonline(out / "jsonline"), linereader(out / "linereader");
  Records(records, messages, brokers);
  Stubs(stubs, messages, brokers);
  Frames(frames);
  DateTimes(datetime, messages);
  JsonLines(jsonline, lines, messages);
  // Gets the raw text and not the split lines, since the line breaks are what this target works
  // on.
  LineReader(linereader, log);
  std::cout << "fuzz_make_seeds: " << records.Count() << " records, " << stubs.Count()
            << " stubs, " << frames.Count() << " frames, " << datetime.Count() << " datetime, "
            << jsonline.Count() << " jsonline, " << linereader.Count() << " linereader seeds in "
            << out.string() << "\n";
  return 0;
}
