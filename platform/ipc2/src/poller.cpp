// The idle-connection poller.
#include "poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "connection.h"
#include "report.h"

namespace vyr::proglibs::ipc2 {

namespace {
// One-shot: after a notice the descriptor stays registered but silent until Arm sets these events
// again.
constexpr std::uint32_t kArmedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr std::uint64_t kWakeToken = 0;  // connections' tokens start at 1
constexpr int kTickMs = 1;
constexpr int kQuietTicks = 200;  // stop ticking after this many ticks without a watch
}

Poller& Poller::Instance() {
  // Never destroyed: the poller's thread may still run while the process exits.
  static Poller* const instance = new Poller();
  return *instance;
}

Poller::Poller() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epollFd_ < 0) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::Poller::Poller", "epoll_create1 failed: %s",
                   std::strerror(errno));
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  // Started last, so that Run finds both descriptors in place.
  std::thread([this] { Run(); }).detach();
}

void Poller::Watch(std::weak_ptr<Connection> connection) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    watches_.push_back(std::move(connection));
    // Only the watch that finds ticking off writes to the eventfd; later ones are picked up by the
    // thread's 1 ms timeout.
    wake = !ticking_;
    ticking_ = true;
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

std::uint64_t Poller::Register(int fd, std::weak_ptr<Connection> connection) {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    token = nextToken_++;
    // Entered before epoll_ctl, since a notice may come at once and Run must find its token.
    watched_.emplace(token, std::move(connection));
  }
  epoll_event ev{};
  ev.events = kArmedEvents;
  ev.data.u64 = token;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::Poller::Register", "epoll_ctl failed: %s",
                   std::strerror(errno));
  }
  return token;
}

void Poller::Arm(int fd, std::uint64_t token) {
  epoll_event ev{};
  ev.events = kArmedEvents;
  ev.data.u64 = token;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
}

void Poller::Disarm(int fd, std::uint64_t token) {
  epoll_event ev{};
  ev.events = EPOLLONESHOT;  // a hang-up is still told once, and then nothing until armed
  ev.data.u64 = token;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
}

// Run may already hold an event fetched before this removal. Its lookup then finds no entry, and
// as tokens are not reused, it cannot reach another connection.
void Poller::Unregister(int fd, std::uint64_t token) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mutex_);
  watched_.erase(token);
}

void Poller::Run() {
  epoll_event events[64];
  int quiet = 0;
  bool ticking = false;
  for (;;) {
    // Without ticking the wait has no timeout, so an idle process sleeps until a descriptor or the
    // eventfd reports.
    const int n = ::epoll_wait(epollFd_, events, 64, ticking ? kTickMs : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      VYR_IPC_REPORT("vyr::proglibs::ipc2::Poller::Run", "epoll_wait failed: %s",
                     std::strerror(errno));
      return;
    }
    std::vector<std::weak_ptr<Connection>> due;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole list lets Tick run unlocked and call Watch again; such a new watch waits
      // for the next round.
      due.swap(watches_);
      quiet = due.empty() ? quiet + 1 : 0;
      // The 201st empty round in a row (201 > 200) ends the ticking. Clearing the flag under the
      // lock Watch uses loses no watch: it was either in this swap, or finds the flag false and
      // wakes the thread.
      if (quiet > kQuietTicks) ticking_ = false;
      ticking = ticking_;
    }
    for (const auto& weak : due) {
      if (std::shared_ptr<Connection> connection = weak.lock()) connection->Tick();
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeToken) {
        // Reading resets the eventfd's counter. It is registered level-triggered, so left unread
        // it would make each epoll_wait return at once.
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        continue;
      }
      std::weak_ptr<Connection> weak;
      {
        std::lock_guard lock(mutex_);
        const auto it = watched_.find(events[i].data.u64);
        if (it != watched_.end()) weak = it->second;
      }
      // Outside the lock: the connection may be destroyed here, and leave the poller then.
      if (std::shared_ptr<Connection> connection = weak.lock()) connection->OnReadable();
    }
  }
}

}  // namespace vyr::proglibs::ipc2
