// The Watcher on epoll: streams armed one-shot, a timerfd for the alarm and an eventfd for
// wakes, both one-shot as well so that each notice wakes one thread only. Room to write is
// watched in an epoll of its own, nested in the first one, so that arming a stream for writing
// never changes what it is armed for to read (each epoll keeps its own events per stream).
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/watcher.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Keys of the watcher's own descriptors; a stream's key is never one of them (keys of streams
// are handed out from 1 up).
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr std::uint64_t kAlarmKey = ~std::uint64_t{0} - 1;
constexpr std::uint64_t kWritableKey = ~std::uint64_t{0} - 2;
constexpr std::uint32_t kArmed = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// Not armed. epoll reports a hang-up or an error whatever a descriptor asks for, and level-
// triggered: a stream watched for nothing whose peer is gone would be reported to every thread
// again and again until it is removed (with many connections lost at once, the pool's threads
// spun on them and their teardown crawled). One-shot, it is reported once at most, and then
// silent until the next Arm.
constexpr std::uint32_t kUnarmed = EPOLLONESHOT;

int Fd(Stream& stream) { return static_cast<int>(stream.NativeHandle()); }

class EpollWatcher final : public Watcher {
 public:
  EpollWatcher(int epollFd, int writeFd, int wakeFd, int alarmFd)
      : epollFd_(epollFd), writeFd_(writeFd), wakeFd_(wakeFd), alarmFd_(alarmFd) {}
  ~EpollWatcher() override {
    ::close(epollFd_);
    ::close(writeFd_);
    ::close(wakeFd_);
    ::close(alarmFd_);
  }

  bool Add(Stream& stream, std::uint64_t key, std::string& error) override {
    return Control(EPOLL_CTL_ADD, Fd(stream), kUnarmed, key, error);
  }

  bool Arm(Stream& stream, std::uint64_t key, std::string& error) override {
    return Control(EPOLL_CTL_MOD, Fd(stream), kArmed, key, error);
  }

  bool ArmWritable(Stream& stream, std::uint64_t key, std::string& error) override {
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.u64 = key;
    // Added at its first need: most streams always have room.
    if (::epoll_ctl(writeFd_, EPOLL_CTL_MOD, Fd(stream), &ev) == 0) return true;
    if (errno == ENOENT && ::epoll_ctl(writeFd_, EPOLL_CTL_ADD, Fd(stream), &ev) == 0) return true;
    error = std::string("epoll_ctl failed: ") + std::strerror(errno);
    return false;
  }

  void Disarm(Stream& stream, std::uint64_t key) override {
    std::string ignored;  // a stream that cannot be disarmed gives one notice more, checked
    Control(EPOLL_CTL_MOD, Fd(stream), kUnarmed, key, ignored);
  }

  void Remove(Stream& stream) override {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, Fd(stream), nullptr);
    ::epoll_ctl(writeFd_, EPOLL_CTL_DEL, Fd(stream), nullptr);  // ENOENT when never armed
  }

  Event Wait() override {
    Event event;
    Take(-1, event);
    return event;
  }

  bool Poll(Event& event) override { return Take(0, event); }

  void SetAlarm(TimePoint when) override {
    itimerspec due{};
    if (when != Forever) {
      // timerfd's CLOCK_MONOTONIC is the clock of std::chrono::steady_clock on Linux.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          when.time_since_epoch()).count();
      const long long at = ns > 0 ? ns : 1;  // 0 would disarm it
      due.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
      due.it_value.tv_nsec = static_cast<long>(at % 1000000000);
    }
    ::timerfd_settime(alarmFd_, TFD_TIMER_ABSTIME, &due, nullptr);
  }

  void Wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  // Waits up to `timeoutMs` (-1: for ever) for a notice; false when none came in that time.
  bool Take(int timeoutMs, Event& event) {
    for (;;) {
      epoll_event ev{};
      const int n = ::epoll_wait(epollFd_, &ev, 1, timeoutMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        event = {Event::Kind::Failed, 0};
        return timeoutMs < 0;
      }
      if (n == 0) {
        if (timeoutMs < 0) continue;
        return false;
      }
      // Copied: epoll_event is packed, its members may not be bound to a reference.
      const std::uint64_t key = ev.data.u64;
      std::string ignored;
      if (key == kWakeKey) {
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        Control(EPOLL_CTL_MOD, wakeFd_, EPOLLIN | EPOLLONESHOT, kWakeKey, ignored);
        event = {Event::Kind::Woken, 0};
        return true;
      }
      if (key == kAlarmKey) {
        std::uint64_t count = 0;
        (void)!::read(alarmFd_, &count, sizeof count);
        Control(EPOLL_CTL_MOD, alarmFd_, EPOLLIN | EPOLLONESHOT, kAlarmKey, ignored);
        event = {Event::Kind::Alarm, 0};
        return true;
      }
      if (key == kWritableKey) {
        epoll_event out{};
        const int ready = ::epoll_wait(writeFd_, &out, 1, 0);
        Control(EPOLL_CTL_MOD, writeFd_, EPOLLIN | EPOLLONESHOT, kWritableKey, ignored);
        if (ready == 1) {
          event = {Event::Kind::Writable, out.data.u64};
          return true;
        }
        continue;
      }
      event = {Event::Kind::Readable, key};
      return true;
    }
  }

  bool Control(int op, int fd, std::uint32_t events, std::uint64_t key, std::string& error) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (::epoll_ctl(epollFd_, op, fd, &ev) == 0) return true;
    error = std::string("epoll_ctl failed: ") + std::strerror(errno);
    return false;
  }

 private:
  const int epollFd_;
  const int writeFd_;  // the nested epoll of streams armed for writing
  const int wakeFd_;
  const int alarmFd_;
};

}  // namespace

std::unique_ptr<Watcher> Watcher::Make(std::string& error) {
  // Four descriptors: the epoll set, the epoll of writable streams nested in it, the eventfd
  // that wakes a waiting thread, the timerfd of the alarm. The reason names the one the system
  // refused.
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    error = std::string("no epoll descriptor: epoll_create1: ") + std::strerror(errno);
    return nullptr;
  }
  const int writeFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (writeFd < 0) {
    error = std::string("no epoll descriptor (of writable streams): epoll_create1: ") +
            std::strerror(errno);
    ::close(epollFd);
    return nullptr;
  }
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    error = std::string("no eventfd descriptor: eventfd: ") + std::strerror(errno);
    ::close(epollFd);
    ::close(writeFd);
    return nullptr;
  }
  const int alarmFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (alarmFd < 0) {
    error = std::string("no timerfd descriptor: timerfd_create: ") + std::strerror(errno);
    ::close(epollFd);
    ::close(writeFd);
    ::close(wakeFd);
    return nullptr;
  }
  auto watcher = std::make_unique<EpollWatcher>(epollFd, writeFd, wakeFd, alarmFd);
  if (!watcher->Control(EPOLL_CTL_ADD, writeFd, EPOLLIN | EPOLLONESHOT, kWritableKey, error) ||
      !watcher->Control(EPOLL_CTL_ADD, wakeFd, EPOLLIN | EPOLLONESHOT, kWakeKey, error) ||
      !watcher->Control(EPOLL_CTL_ADD, alarmFd, EPOLLIN | EPOLLONESHOT, kAlarmKey, error)) {
    return nullptr;
  }
  return watcher;
}

}  // namespace vyr::proglibs::ipc2
