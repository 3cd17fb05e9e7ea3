#include "PelliwayServer/ConnectionHandler.h"

#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/RequestRules.h"
#include "PelliwayServer/Responses.h"
#include "Zem/Base/Limits.h"
#include "Zem/Base/NoDestructor.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {

zem::ReceivedRequest receiveRequest(const ConnectionEnv& env,
                                    const std::shared_ptr<zem::ByteStream>& stream) {
  // A browser that stops sending, or sends a byte now and then, would hold the
  // thread and its socket: the whole request has one deadline.
  stream->setDeadline(zem::ByteStream::Clock::now() + env.requestReadLimit,
                      "read: no whole request within " + zem::showLimit(env.requestReadLimit));
  zem::ReceivedRequest request = zem::readBrowserRequest(*stream, env.requestLimits);
  stream->clearDeadline();
  return request;
}

void sendAnswer(const ConnectionEnv& env, const std::shared_ptr<zem::ByteStream>& stream,
                const zem::Response& response) {
  // A browser that never reads would hold the thread, the socket and the answer.
  stream->setDeadline(
      zem::ByteStream::Clock::now() + env.answerWriteLimit,
      "write: the browser took no whole answer within " + zem::showLimit(env.answerWriteLimit));
  zem::respondHTTP(*stream, response);
  stream->clearDeadline();
}

namespace {

zem::RefType requestContext(const ConnectionEnv& env, const zem::ServerSessionType& session,
                            bool light, const std::optional<std::string>& cookie,
                            const std::string& agent, const std::string& gameBase) {
  zem::RefType ref;
  ref.logstuff.logchan = light ? env.discardChannel : env.logActionChannel;
  ref.logstuff.textlogchan = env.logActionChannel;
  // A base that is no absolute URI stays relative; every game-server request made
  // with it then fails with an internal error that the pipeline reports.
  ref.otherstuff.connection =
      zem::ConnectionType{cookie, agent, zem::Uri::parse(gameBase).value_or(zem::Uri()),
                          light ? session.lightpool : session.pagepool};
  ref.otherstuff.sessiondata = session.serversessiondata;
  ref.otherstuff.nestingcounter =
      light ? std::make_shared<zem::MutableCell<int64_t>>(0) : env.serverNestingCounter;
  ref.otherstuff.requestarrived = std::chrono::steady_clock::now();
  ref.stateloaded = false;
  return ref;
}

// Counts a request as read and not yet answered, until released.
class Unanswered {
 public:
  explicit Unanswered(std::shared_ptr<zem::InFlight> count) : count_(std::move(count)) {
    if (count_) count_->enter();
  }
  ~Unanswered() { release(); }
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;
  void release() {
    if (count_) count_->leave();
    count_ = nullptr;
  }

 private:
  std::shared_ptr<zem::InFlight> count_;
};

// A connection whose item the worker takes at once waits up to zem::replySpin on
// the CPU for its answer before it sleeps: pages from a game server nearby are answered
// within it, and a sleeping connection thread costs the worker a wake-up (a system
// call) and the browser the time the thread takes to run. Pages from a server far
// away make it sleep at once.
zem::AdaptiveSpin& replySpin() {
  // Never destroyed: connection threads may still wait while the process ends.
  static zem::NoDestructor<zem::AdaptiveSpin> spin(zem::replySpin);
  return *spin;
}

// Takes the request whole: its body is dropped once its form is made, so a large
// form is held once, not twice, while it waits for its answer.
zem::Response workerReply(const ConnectionEnv& env, zem::Request request) {
  const std::optional<std::string> cookie =
      zem::findHeader(request.headers, zem::KnownHeader::Cookie);
  const zem::Uri uri = withSingleLeadingSlash(request.uri);
  zem::OptFormFields form = requestForm(request.body);
  std::string().swap(request.body);
  const std::string agent =
      upstreamUserAgent(zem::findHeader(request.headers, zem::KnownHeader::UserAgent));
  const std::string gameBase = gameServerBaseText();
  const SessionMapKey key{zem::getSessionHash(cookie), poolAddressText(gameBase)};

  // Held until the reply is in: a session in use is never idle.
  const std::unique_ptr<SessionUse> use = env.sessionMap->use(key);
  const zem::ServerSessionType& session = use->session();
  const bool light = isLightPath(uri.path());
  zem::RefType ref = requestContext(env, session, light, cookie, agent, gameBase);

  WorkItem item{uri, std::move(form), ref, zem::makePending<zem::Response>(),
                ref.otherstuff.nestingcounter};
  zem::Pending<zem::Response> reply = item.reply;
  WorkQueue& queue = light ? *env.lightRequestChannel : *env.pageRequestChannel;
  // Behind other items the wait is long: spinning threads would only take the CPU
  // from the worker.
  const bool first = queue.idle();
  if (!queue.push(std::move(item))) return makeShuttingDownResponse();
  try {
    if (!first) return reply->get();
    zem::AdaptiveSpin::Timed wait(replySpin());
    (void)reply->spinFor(gameAnswersSoon() ? replySpin().next() : std::chrono::microseconds(0));
    return reply->get();
  } catch (const ShuttingDown&) {
    return makeShuttingDownResponse();
  } catch (...) {
    return makeErrorResponse(zem::shownText(std::current_exception()));
  }
}

// The answer of a request that goes no further, whatever the server's state: one
// the reader refused, or one that names another host or asks for a method the
// game would get changed. Prints why, but for what the reader refused (its
// "recverror" line is the caller's).
std::optional<zem::Response> refusal(const ConnectionEnv& env,
                                     const zem::ReceivedRequest& received) {
  if (!received.request.ok()) {
    if (received.refusalStatus == 0) return std::nullopt;
    return makeRefusalResponse(received.refusalStatus);
  }
  std::optional<Refusal> refused =
      refusalOf(received.request.value(), env.port, gameServerBaseText());
  if (!refused) return std::nullopt;
  zem::printLine(refused->line);
  return makeRefusalResponse(refused->status);
}

}  // namespace

void handleConnection(const ConnectionEnv& env, const std::shared_ptr<zem::ByteStream>& stream) {
  // Holds the body's share of the bodies held at once until the request is answered.
  zem::ReceivedRequest received = receiveRequest(env, stream);
  zem::Result<zem::Request>& request = received.request;
  if (!request.ok()) zem::printLine("recverror " + zem::showLeft(request.error()));
  // Told why, the browser need not send the request again; what it still sends
  // is dropped unread by the close.
  if (std::optional<zem::Response> refused = refusal(env, received)) {
    sendAnswer(env, stream, *refused);
    zem::closeConnection(*stream);
    return;
  }
  if (!request.ok()) {
    zem::closeConnection(*stream);
    return;
  }
  Unanswered unanswered(env.answersInFlight);
  // The path as received: "//pelliway-test" is a page request, not the liveness check.
  if (request.value().uri.path() == "/pelliway-test") {
    sendAnswer(env, stream, livenessResponse());
  } else {
    const zem::Response answer = workerReply(env, std::move(request).value());
    // Answered: the body's share is free before the browser takes the answer, so a
    // form it sends as soon as it has this one finds it free.
    received.hold.release();
    sendAnswer(env, stream, answer);
  }
  // Sent: what is left (the browser's own close) need not hold up a stop.
  unanswered.release();
  zem::closeConnection(*stream);
}

void serveConnection(const ConnectionEnv& env, const std::shared_ptr<zem::ByteStream>& stream) {
  try {
    if (!env.dataFilesLoaded->read()) {
      // A request refused once loaded is refused the same way now: the loading
      // answer tells a page of another site that Pelliway runs here.
      std::optional<zem::Response> refused = refusal(env, receiveRequest(env, stream));
      sendAnswer(env, stream, refused ? *refused : makeStillLoadingResponse());
    } else {
      handleConnection(env, stream);
    }
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    zem::printLine((zem::isIoError(error) ? "proxyError IO: " : "proxyError Some: ") +
                   zem::shownText(error));
  }
  if (!stream->isClosed()) zem::closeConnection(*stream);
}

}  // namespace pelliway
