// RecordingSink: a diagnostics sink that keeps every trace and report made while it is
// installed, so that a test can check which reports a call made.
//
//   RecordingSink sink;   // installs itself for its lifetime
//   f();
//   EXPECT_EQ(sink.Reports().size(), 1u);
//
// Threading: reports may come from any thread; the accessors copy under the sink's lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vyr/diagnostics/sink.h"

namespace vyr::testing {

class RecordingSink : public vyr::diagnostics::Sink {
 public:
  RecordingSink() : scope_(*this) {}

  void Write(const vyr::diagnostics::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }

  std::vector<vyr::diagnostics::Record> All() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  std::vector<vyr::diagnostics::Record> Reports() const { return OfKind(vyr::diagnostics::Kind::Report); }
  std::vector<vyr::diagnostics::Record> Traces() const { return OfKind(vyr::diagnostics::Kind::Trace); }

  // The reports whose format is `format`.
  std::vector<vyr::diagnostics::Record> ReportsWithFormat(const std::string& format) const {
    std::vector<vyr::diagnostics::Record> out;
    for (const auto& r : Reports()) {
      if (r.format == format) out.push_back(r);
    }
    return out;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  std::vector<vyr::diagnostics::Record> OfKind(vyr::diagnostics::Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<vyr::diagnostics::Record> out;
    for (const auto& r : records_) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<vyr::diagnostics::Record> records_;  // guarded by mutex_
  vyr::diagnostics::ScopedSink scope_;  // last: installed after the members it writes to exist
};

}  // namespace vyr::testing
