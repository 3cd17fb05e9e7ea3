#include "Zem/Client/PoolConnection.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "Zem/Core/Errors.h"
#include "Zem/Core/LogSink.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Print.h"
#include "Zem/HttpLowlevel/ResponseReader.h"

namespace zem {
namespace {

bool announcesClose(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Connection") return value == "close";
  }
  return false;
}

// Reads one answer. Later requests are already on the stream, so the request is
// never written again: an interim 1xx answer only means that the next head
// follows, and 417 is a final answer with a body of its own.
Result<Response> readResponse(ByteStream& stream, const PoolItem& item) {
  Result<ResponseHead> head =
      log_http(item.ref, "HTTP head", [&] { return readResponseHead(stream); });
  return log_http(item.ref, "HTTP body", [&] {
    return switchResponse(stream, true, std::move(head), item.request,
                          ReadingRules{.resendsOnExpectationFailed = 0});
  });
}

}  // namespace

void deliver(PoolItem& item, std::exception_ptr failure, std::optional<PoolReply> reply) {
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

void PoolConnection::send(PoolItem item) {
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

std::vector<ConnEntry> PoolConnection::drain() {
  std::vector<ConnEntry> entries;
  while (auto entry = queue_.tryRead()) entries.push_back(std::move(*entry));
  return entries;
}

struct PoolConnection::Outcome {
  std::exception_ptr failure;
  std::optional<PoolReply> reply;
  bool last = false;         // the connection's last request
  bool finished = false;     // the server ends the connection after this answer
  bool answerBegan = false;  // some byte of the answer had come when it failed

  bool ends() const { return last || failure || finished; }
};

void PoolConnection::readAnswers(PoolConnectionOwner& pool) {
  const ConnectionPtr self = shared_from_this();
  try {
    while (true) {
      ConnEntry entry = queue_.read();
      if (!entry.item) break;  // retired, and all its items are answered
      Outcome outcome = answer(entry);
      if (!outcome.ends()) {
        deliver(*entry.item, nullptr, std::move(outcome.reply));
        answered_ += 1;
        pool.kept(self);
        continue;
      }
      ConnectionEnd end{outcome.failure, std::nullopt};
      if (staleConnectionRetry(entry, outcome)) {
        entry.item->resentAfterStaleConnection = true;
        end.retry = std::move(entry.item);
        entry.item.reset();
      }
      // A client that hears back at once puts its next item on the pool at once:
      // as this connection ends here, the pool moves on first, so that item goes
      // out on the next connection rather than on this one. The items that fail
      // with the connection hear of it after this answer's client.
      Rehoming left = pool.ended(self, std::move(end));
      struct FailuresLast {
        Rehoming& left;
        ~FailuresLast() { deliverFailures(left); }
      } failuresLast{left};
      if (entry.item) deliver(*entry.item, outcome.failure, std::move(outcome.reply));
      break;
    }
  } catch (...) {
    // Not expected (the reading steps catch their failures); still, no item of this
    // connection may be left waiting.
    pool.abandon(self, std::current_exception());
  }
  stream_->close();
}

PoolConnection::Outcome PoolConnection::answer(const ConnEntry& entry) {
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
  ByteStream& stream = *stream_;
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
      printLine(
          cutShortLine(item.uri, r.body.size(), findHeader(r.headers, KnownHeader::ContentLength)));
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

// A server may close an idle keep-alive connection at any moment; the first request
// written after that finds the stream ended without a byte of answer. A GET that
// met this on a connection that had already answered goes out once more. Once any
// byte of its answer came, the server has seen the request and acted on it.
bool PoolConnection::staleConnectionRetry(const ConnEntry& entry, const Outcome& outcome) const {
  if (!outcome.failure || outcome.answerBegan) return false;
  if (!entry.item || !entry.sent.written) return false;
  if (answered_ == 0 && !openedAhead) return false;
  if (entry.item->resentAfterStaleConnection) return false;
  if (entry.item->request.method.kind() != RequestMethod::Get) return false;
  try {
    std::rethrow_exception(outcome.failure);
  } catch (const EndOfStreamError&) {
    return true;
  } catch (const ConnectionResetError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zem
