#include "Zem/Pool.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Zem/Errors.h"
#include "Zem/HttpLowlevel/ByteStream.h"
#include "Zem/HttpLowlevel/ResponseReader.h"
#include "Zem/LogSink.h"
#include "Zem/Network.h"
#include "Zem/Print.h"

namespace zem {
namespace {

// What writing an item on a connection gave: a failure, or whether it was written
// (only the first `requestsPerConnection` are) and whether it was the last one.
struct SendResult {
  std::exception_ptr failure;
  bool written = false;
  bool last = false;
  ByteStream::Clock::time_point writtenAt{};  // where the answer's deadline counts from
};

// One entry of a connection's queue. An entry without an item marks the end of a
// retired connection: nothing is sent on it after that.
struct ConnEntry {
  SendResult sent;
  std::optional<PoolItem> item;
};

// One connection: its stream, its queue of items written (or not) in the order of
// sending, and its request counter. Shared by the pool state and the reader.
class PoolConnection {
 public:
  PoolConnection(std::shared_ptr<ByteStream> stream, bool ahead)
      : openedAhead(ahead), stream_(std::move(stream)) {}

  // sendPoolItem: writes the item unless the connection has carried its share, and
  // queues it for the reader in every case. Called only under the pool lock, so the
  // queue is in the order of writing.
  void send(PoolItem item) {
    SendResult result;
    try {
      int n = counter_.fetch_add(1) + 1;
      result.written = n <= requestsPerConnection;
      result.last = n == requestsPerConnection;
      if (result.written) {
        result.writtenAt = ByteStream::Clock::now();
        stream_->write(requestHeadText(item.request));
        stream_->write(item.request.body);
        stream_->flush();
      }
    } catch (...) {
      result = SendResult{std::current_exception(), false, false, {}};
    }
    queue_.write(ConnEntry{std::move(result), std::move(item)});
  }

  // No item is sent after this; the reader ends once it reaches the mark.
  void retire() { queue_.write(ConnEntry{}); }

  ConnEntry next() { return queue_.read(); }

  // Items put on this connection so far, written or not.
  int sent() const { return counter_.load(); }

  // Everything queued and not yet read (the pool lock keeps senders out).
  std::vector<ConnEntry> drain() {
    std::vector<ConnEntry> entries;
    while (auto entry = queue_.tryRead()) entries.push_back(std::move(*entry));
    return entries;
  }

  ByteStream& stream() { return *stream_; }
  void close() { stream_->close(); }

  // Answers read on this connection so far (only its reader touches it).
  int answered = 0;
  // Opened ahead of need, so it may have waited long enough for the server to close it.
  const bool openedAhead;

 private:
  std::shared_ptr<ByteStream> stream_;
  Channel<ConnEntry> queue_;
  std::atomic<int> counter_{0};
};

using ConnectionPtr = std::shared_ptr<PoolConnection>;

// The pool's one lock-protected state.
struct PoolState {
  ConnectionPtr send;  // the current connection; null while the pool holds none
  UtcTime lastactivity;
  int pending = 0;  // items sent on the current connection and not yet answered
};

// At most `idleReconnectSeconds` from `last` to `now` (exactly that still counts).
bool withinIdleLimit(const UtcTime& last, const UtcTime& now) {
  return picosBetween(last, now) <= static_cast<Picos>(idleReconnectSeconds) * kPicosPerSecond;
}

bool announcesClose(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Connection") return value == "close";
  }
  return false;
}

// When this few requests are left to the current connection, the next one is opened
// on a thread of its own: the game server takes a while to take a connection on, and
// the first answer on one opened only when needed came late by about as long.
constexpr int kSpareAhead = 10;

// A connection opened ahead of need: null when its connect failed.
struct Spare {
  ConnectionPtr connection;
  UtcTime opened;  // read before connecting
};

// A spare is trusted as long as a kept connection is: a server may close it while it
// waits, which shows before it is taken when the close has come, and otherwise as
// a stale connection to the first GET on it, which then goes out again.
bool spareUsable(const Spare& spare, const UtcTime& now) {
  const Picos age = picosBetween(spare.opened, now);
  return spare.connection && age >= 0 && withinIdleLimit(spare.opened, now) &&
         !spare.connection->stream().peerClosed();
}

// Web servers close a kept connection after a few idle seconds, and a request written
// on it then fails unanswered. A GET that meets this goes out again; anything else
// cannot, since it may have reached the server: before it is written, a close that
// has already come shows without waiting, and the request goes on a new connection.
bool serverClosedBefore(const PoolItem& item, PoolConnection& connection) {
  return item.request.method.kind() != RequestMethod::Get && connection.stream().peerClosed();
}

// A request that may go out a second time after its connection failed.
bool repeatable(const ConnEntry& entry) {
  if (!entry.item) return false;
  if (!entry.sent.failure && !entry.sent.written) return true;  // never written
  return entry.item->request.method.kind() == RequestMethod::Get;
}

// A server may close an idle keep-alive connection at any moment; the first request
// written after that finds the stream ended without a byte of answer. A GET that
// met this on a connection that had already answered goes out once more. Once any
// byte of its answer came, the server has seen the request and acted on it.
bool staleConnectionRetry(const PoolConnection& connection, const ConnEntry& entry,
                          const std::exception_ptr& failure, bool answerBegan) {
  if (!failure || answerBegan) return false;
  if (!entry.item || !entry.sent.written) return false;
  if (connection.answered == 0 && !connection.openedAhead) return false;
  if (entry.item->resentAfterStaleConnection) return false;
  if (entry.item->request.method.kind() != RequestMethod::Get) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const EndOfStreamError&) {
    return true;
  } catch (const ConnectionResetError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Fills the item's reply, then runs its hook; a failing hook never reaches the pool.
void deliver(PoolItem& item, std::exception_ptr failure, std::optional<PoolReply> reply = {}) {
  if (failure) {
    item.reply->fail(std::move(failure));
  } else {
    item.reply->put(std::move(*reply));
  }
  if (!item.onReply) return;
  try {
    item.onReply();
  } catch (...) {
  }
}

// What a written request that cannot be sent again receives when its connection
// ends before answering it.
std::exception_ptr unansweredFailureFor(const std::exception_ptr& cause) {
  if (cause) return cause;
  return std::make_exception_ptr(IoError::general(
      "The game server closed the connection before answering; the request was not sent again"));
}

}  // namespace

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string address, PoolClock clock, PoolConnect connect)
      : address_(std::move(address)),
        clock_(std::move(clock)),
        connect_(std::move(connect)),
        state_(PoolState{}) {}

  // Opens the first connection on a thread of its own, so the first item need not
  // wait for the connect; without that thread the first item connects.
  void start() {
    auto self = shared_from_this();
    const bool connecting = trySpawn(
        [self] {
          self->state_.with([&](PoolState& s) {
            if (self->retired_) return;
            try {
              s = self->openConnection();
            } catch (...) {
              s = PoolState{};  // the first item tries again
            }
          });
          self->firstAttempt_->put(Unit{});
        },
        "pool first connection");
    if (!connecting) firstAttempt_->put(Unit{});
  }

  // poolDispatcher, for one item and the one it carries behind it, in its client's
  // thread.
  void dispatch(PoolItem item) {
    firstAttempt_->get();
    std::shared_ptr<PoolItem> behind = std::move(item.behind);
    item.behind = nullptr;
    // Delivered outside the lock: the item may hold the last copy of the pool.
    std::exception_ptr failure;
    state_.with([&](PoolState& s) {
      UtcTime now = clock_();
      if (!s.send || !withinIdleLimit(s.lastactivity, now) || serverClosedBefore(item, *s.send)) {
        if (s.send) s.send->retire();
        s = PoolState{};
        try {
          s = openConnection();
        } catch (...) {
          failure = std::current_exception();
          return;
        }
      }
      s.send->send(std::move(item));
      s.pending += 1;
      if (behind) {
        s.send->send(std::move(*behind));
        s.pending += 1;
      }
      if (s.send->sent() >= requestsPerConnection - kSpareAhead) askForSpare();
      // A client that still held this pool when it was let go: its connection ends
      // once it has answered.
      if (retired_) {
        s.send->retire();
        s = PoolState{};
      }
    });
    if (failure) {
      deliver(item, failure);
      if (behind) deliver(*behind, failure);
    }
  }

  // No client is left: the connection answers what was written on it and ends.
  void retire() {
    ConnectionPtr last;
    state_.with([&](PoolState& s) {
      retired_ = true;
      if (s.send) s.send->retire();
      // A spare still connecting is let go by its own thread once it sees this.
      if (spare_ && spare_->ready() && spare_->get().connection) spare_->get().connection->retire();
      spare_ = nullptr;
      last = std::move(s.send);
      s = PoolState{};
    });
  }

 private:
  // openPoolConnection: the clock is read before connecting, and the new
  // connection's reader is running before anything is sent on it. A spare opened
  // ahead of need is taken instead while it is usable; one still connecting is
  // waited for, being the connect this would make. Called under the pool lock (the
  // spare's thread fills its result without it).
  PoolState openConnection() {
    if (spare_) {
      Pending<Spare> asked = std::move(spare_);
      spare_ = nullptr;
      const Spare& spare = asked->get();
      if (spareUsable(spare, clock_())) return PoolState{spare.connection, spare.opened, 0};
      if (spare.connection) spare.connection->retire();
    }
    UtcTime now = clock_();
    return PoolState{connectWithReader(false), now, 0};
  }

  ConnectionPtr connectWithReader(bool ahead) {
    auto connection = std::make_shared<PoolConnection>(
        connect_ ? connect_(address_) : openTCPConnection(address_), ahead);
    auto self = shared_from_this();
    spawn([self, connection] { self->read(connection); }, "pool reader");
    return connection;
  }

  // Opens the next connection on a thread of its own, once; under the pool lock.
  // Without a thread, or when the connect fails, the next connection is opened when
  // needed, as without a spare.
  void askForSpare() {
    if (spare_ || retired_) return;
    Pending<Spare> asked = makePending<Spare>();
    spare_ = asked;
    auto self = shared_from_this();
    const bool started = trySpawn(
        [self, asked] {
          Spare spare{nullptr, self->clock_()};
          try {
            spare.connection = self->connectWithReader(true);
          } catch (...) {
          }
          ConnectionPtr made = spare.connection;
          asked->put(std::move(spare));
          self->state_.with([&](PoolState&) {
            if (self->retired_ && made) made->retire();
          });
        },
        "pool spare connection");
    if (!started) spare_ = nullptr;
  }

  // connectionReader: answers the connection's items in order. The reply is filled
  // before the pool lock is taken, so a client is released as soon as its answer is
  // read. The connection is closed when its reader ends.
  void read(const ConnectionPtr& connection) {
    try {
      while (true) {
        ConnEntry entry = connection->next();
        if (!entry.item) break;  // retired, and all its items are answered
        Outcome outcome = answer(*connection, entry);
        if (staleConnectionRetry(*connection, entry, outcome.failure, outcome.answerBegan)) {
          entry.item->resentAfterStaleConnection = true;
          outcome.retry = std::move(entry.item);
          entry.item.reset();
        }
        // A client that hears back at once puts its next item on the pool at once:
        // when this connection ends here, the pool moves on first, so that item
        // goes out on the next connection rather than on this one. The items that
        // fail with the connection hear of it after this answer's client.
        Leftovers left;
        const bool ends = outcome.last || outcome.failure || outcome.finished;
        if (ends) afterAnswer(connection, outcome, left);
        if (entry.item) {
          deliver(*entry.item, outcome.failure, std::move(outcome.reply));
          if (!outcome.failure) connection->answered += 1;
        }
        left.deliverFailures();
        if (ends || afterAnswer(connection, outcome, left)) break;
      }
    } catch (...) {
      // Not expected (the reading steps catch their failures); still, no item of
      // this connection may be left waiting.
      abandon(connection, std::current_exception());
    }
    connection->close();
  }

  struct Outcome {
    std::exception_ptr failure;
    std::optional<PoolReply> reply;
    bool last = false;              // the connection's last request
    bool finished = false;          // the server ends the connection after this answer
    bool answerBegan = false;       // some byte of the answer had come when it failed
    std::optional<PoolItem> retry;  // goes out first on the next connection
  };

  Outcome answer(PoolConnection& connection, const ConnEntry& entry) {
    Outcome outcome;
    if (entry.sent.failure) {
      outcome.failure = entry.sent.failure;
      return outcome;
    }
    if (!entry.sent.written) {
      outcome.failure = std::make_exception_ptr(InternalError("pool: request was never written"));
      return outcome;
    }
    outcome.last = entry.sent.last;
    ByteStream& stream = connection.stream();
    // Each answer has its own deadline from its own request's write: on a pipelined
    // connection the later answers' clocks are already running.
    ByteStream::Deadline due =
        wholeAnswerDeadline(entry.sent.writtenAt, entry.item->ref.otherstuff.requestarrived);
    stream.setDeadline(due.at, std::move(due.what));
    struct Clear {
      ByteStream& stream;
      ~Clear() { stream.clearDeadline(); }
    } clear{stream};
    // Bytes already buffered belong to this answer: those of the answers before are read.
    const uint64_t answerStart = stream.bytesReceived() - stream.bytesBuffered();
    try {
      const PoolItem& item = *entry.item;
      Result<Response> response = readResponse(stream, item);
      if (!response.ok()) {
        outcome.failure = std::make_exception_ptr(
            IoError::general("Unreadable answer from the game server: " + show(response.error())));
        return outcome;
      }
      Response r = std::move(response).value();
      if (r.cutShort) {
        printLine(cutShortLine(item.uri, r.body.size(),
                               findHeader(r.headers, KnownHeader::ContentLength)));
      }
      HeaderPairs pairs = headersToPairs(r.headers);
      // A body cut short means the stream has ended: nothing more comes on it.
      outcome.finished = announcesClose(pairs) || stream.isClosed() || r.cutShort;
      outcome.reply = PoolReply{item.uri, std::move(r.body), std::move(pairs), r.code};
    } catch (...) {
      outcome.failure = std::current_exception();
      outcome.answerBegan = stream.bytesReceived() > answerStart;
    }
    return outcome;
  }

  // Reads one answer. Later requests are already on the stream, so the request is
  // never written again: an interim 1xx answer only means that the next head
  // follows, and 417 is a final answer with a body of its own.
  static Result<Response> readResponse(ByteStream& stream, const PoolItem& item) {
    Result<ResponseHead> head =
        log_http(item.ref, "HTTP head", [&] { return readResponseHead(stream); });
    return log_http(item.ref, "HTTP body", [&] {
      return switchResponse(stream, true, std::move(head), item.request,
                            ReadingRules{.resendsOnExpectationFailed = 0});
    });
  }

  // What an ended connection left: the items queued behind its last answer, those
  // of them to fail, and those to send again. Their failures are delivered once the
  // pool's lock is released and after the answer that ended the connection, in the
  // order the items were written; the items go after that (one may hold the last
  // copy of the pool, whose end takes the lock).
  struct Leftovers {
    std::vector<ConnEntry> behind;
    std::vector<PoolItem> resend;
    std::vector<std::pair<PoolItem*, std::exception_ptr>> failed;

    void deliverFailures() noexcept {
      for (auto& [item, failure] : failed) deliver(*item, failure);
      failed.clear();
    }
    ~Leftovers() { deliverFailures(); }
  };

  // Step 4 of the reader, under the pool lock. True when this reader ends.
  bool afterAnswer(const ConnectionPtr& connection, Outcome& outcome, Leftovers& left) {
    std::vector<ConnEntry>& behind = left.behind;
    std::vector<PoolItem>& resend = left.resend;
    return state_.with([&](PoolState& s) {
      bool current = s.send == connection;
      if (!outcome.last && !outcome.failure && !outcome.finished) {
        if (current) {
          s.lastactivity = clock_();
          s.pending -= 1;
        }
        return false;
      }
      // This connection is done: what was queued behind the answer needs a new home.
      behind = connection->drain();
      if (outcome.retry) resend.push_back(std::move(*outcome.retry));
      // Answers come in the order written, so once one timed out none written after
      // it can come in time: those fail with it now rather than wait out their own
      // limit on a new connection. What was never written still goes out.
      const bool timedOut = isTimeLimitFailure(outcome.failure);
      for (auto& entry : behind) {
        if (!entry.item) continue;
        if (timedOut && entry.sent.written) {
          left.failed.emplace_back(&*entry.item, outcome.failure);
        } else if (repeatable(entry)) {
          resend.push_back(std::move(*entry.item));
          entry.item.reset();
        } else {
          // Written and not answered: it may have run on the server, and a game
          // action must not happen twice.
          left.failed.emplace_back(&*entry.item, entry.sent.failure
                                                     ? entry.sent.failure
                                                     : unansweredFailureFor(outcome.failure));
        }
      }
      if (current || !s.send) {
        if (!current && resend.empty()) return true;
        s = PoolState{};
        try {
          s = openConnection();
        } catch (...) {
          for (auto& item : resend) left.failed.emplace_back(&item, std::current_exception());
          return true;
        }
      }
      // A retired connection hands its items to the current one.
      for (auto& item : resend) {
        s.send->send(std::move(item));
        s.pending += 1;
      }
      resend.clear();
      // With no client left, nothing more comes: this connection ends after those.
      if (retired_) {
        s.send->retire();
        s = PoolState{};
      }
      return true;
    });
  }

  // The reader failed unexpectedly: fail what is left and let the pool move on.
  void abandon(const ConnectionPtr& connection, std::exception_ptr failure) {
    std::vector<ConnEntry> left;
    state_.with([&](PoolState& s) {
      left = connection->drain();
      for (auto& entry : left) {
        if (entry.item) deliver(*entry.item, failure);
      }
      if (s.send == connection) s = PoolState{};
    });
  }

  const std::string address_;
  const PoolClock clock_;
  const PoolConnect connect_;
  LockedCell<PoolState> state_;
  // Set under the lock of state_ once no client is left.
  bool retired_ = false;
  // The next connection, asked for ahead of need (null when none is); under the lock
  // of state_.
  Pending<Spare> spare_;
  // Filled when the first attempt to open a connection has finished.
  Pending<Unit> firstAttempt_ = makePending<Unit>();
};

namespace {

std::shared_ptr<Pool> startPool(const std::string& address, const PoolOptions& options) {
  auto pool = std::make_shared<Pool>(address, options.clock ? options.clock : PoolClock(nowUtc),
                                     options.connect);
  pool->start();
  return pool;
}

}  // namespace

ConnectionPool::ConnectionPool(std::string address, PoolOptions options)
    : address_(std::move(address)), options_(std::move(options)) {
  pool_ = startPool(address_, options_);
}

ConnectionPool::~ConnectionPool() {
  if (pool_) pool_->retire();
}

std::shared_ptr<Pool> ConnectionPool::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) pool_ = startPool(address_, options_);
  return pool_;
}

void ConnectionPool::write(PoolItem item) { current()->dispatch(std::move(item)); }

void ConnectionPool::release() {
  std::shared_ptr<Pool> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released = std::move(pool_);
    pool_ = nullptr;
  }
  if (released) released->retire();
}

PoolChannel mkConnectionPool(const std::string& address, PoolOptions options) {
  return std::make_shared<ConnectionPool>(address, std::move(options));
}

}  // namespace zem
