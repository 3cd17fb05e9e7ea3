/*
 * Opens a loopback TCP socket and hands out its connections one at a time until a stop is asked
 * for. The constructor does the whole setup, so a constructed object is already listening.
 * acceptNext sleeps in waitReadable on two descriptors, the socket and an eventfd that stop()
 * writes to. A failed accept is sorted by its errno into trying again, pausing or throwing.
 */
#include "PelliwayServer/Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"

namespace pelliway {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw zem::IoError::general("listen socket: " + what + ": " + std::strerror(error));
}

}  // namespace

AcceptFailure classifyAcceptFailure(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall refused this one connection
    // Network errors of the new connection that Linux reports through accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Pause;
    // An unlisted errno, such as EBADF, must not be retried: the loop could spin on a socket that
    // never recovers.
    default:
      return AcceptFailure::Fatal;
  }
}

Listener::Listener(int port) {
  if (port < 0 || port > 65535) {
    throw zem::IoError::user("not a port number: " + std::to_string(port));
  }
  socket_ = zem::newTCPSocket();
  int on = 1;
  if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
    fail("address reuse", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
    fail("bind to 127.0.0.1:" + std::to_string(port), errno);
  if (::listen(socket_.fd(), 128) < 0) fail("listen", errno);
  // Non-blocking, so a connection that vanishes between poll and accept cannot
  // leave the loop blocked where stop() would not reach it.
  int flags = ::fcntl(socket_.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK) < 0)
    fail("non-blocking", errno);
  socklen_t length = sizeof address;
  // Port 0 makes the kernel choose at bind, so the real number is read back; a requested 8080
  // comes back as 8080.
  if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) < 0)
    fail("bound address", errno);
  port_ = ntohs(address.sin_port);
  // Created last because a throwing constructor skips the destructor body: a later failing step
  // would leak this descriptor, while socket_ is a member and is still destroyed.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) fail("wake event", errno);
}

Listener::~Listener() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Listener::stop() {
  // Set before the write, so a waiter woken by the eventfd finds the flag true. Nothing reads the
  // eventfd, so it stays readable and also ends a poll that starts after this call.
  stopped_.store(true);
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool Listener::waitReadable(int timeoutMs) {
  pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopped_.load()) {
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("poll", errno);
    // Both descriptors can be ready together; testing the flag again lets a stop win over a
    // waiting connection.
    return !stopped_.load();
  }
  return false;
}

std::optional<zem::Socket> Listener::acceptNext() {
  bool shortOfResources = false;
  while (waitReadable(-1)) {
    int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return zem::Socket(fd);
    const int error = errno;
    switch (classifyAcceptFailure(error)) {
      case AcceptFailure::Retry:
        break;
      case AcceptFailure::Pause:
        // The flag lasts for one call: a shortage spanning ten pauses prints one line, and a later
        // call prints again.
        if (!shortOfResources) {
          zem::printLine(std::string("accept: ") + std::strerror(error) +
                         "; waiting for connections to close");
        }
        shortOfResources = true;
        // The waiting connection stays in the backlog, so poll would report it at
        // once; pause instead (stop() still ends the pause).
        {
          pollfd wake{wakeFd_, POLLIN, 0};
          (void)::poll(&wake, 1, 100);
        }
        break;
      case AcceptFailure::Fatal:
        fail("accept", error);
    }
  }
  return std::nullopt;
}

}  // namespace pelliway
