// Load client of bench/proxy_bench.sh (built by that script, not by CMake: it is a
// program of its own, while bench/*.cpp make up the Google Benchmark binary).
//
//   proxy_bench_client login HOST PORT ACCOUNT
//       posts the game's login form and prints the session id it was given.
//   proxy_bench_client run COUNT WARMUP ORIGIN NAME[@PID]=HOST:PORT:MODE:COOKIE ...
//       loads ORIGIN's "/main.php" COUNT times per leg after WARMUP untimed loads, the legs
//       interleaved (each round runs every leg once, in a rotating order), each load
//       on a connection of its own; then, for every leg with a PID, COUNT loads more in
//       blocks of one leg each for its CPU per page; then COUNT loads per leg with 4 in
//       flight (PROXY_BENCH_CONNECTIONS), in blocks of one leg each, for the pages per
//       second and the CPU per page at that rate. Prints per leg p50/p99 in ms, their
//       overhead over the first leg (the direct fetch) in ms, the CPU ms per page of
//       the process PID (with every process below it), the pages per second and the
//       CPU ms per page at that rate. MODE "origin" sends an origin-form request line,
//       "absolute" an absolute URI (a forward proxy). When the last leg is tinyproxy,
//       the last lines give each middle leg's overheads and CPU per page as multiples
//       of tinyproxy's.
//   proxy_bench_client burst COUNT CONNECTIONS ORIGIN NAME=HOST:PORT:MODE:COOKIE
//       loads "/main.php" COUNT times in all from CONNECTIONS threads at once, each
//       load on a connection of its own, as fast as they go, and prints the pages,
//       the seconds, the page rate and the wall-clock time of the last answer
//       (seconds since the epoch), for bench/proxy_throughput.sh.
//
// Every load checks that a whole 200 page with the game's main map came back, of at
// least PROXY_BENCH_PAGE_BYTES bytes (default 30000). PROXY_BENCH_SETTLE_MS (default
// 50) is how long a CPU block waits after its last answer before it reads the CPU
// used, so work the proxy still does for that block (a query behind the page, a log
// write) is counted in it and not in the next block; PROXY_BENCH_CPU_BLOCK sets the
// loads of a CPU block (default COUNT / 5, from 10 to 50).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Leg {
  std::string name, host, mode, cookie;
  int port = 0;
  int pid = 0;  // the process that serves the leg, for its CPU; 0: none measured
  std::vector<double> ms;
  long long cpuTicks = 0;  // the CPU phase
  int cpuLoads = 0;
  double busySeconds = 0;  // the throughput phase
  int busyLoads = 0;
  long long busyTicks = 0;
};

size_t leastPageBytes() {
  const char* bytes = std::getenv("PROXY_BENCH_PAGE_BYTES");
  return bytes ? std::strtoul(bytes, nullptr, 10) : 30000;
}

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// The CPU (user and system, in clock ticks) that the process `root` and every
// process below it have used so far, the ended children it has reaped included, so
// a forwarder that forks its workers is measured whole. The kernel counts a
// process's threads in its own figures, the ended ones too.
long long treeTicks(int root) {
  struct Stat {
    int ppid = 0;
    long long ticks = 0;
  };
  std::map<int, Stat> all;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) throw std::runtime_error("cannot read /proc");
  while (dirent* entry = ::readdir(proc.get())) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) continue;  // ended meanwhile
    // The name in parentheses may hold spaces and parentheses: the fields start after
    // the last ')'. From there: state ppid ... utime stime cutime cstime (fields 14-17).
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < line.size() && fields.size() < 15) {
      size_t space = line.find(' ', pos);
      if (space == std::string::npos) space = line.size();
      fields.push_back(line.substr(pos, space - pos));
      pos = space + 1;
    }
    if (fields.size() < 15) continue;
    Stat stat;
    stat.ppid = std::atoi(fields[1].c_str());
    for (int i = 11; i <= 14; ++i) stat.ticks += std::atoll(fields[static_cast<size_t>(i)].c_str());
    all[pid] = stat;
  }
  if (all.find(root) == all.end())
    throw std::runtime_error("process " + std::to_string(root) + " is gone");
  long long ticks = 0;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    ticks += all[pid].ticks;
    for (const auto& [child, stat] : all)
      if (stat.ppid == pid) todo.push_back(child);
  }
  return ticks;
}

double ticksToMs(long long ticks) {
  static const long perSecond = ::sysconf(_SC_CLK_TCK);
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(perSecond);
}

void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(envInt("PROXY_BENCH_SETTLE_MS", 50)));
}

class Socket {
 public:
  Socket(const std::string& host, int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("address");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect to " + host + ":" + std::to_string(port));
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void sendAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += static_cast<size_t>(n);
    }
  }
  // False at the end of the stream.
  bool readSome(std::string& into) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) throw std::runtime_error("recv (timed out?)");
    if (n == 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_;
};

struct Answer {
  int status = 0;
  std::string head, body;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string headerValue(const std::string& head, const std::string& name) {
  std::string low = lower(head);
  size_t at = low.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 3;
  size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// One request on a fresh connection; reads one whole answer (length, chunked or
// until the close).
Answer exchange(const std::string& host, int port, const std::string& request) {
  Socket s(host, port);
  s.sendAll(request);
  std::string data;
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!s.readSome(data)) throw std::runtime_error("closed before the head");
  }
  Answer a;
  a.head = data.substr(0, headEnd + 2);
  a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
  std::string rest = data.substr(headEnd + 4);
  std::string length = headerValue(a.head, "Content-Length");
  if (!length.empty()) {
    size_t want = std::strtoul(length.c_str(), nullptr, 10);
    while (rest.size() < want && s.readSome(rest)) {
    }
    a.body = rest.substr(0, want);
  } else if (lower(headerValue(a.head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
    size_t pos = 0;
    while (true) {
      size_t line;
      while ((line = rest.find("\r\n", pos)) == std::string::npos) {
        if (!s.readSome(rest)) throw std::runtime_error("chunk size");
      }
      size_t size = std::strtoul(rest.c_str() + pos, nullptr, 16);
      pos = line + 2;
      while (rest.size() < pos + size + 2) {
        if (!s.readSome(rest)) throw std::runtime_error("chunk data");
      }
      if (size == 0) break;
      a.body.append(rest, pos, size);
      pos += size + 2;
    }
  } else {
    while (s.readSome(rest)) {
    }
    a.body = rest;
  }
  return a;
}

std::string pageRequest(const Leg& leg, const std::string& origin) {
  const bool absolute = leg.mode == "absolute";
  std::string target = absolute ? origin + "/main.php" : "/main.php";
  // The proxy answers only requests whose Host names it.
  std::string host = absolute ? origin.substr(7) : leg.host + ":" + std::to_string(leg.port);
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: proxy-bench\r\nCookie: " + leg.cookie + "\r\nConnection: close\r\n\r\n";
}

double loadOnce(const Leg& leg, const std::string& origin) {
  const std::string request = pageRequest(leg, origin);
  auto start = std::chrono::steady_clock::now();
  Answer a = exchange(leg.host, leg.port, request);
  auto end = std::chrono::steady_clock::now();
  static const size_t least = leastPageBytes();
  if (a.status != 200 || a.body.size() < least || a.body.find("main map") == std::string::npos) {
    throw std::runtime_error(leg.name + ": not the main page (status " + std::to_string(a.status) +
                             ", " + std::to_string(a.body.size()) + " bytes)");
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

int login(const std::string& host, int port, const std::string& account) {
  std::string body = "loginname=" + account + "&password=&response=bench";
  Answer a = exchange(host, port,
                      "POST /login.php HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string cookie = headerValue(a.head, "Set-Cookie");
  size_t at = cookie.find("PHPSESSID=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "login gave no session cookie\n");
    return 1;
  }
  std::string id = cookie.substr(at + 10);
  id = id.substr(0, id.find(';'));
  std::printf("%s\n", id.c_str());
  return 0;
}

Leg parseLeg(const std::string& spec) {
  Leg leg;
  size_t eq = spec.find('=');
  leg.name = spec.substr(0, eq);
  if (size_t at = leg.name.find('@'); at != std::string::npos) {
    leg.pid = std::atoi(leg.name.c_str() + at + 1);
    leg.name.erase(at);
  }
  std::vector<std::string> parts;
  size_t pos = eq + 1;
  for (int i = 0; i < 3; ++i) {
    size_t colon = spec.find(':', pos);
    parts.push_back(spec.substr(pos, colon - pos));
    pos = colon + 1;
  }
  leg.host = parts[0];
  leg.port = std::atoi(parts[1].c_str());
  leg.mode = parts[2];
  leg.cookie = spec.substr(pos);
  return leg;
}

// The CPU per page at a player's pace: loads one at a time, as in the timed run, in
// blocks of one leg each (the legs in a rotating order from round to round), the
// CPU of the leg's process read before and after each block; so two legs served by
// one process are told apart, and CPU is never shared out by guess.
// Returns each process's CPU ms per second while no page loads, over one second
// before the blocks: what a block's settling wait adds to its figure.
std::map<int, double> measureCpu(std::vector<Leg>& legs, const std::string& origin, int count) {
  std::vector<Leg*> measured;
  for (Leg& leg : legs)
    if (leg.pid > 0) measured.push_back(&leg);
  std::map<int, double> idle;
  if (measured.empty() || count <= 0) return idle;
  const int block = std::max(1, envInt("PROXY_BENCH_CPU_BLOCK", std::clamp(count / 5, 10, 50)));
  settle();
  for (Leg* leg : measured) idle[leg->pid] = static_cast<double>(treeTicks(leg->pid));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto& [pid, ticks] : idle) ticks = ticksToMs(treeTicks(pid) - static_cast<long long>(ticks));
  for (int round = 0, done = 0; done < count; ++round) {
    const int loads = std::min(block, count - done);
    for (size_t k = 0; k < measured.size(); ++k) {
      Leg& leg = *measured[(k + static_cast<size_t>(round)) % measured.size()];
      const long long before = treeTicks(leg.pid);
      for (int i = 0; i < loads; ++i) loadOnce(leg, origin);
      settle();
      leg.cpuTicks += treeTicks(leg.pid) - before;
      leg.cpuLoads += loads;
    }
    done += loads;
  }
  return idle;
}

// Pages per second with `connections` loads in flight: each thread loads on fresh
// connections until the leg's share of the count is used up. The count is split into
// rounds that take the legs in a rotating order, so a drift of the machine's load
// falls on every leg alike. Each leg's block also gives its process's CPU, read as in
// measureCpu (the settling wait is not counted in the time).
void measureThroughput(std::vector<Leg>& legs, const std::string& origin, int count,
                       int connections) {
  constexpr int rounds = 4;
  for (int round = 0; round < rounds; ++round) {
    const int loads = count / rounds + (round < count % rounds ? 1 : 0);
    for (size_t k = 0; k < legs.size(); ++k) {
      Leg& leg = legs[(k + static_cast<size_t>(round)) % legs.size()];
      const long long before = leg.pid > 0 ? treeTicks(leg.pid) : 0;
      std::atomic<int> next{0};
      std::atomic<bool> failed{false};
      std::string failure;
      std::mutex failureMutex;
      auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&] {
          while (!failed && next.fetch_add(1) < loads) {
            try {
              loadOnce(leg, origin);
            } catch (const std::exception& e) {
              std::lock_guard<std::mutex> lock(failureMutex);
              if (!failed.exchange(true)) failure = e.what();
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      if (failed) throw std::runtime_error(failure);
      leg.busySeconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      leg.busyLoads += loads;
      if (leg.pid > 0) {
        settle();
        leg.busyTicks += treeTicks(leg.pid) - before;
      }
    }
  }
}

std::string cpuText(const Leg& leg, long long ticks, int loads) {
  if (leg.pid == 0 || loads == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ticksToMs(ticks) / loads);
  return text;
}

int run(int count, int warmup, std::vector<Leg> legs, const std::string& origin, int connections) {
  for (int i = 0; i < warmup; ++i)
    for (auto& leg : legs) loadOnce(leg, origin);
  for (int i = 0; i < count; ++i) {
    for (size_t k = 0; k < legs.size(); ++k) {
      Leg& leg = legs[(k + static_cast<size_t>(i)) % legs.size()];
      leg.ms.push_back(loadOnce(leg, origin));
    }
  }
  const std::map<int, double> idle = measureCpu(legs, origin, count);
  measureThroughput(legs, origin, count, connections);

  const double baseP50 = percentile(legs[0].ms, 0.50);
  const double baseP99 = percentile(legs[0].ms, 0.99);
  const std::string at = "@" + std::to_string(connections);
  std::printf("%-22s %8s %8s %9s %9s %9s %9s %9s\n", "leg", "p50 ms", "p99 ms", "p50 over",
              "p99 over", "CPU ms/pg", ("pages/s" + at).c_str(), ("CPU ms" + at).c_str());
  for (const auto& leg : legs) {
    double p50 = percentile(leg.ms, 0.50), p99 = percentile(leg.ms, 0.99);
    std::printf("%-22s %8.3f %8.3f %9.3f %9.3f %9s %9.0f %9s\n", leg.name.c_str(), p50, p99,
                p50 - baseP50, p99 - baseP99, cpuText(leg, leg.cpuTicks, leg.cpuLoads).c_str(),
                leg.busyLoads / leg.busySeconds,
                cpuText(leg, leg.busyTicks, leg.busyLoads).c_str());
  }
  if (!idle.empty()) {
    std::printf("CPU while no page loads (1 s):");
    for (const auto& [pid, ms] : idle) {
      std::string names;
      for (const auto& leg : legs)
        if (leg.pid == pid) names += (names.empty() ? " " : " and ") + leg.name;
      std::printf("%s%s %.1f ms/s", pid == idle.begin()->first ? "" : ";", names.c_str(), ms);
    }
    std::printf(" (each CPU block waits %d ms for its work to settle)\n",
                envInt("PROXY_BENCH_SETTLE_MS", 50));
  }
  // The goals are stated against the plain forwarder: each leg's overheads and CPU
  // per page as multiples of the last leg's, when that one is tinyproxy.
  const Leg& reference = legs.back();
  if (legs.size() <= 2 || reference.name.find("tinyproxy") == std::string::npos) return 0;
  const double refP50 = percentile(reference.ms, 0.50) - baseP50;
  const double refP99 = percentile(reference.ms, 0.99) - baseP99;
  if (refP50 > 0 && refP99 > 0) {
    std::printf("overhead against %s's: ", reference.name.c_str());
    for (size_t i = 1; i + 1 < legs.size(); ++i) {
      std::printf("%s%s p50 %.2fx, p99 %.2fx", i > 1 ? "; " : "", legs[i].name.c_str(),
                  (percentile(legs[i].ms, 0.50) - baseP50) / refP50,
                  (percentile(legs[i].ms, 0.99) - baseP99) / refP99);
    }
    std::printf("\n");
  }
  if (reference.cpuTicks > 0 && reference.busyTicks > 0) {
    const double refCpu = static_cast<double>(reference.cpuTicks) / reference.cpuLoads;
    const double refBusy = static_cast<double>(reference.busyTicks) / reference.busyLoads;
    std::printf("CPU per page against %s's: ", reference.name.c_str());
    for (size_t i = 1, shown = 0; i + 1 < legs.size(); ++i) {
      if (legs[i].cpuLoads == 0 || legs[i].busyLoads == 0) continue;
      std::printf("%s%s %.2fx (%.2fx %s)", shown++ > 0 ? "; " : "", legs[i].name.c_str(),
                  static_cast<double>(legs[i].cpuTicks) / legs[i].cpuLoads / refCpu,
                  static_cast<double>(legs[i].busyTicks) / legs[i].busyLoads / refBusy, at.c_str());
    }
    std::printf("\n");
  }
  return 0;
}

int burst(int count, int connections, const Leg& leg, const std::string& origin) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<double> lastAnswer(static_cast<size_t>(connections), 0.0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      try {
        while (next.fetch_add(1) < count) {
          loadOnce(leg, origin);
          lastAnswer[static_cast<size_t>(c)] =
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "proxy_bench_client: %s\n", e.what());
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  std::printf("pages=%d seconds=%.3f pages_per_s=%.1f last_answer=%.6f\n", count, seconds,
              count / seconds, *std::max_element(lastAnswer.begin(), lastAnswer.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "login") {
      return login(args[1], std::atoi(args[2].c_str()), args[3]);
    }
    if (args.size() >= 5 && args[0] == "run") {
      // args: run COUNT WARMUP ORIGIN LEG...
      std::vector<Leg> legs;
      for (size_t i = 4; i < args.size(); ++i) legs.push_back(parseLeg(args[i]));
      const char* connections = std::getenv("PROXY_BENCH_CONNECTIONS");
      return run(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), legs, args[3],
                 connections ? std::max(1, std::atoi(connections)) : 4);
    }
    if (args.size() == 5 && args[0] == "burst") {
      return burst(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), parseLeg(args[4]),
                   args[3]);
    }
    std::fprintf(
        stderr,
        "usage: proxy_bench_client login HOST PORT ACCOUNT\n"
        "       proxy_bench_client run COUNT WARMUP ORIGIN NAME[@PID]=HOST:PORT:MODE:COOKIE...\n"
        "       proxy_bench_client burst COUNT CONNECTIONS ORIGIN NAME=HOST:PORT:MODE:COOKIE\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_bench_client: %s\n", e.what());
    return 1;
  }
}
