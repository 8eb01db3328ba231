// MetricsServer: a poll loop over the listening socket and at most kMaxConnections scrapes.
#include "metricsserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "args.h"

namespace vyr::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno as it is at the call, so it must run before a close or any other call that may
// change it.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One scrape in progress: the request head read so far, then the answer being written.
struct Scrape {
  // -1 marks a finished scrape, which Run erases at the end of its pass.
  int fd = -1;
  // Set once, at accept, and not extended by progress, so a peer that sends a byte now and then is
  // still cut off.
  Clock::time_point deadline;
  std::string request;
  std::string answer;
  // Bytes of `answer` already written; the next send continues from here.
  std::size_t sent = 0;
  bool answering = false;
};

std::string Answer(const std::string& status, const std::string& type, const std::string& body,
                   bool withBody) {
  // Content-Length is the size of the full body even when the body is left out, so HEAD reports
  // the same length as GET.
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  return withBody ? head + body : head;
}

// The answer to the request head `request` (up to its blank line).
std::string AnswerTo(const std::string& request, const MetricsServer::Render& render) {
  const auto lineEnd = request.find("\r\n");
  const std::string line = request.substr(0, lineEnd);
  const auto space = line.find(' ');
  // When there is no first space, space + 1 wraps to 0 and this search finds nothing either, so
  // the check below covers both cases before any substr uses the positions.
  const auto space2 = line.find(' ', space + 1);
  if (space == std::string::npos || space2 == std::string::npos) {
    return Answer("400 Bad Request", "text/plain", "bad request\n", true);
  }
  const std::string method = line.substr(0, space);
  std::string target = line.substr(space + 1, space2 - space - 1);
  // Drops a query: "/metrics?x=1" becomes "/metrics". Without a '?' find gives npos and the target
  // stays whole.
  target = target.substr(0, target.find('?'));
  if (method != "GET" && method != "HEAD") {
    return Answer("405 Method Not Allowed", "text/plain", "only GET and HEAD\n", true);
  }
  if (target != "/metrics" && target != "/") {
    return Answer("404 Not Found", "text/plain", "the metrics are at /metrics\n", method == "GET");
  }
  // The headers keep the line end of the request line in front, so the first header also matches
  // "\r\naccept:". Lowercasing makes the header's name and the media type match in whatever case
  // they were sent.
  const std::string headers = Lower(request.substr(lineEnd == std::string::npos ? 0 : lineEnd));
  const auto accept = headers.find("\r\naccept:");
  const bool open =
      accept != std::string::npos &&
      headers.substr(accept, headers.find("\r\n", accept + 2) - accept)
              .find("application/openmetrics-text") != std::string::npos;
  const MetricsFormat format = open ? MetricsFormat::OpenMetrics : MetricsFormat::Prometheus;
  return Answer("200 OK", ContentTypeOf(format), render(format), method == "GET");
}

// A TCP address on the loopback, parsed into `address`; empty when accepted, else why not.
std::string LoopbackAddress(const std::string& where, sockaddr_storage& address,
                            socklen_t& length) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:9464"
  // gives "[::1]" and "9464".
  const auto colon = where.rfind(':');
  if (colon == std::string::npos) {
    return "\"" + where + "\" is neither HOST:PORT nor the absolute path of a Unix socket";
  }
  std::string host = where.substr(0, colon);
  const auto port = ParseCount(where.substr(colon + 1));
  if (!port || *port > 65535) return "\"" + where + "\": the port is not a number up to 65535";
  // Replaced by text, without a name lookup, so the result does not depend on the host's resolver
  // settings.
  if (host == "localhost") host = "127.0.0.1";
  // The size check keeps a lone "[" or "]" from the substr below. The caller must pass `address`
  // zeroed, because only family, port and address are set here.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(*port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1) {
      return "\"" + host + "\" is not an IPv6 address";
    }
    if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
      return "\"" + host + "\" is not the loopback address [::1]";
    }
    length = sizeof(sockaddr_in6);
    return "";
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(static_cast<std::uint16_t>(*port));
  if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) {
    return "\"" + host + "\" is not an IPv4 address, [IPv6 address] or localhost";
  }
  if ((ntohl(in4->sin_addr.s_addr) >> 24) != 127) {
    return "\"" + host + "\" is not a loopback address (127.0.0.0/8, [::1], localhost)";
  }
  length = sizeof(sockaddr_in);
  return "";
}

}  // namespace

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& where, Render render,
                                                    std::string& error) {
  error.clear();
  int fd = -1;
  std::string served = where;
  std::string unixPath;
  if (!where.empty() && where[0] == '/') {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `>=` leaves room for the terminating zero, which the memcpy below copies along with the
    // path.
    if (where.size() >= sizeof address.sun_path) {
      error = "\"" + where + "\" is too long for a Unix socket";
      return nullptr;
    }
    std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and
    // is refused, even when it points to one.
    if (::lstat(where.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        error = "\"" + where + "\" exists and is not a socket";
        return nullptr;
      }
      ::unlink(where.c_str());  // left by an earlier run
    }
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = ErrnoText("cannot make a socket");
      return nullptr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // The error text is made before close, which could change errno.
      error = ErrnoText("cannot listen at " + where);
      ::close(fd);
      return nullptr;
    }
    ::chmod(where.c_str(), 0660);
    // Set only once bind has made the socket file, so that later failures and the destructor
    // remove just a file made here.
    unixPath = where;
  } else {
    sockaddr_storage address{};
    socklen_t length = 0;
    error = LoopbackAddress(where, address, length);
    if (!error.empty()) return nullptr;
    fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = ErrnoText("cannot make a socket");
      return nullptr;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      error = ErrnoText("cannot listen at " + where);
      ::close(fd);
      return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    char text[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      served = "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    } else {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
      inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
      served = std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
    }
  }
  if (::listen(fd, 16) != 0) {
    error = ErrnoText("cannot listen at " + where);
    ::close(fd);
    if (!unixPath.empty()) ::unlink(unixPath.c_str());
    return nullptr;
  }
  // From here the server owns the descriptor and the socket file, and its destructor releases
  // both, also on the early return below.
  std::unique_ptr<MetricsServer> server(
      new MetricsServer(fd, std::move(served), std::move(unixPath), std::move(render)));
  if (server->wakeFds_[0] < 0) {
    error = ErrnoText("cannot make a pipe");
    return nullptr;
  }
  // Started last, when the pipe is known to exist. The thread holds a plain pointer, which stays
  // valid because the destructor joins the thread before the members go.
  server->thread_ = std::thread([s = server.get()] { s->Run(); });
  return server;
}

MetricsServer::MetricsServer(int listenFd, std::string where, std::string unixPath, Render render)
    : listenFd_(listenFd),
      where_(std::move(where)),
      unixPath_(std::move(unixPath)),
      render_(std::move(render)) {
  // A constructor without exceptions reports failure through -1 in both ends; Start checks for it
  // before it starts the thread.
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds_[0] = wakeFds_[1] = -1;
}

MetricsServer::~MetricsServer() {
  // Not joinable when Start gave up before the thread began. Otherwise the byte wakes poll and Run
  // returns; only after the join may the descriptors be closed, since Run still uses them until
  // then.
  if (thread_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wakeFds_[1], &byte, 1);
    thread_.join();
  }
  ::close(listenFd_);
  if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
  if (wakeFds_[0] >= 0) ::close(wakeFds_[0]);
  if (wakeFds_[1] >= 0) ::close(wakeFds_[1]);
}

void MetricsServer::Run() {
  std::vector<Scrape> scrapes;
  for (;;) {
    // Rebuilt on each pass in a fixed order: [0] the wake pipe, [1] the listener, [i + 2]
    // scrapes[i]. The loop below relies on that offset.
    std::vector<pollfd> fds;
    fds.push_back({wakeFds_[0], POLLIN, 0});
    // At the bound no more are accepted; they wait in the listen queue.
    const bool accepting = scrapes.size() < kMaxConnections;
    // poll skips a negative descriptor and leaves its revents at 0, so the listener keeps its
    // place while it is not watched.
    fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
    auto now = Clock::now();
    auto wake = now + kTimeout;
    for (const Scrape& s : scrapes) {
      fds.push_back({s.fd, static_cast<short>(s.answering ? POLLOUT : POLLIN), 0});
      wake = std::min(wake, s.deadline);
    }
    // The cast drops fractions of a millisecond, so 1 is added below: with 0.4 ms left, poll waits
    // 1 ms instead of returning at once again and again until the deadline.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1)) < 0 &&
        errno != EINTR) {
      return;
    }
    if (fds[0].revents != 0) break;
    now = Clock::now();
    // Nothing is erased or added inside this loop, or scrapes[i] would no longer match fds[i + 2].
    // After an interrupted poll the revents are still 0, and only deadlines are acted on.
    for (std::size_t i = 0; i < scrapes.size(); ++i) {
      Scrape& s = scrapes[i];
      const short revents = fds[i + 2].revents;
      bool done = now >= s.deadline;  // kTimeout: a slow or silent peer is closed
      if (!done && !s.answering && (revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[1024];
        const auto n = ::recv(s.fd, buffer, sizeof buffer, 0);
        // 0 means that the peer closed before its head was complete, so nobody is answered. EAGAIN
        // and EINTR leave the scrape for a later pass.
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
          done = true;
        } else if (n > 0) {
          s.request.append(buffer, static_cast<std::size_t>(n));
          const auto end = s.request.find("\r\n\r\n");
          // The head, with its blank line, must fit in kMaxRequestBytes. At most 1024 bytes are
          // read per pass, so the buffer can pass the bound only by less than one read before 431
          // is chosen. The substr keeps the last header's line end, which AnswerTo needs.
          if (end != std::string::npos && end + 4 <= kMaxRequestBytes) {
            s.answer = AnswerTo(s.request.substr(0, end + 2), render_);
            s.answering = true;
          } else if (s.request.size() > kMaxRequestBytes) {  // the bound of a request head
            s.answer = Answer("431 Request Header Fields Too Large", "text/plain",
                              "the request is too large\n", true);
            s.answering = true;
          }
        }
      }
      if (!done && s.answering && (revents & (POLLOUT | POLLHUP | POLLERR))) {
        // A send may take only part of the answer; the rest follows when poll reports room again.
        // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE that could
        // end the program.
        const auto n =
            ::send(s.fd, s.answer.data() + s.sent, s.answer.size() - s.sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          done = true;
        } else if (n > 0) {
          s.sent += static_cast<std::size_t>(n);
          done = s.sent == s.answer.size();
        }
      }
      if (done) {
        ::close(s.fd);
        s.fd = -1;
      }
    }
    // Done before the accept below, so slots freed in this pass count at the next one.
    scrapes.erase(std::remove_if(scrapes.begin(), scrapes.end(),
                                 [](const Scrape& s) { return s.fd < 0; }),
                  scrapes.end());
    if (accepting && (fds[1].revents & POLLIN)) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Scrape s;
        s.fd = fd;
        s.deadline = Clock::now() + kTimeout;
        scrapes.push_back(std::move(s));
      } else if (errno != EAGAIN && errno != EINTR) {
        // No descriptor for it now (EMFILE): the listener stays readable, so it is looked at
        // again a little later instead of at once.
        ::poll(nullptr, 0, 100);
      }
    }
  }
  // Scrapes still open at a stop are closed without waiting for their answers.
  for (const Scrape& s : scrapes) ::close(s.fd);
}

}  // namespace vyr::tools
