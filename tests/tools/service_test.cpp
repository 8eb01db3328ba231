// zorvane-logd's IZorvane implementation and zorvane-monitor's client, in one process: what
// the service answers and delivers, and how the monitor prints.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "entryprinter.h"
#include "logjson.h"
#include "logservice.h"

namespace {

namespace zv = vyr::iface::zorvane;
using namespace std::chrono_literals;

zv::LogMessage Entry(const std::string& code, zv::LogType type) {
  zv::LogMessage m;
  m.setType(type);
  m.setErrorCode(code);
  return m;
}

class RecordingClient final : public zv::IMonitorClient {
 public:
  void deliverLogMessage(const zv::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    received_.push_back(message);
    changed_.notify_all();
  }
  std::vector<zv::LogMessage> WaitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<zv::LogMessage> received_;
};

struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  vyr::tools::LogService::Logger Function() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
};

TEST(LogService, DeliversEveryEntryAndQueuesTheErrors) {
  Log log;
  auto service = std::make_shared<vyr::tools::LogService>(100, 100, log.Function());
  auto a = std::make_shared<RecordingClient>();
  auto b = std::make_shared<RecordingClient>();
  service->registerMonitorClient(a, "a");
  service->registerMonitorClient(b, "b");
  service->registerMonitorClient(nullptr, "nobody");
  const zv::LogType types[] = {zv::LOGTYPE_WAR, zv::LOGTYPE_ORE,   zv::LOGTYPE_MRE,
                               zv::LOGTYPE_PE,  zv::LOGTYPE_MORPE, zv::LOGTYPE_EVENT};
  for (int i = 0; i < 6; ++i) service->Accept(Entry("E" + std::to_string(i), types[i]));

  for (const auto& client : {a, b}) {
    const auto got = client->WaitFor(6);
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], Entry("E" + std::to_string(i), types[i]));
  }
  zv::LogMessage error;
  std::vector<std::string> errors;
  while (service->getNextControllerError(error)) errors.push_back(error.getErrorCode());
  EXPECT_EQ(errors, (std::vector<std::string>{"E1", "E2", "E3", "E4"}));
  EXPECT_EQ(error.getErrorCode(), "E4");  // the false answer left it alone

  service->signalServer();
  const auto heartbeat = a->WaitFor(7).back();
  EXPECT_EQ(heartbeat.getType(), zv::LOGTYPE_EVENT);
  EXPECT_EQ(heartbeat.getErrorCode(), "LOGD-HEARTBEAT");
  EXPECT_EQ(heartbeat.getOrDefaultErrorMessage(""),
            "clients: 2, entries accepted: 6, delivered: 12, dropped: 0, errors queued: 0, "
            "errors dropped: 0");
  EXPECT_EQ(b->WaitFor(7).back(), heartbeat);

  ASSERT_TRUE(service->Clients().Shutdown(10s));
  std::lock_guard lock(log.mutex);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "refused a registration without a client object (name 'nobody')"),
            log.lines.end());
}

// Reads what a printer wrote to its file.
std::string Contents(FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

TEST(EntryPrinter, PrintsOneLinePerEntryInEitherForm) {
  zv::LogMessage entry = Entry("E\x1b[2J\nX", zv::LOGTYPE_PE);
  entry.setErrorMri("mri://engine");
  FILE* text = std::tmpfile();
  FILE* json = std::tmpfile();
  ASSERT_TRUE(text && json);
  vyr::tools::EntryPrinter(text, vyr::tools::EntryPrinter::Format::Text, std::nullopt, nullptr)
      .deliverLogMessage(entry);
  vyr::tools::EntryPrinter(json, vyr::tools::EntryPrinter::Format::Json, std::nullopt, nullptr)
      .deliverLogMessage(entry);
  EXPECT_EQ(Contents(text),
            "LogMessage; timestamp=1970-01-01T00:00:00.000000Z; type=LOGTYPE_PE; "
            "error_code=E\\x1b[2J\\nX; error_mri=mri://engine; error_message='none'; "
            "job_attributes='none'\n");
  const auto line = Contents(json);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(vyr::tools::ParseJsonLine(line.substr(0, line.size() - 1)), entry);
  std::fclose(text);
  std::fclose(json);
}

TEST(EntryPrinter, StopsAtItsCountAndAfterStop) {
  FILE* out = std::tmpfile();
  ASSERT_TRUE(out);
  int done = 0;
  vyr::tools::EntryPrinter printer(out, vyr::tools::EntryPrinter::Format::Json, 2, [&] { ++done; });
  for (int i = 0; i < 4; ++i) printer.deliverLogMessage(Entry(std::to_string(i), zv::LOGTYPE_WAR));
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(printer.Done());
  EXPECT_EQ(printer.Printed(), 2u);
  const auto text = Contents(out);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  FILE* other = std::tmpfile();
  vyr::tools::EntryPrinter unbounded(other, vyr::tools::EntryPrinter::Format::Text, std::nullopt,
                                     nullptr);
  unbounded.deliverLogMessage(Entry("1", zv::LOGTYPE_WAR));
  unbounded.Stop();
  unbounded.deliverLogMessage(Entry("2", zv::LOGTYPE_WAR));
  EXPECT_EQ(unbounded.Printed(), 1u);
  EXPECT_FALSE(unbounded.Done());
  std::fclose(out);
  std::fclose(other);
}

}  // namespace
