// The idle-connection poller.
#include "poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "connection.h"
#include "report.h"

namespace vyr::proglibs::ipc2 {

namespace {
constexpr std::uint32_t kArmedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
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
  std::thread([this] { Run(); }).detach();
}

std::uint64_t Poller::Register(int fd, std::weak_ptr<Connection> connection) {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    token = nextToken_++;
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

void Poller::Unregister(int fd, std::uint64_t token) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mutex_);
  watched_.erase(token);
}

void Poller::Run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      VYR_IPC_REPORT("vyr::proglibs::ipc2::Poller::Run", "epoll_wait failed: %s",
                     std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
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
