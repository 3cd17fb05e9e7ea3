// Every bound and tunable of the proxy, each with its unit and what it bounds.
// The places that use one read it from here; there is no second copy of a value.
//
// Two parts: first the limits a player meets (how long, how large, how many, as
// the README's "Limits" section tells them), then the performance tunables, which
// change how fast and how lean the proxy runs but never what a player sees.
//
// Lines starting "//> " are the README's own text for the limits beside them:
// tools/readme-limits.sh copies them, in order, into the README between its
// limits markers, and a test fails when the two differ (tools/readme-limits.sh
// rewrites the README after a change here). The plain comments are the reasons.
//
// Tests shorten a limit through the world (Env::timeLimits, Env::heldBodyBytes with
// ScopedEnvOverride of Zem/Core/Env.h), never by a setter or an option of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zem {

// ============================================================================
// What a player meets
// ============================================================================

// ---- One game-server answer ------------------------------------------------
//> - One answer may hold at most 10 interim (1xx) heads, a head of 1 MB with at most 1,000
//>   header lines, and a body of 64 MB; more is a reading failure. A 417 answer has a
//>   request sent once more at most.

// A server that sends more (an endless run of interim heads, a head or a body
// without end) would otherwise keep the reader busy or fill the memory; passing a
// limit raises AnswerLimitError. The body bound is also a data file's, the
// largest of which is a few MB.
inline constexpr int maxInterimHeads = 10;                // 1xx heads before the final one
inline constexpr size_t maxHeadBytes = 1024 * 1024;       // one head, status line included
inline constexpr size_t maxHeadLines = 1000;              // header lines of one head
inline constexpr size_t maxBodyBytes = 64 * 1024 * 1024;  // one body, however framed

// Redirect hops one fetch follows (pooled and direct together) before it fails:
// more than any page of the game takes, few enough that a loop ends at once.
inline constexpr int maxRedirects = 20;

// ---- Waiting for the game server -------------------------------------------
//> - A game-server answer must be whole within 120 s of its request's write; once one
//>   request's fetch ran out of time, its further game-server reads fail at once, so a
//>   page waits for a stalled game server about 120 s at most.

// A connect that neither succeeds nor fails (a host that drops the packets).
inline constexpr std::chrono::milliseconds gameConnect{30'000};
// A read or write during which not one byte moves.
inline constexpr std::chrono::milliseconds ioWithoutProgress{120'000};
// A connection being closed gets this long to take what was written on it.
inline constexpr std::chrono::milliseconds drainOnClose{2'000};
// A game server's whole answer, from the request's write to the end of its body,
// however steadily the bytes come: the longest a page waits for a stalled server.
inline constexpr std::chrono::milliseconds gameWholeAnswer{120'000};
// An answer written after its request waited in the queue behind other pages
// still gets at least this long, though its request is bounded from its arrival.
inline constexpr std::chrono::milliseconds gameAfterQueue{10'000};

// One game-server connection carries at most this many requests; the game closes
// a connection after about a hundred, and a request that meets that close would
// have to go out again.
inline constexpr int poolRequestsPerConnection = 80;
// A kept connection silent for longer is not trusted any more: the game has most
// likely closed it, so the next request opens a new one. A spare connection is
// trusted as long, counted from its connect.
inline constexpr int poolIdleReconnectSeconds = 60;
// The spare connection is opened this many requests before the one in use has
// carried its last, so the switch waits for no connect: the game server takes a
// while to take a connection on, and the first answer on one opened only when
// needed came late by about as long.
inline constexpr int poolSpareAhead = 10;

// ---- Data files ------------------------------------------------------------
//> - A data-file or version download must be whole within 30 s, and all downloads of the
//>   start-up refresh within 90 s; a download cut short or over 64 MB counts as failed.

// One download of a data file or of the latest version, connect included.
inline constexpr std::chrono::milliseconds dataFileDownload{30'000};
// Every download of the start-up refresh together; past it the refresh fails and
// the proxy serves with what it has, rather than keep the player waiting.
inline constexpr std::chrono::milliseconds startupRefresh{90'000};
// Data files updated within this long are current: the sources change about daily.
inline constexpr int64_t dataFilesCurrentForSeconds = 24 * 60 * 60;
// An update attempt holds off the next one for this long, so a host that is down
// does not slow every start.
inline constexpr int64_t dataFileAttemptBlocksSeconds = 120 * 60;

// ---- Browser requests ------------------------------------------------------
//> - A request line is exactly a method, one blank, a target (a path, an absolute URI, or
//>   `*` with OPTIONS), one blank and `HTTP/1.x`; header names are tokens. Anything else,
//>   two `Content-Length` values that differ, `Content-Length` beside
//>   `Transfer-Encoding`, a coding other than one `chunked`, a chunk size that is not
//>   hexadecimal and a chunk longer than its size line says are answered 400 and go no
//>   further. The printed `recverror` line of a refused request shows at most 200 bytes
//>   of it, with the values of its "pass" parameters, and of a `Cookie` or
//>   `Authorization` line, as "...".
//> - A browser request may have a head of 64 KB (16 KB a line) and a body of 8 MB; a
//>   larger one is answered 431 or 413 and goes no further. A body that ends before its
//>   length (or its last chunk) is dropped, never forwarded. A browser gets 30 s to send
//>   its request and 60 s to take its answer.

// How much of what came a failure text (and so the `recverror` line) quotes:
// enough to see what the request was, too little to spill a form.
inline constexpr size_t quotedInputBytes = 200;
// Any web page the player visits can send the proxy a request, so the reader
// never takes in more than these: past them it stops reading and refuses.
inline constexpr size_t browserHeadBytes = 64 * 1024;  // the whole head, blank lines before it
inline constexpr size_t browserLineBytes = 16 * 1024;  // one line of the head, its end included
inline constexpr size_t browserBodyBytes = 8 * 1024 * 1024;  // the body, however framed
// A browser that sends its request this slowly, or not at all, frees its thread.
inline constexpr std::chrono::milliseconds browserRequestRead{30'000};
// A browser that never reads its answer frees its thread and the answer's memory.
inline constexpr std::chrono::milliseconds browserAnswerTake{60'000};

//> - The bodies of the browser requests held at once (read and not yet answered) come to
//>   32 MB at most, four at the body limit: the page worker takes one page at a time, so
//>   the others only wait, and a web page that posts dozens of large forms at once would
//>   otherwise have the proxy hold them all. A body that does not fit beside the others
//>   is answered 503 "Error: Pelliway holds too many large requests at once. Try again
//>   soon." before it is read, and goes no further.

// The request bodies held at once, across all connections. One worker serves the
// pages one at a time, so the bodies of the others only wait; a player's own pages
// rarely post more than one large form at once, while a web page that posts dozens
// would otherwise have the proxy hold them all (and handle each several times its
// size).
inline constexpr size_t heldBodyBytes = 4 * browserBodyBytes;

// ---- What lines show -------------------------------------------------------
//> - Printed lines and the text logs show at most 4 KB of any one form name, value or
//>   body: its start, then "...[N bytes left out]". The page-load log keeps the whole
//>   page and its parameters.

// A form at the body limit would otherwise fill the logs with megabytes per line.
inline constexpr size_t lineExcerptBytes = 4096;

// ---- The stop --------------------------------------------------------------
//> - SIGINT or SIGTERM stop the proxy: it stops accepting, answers the requests still
//>   queued 503 "Pelliway is shutting down", lets the page in flight finish, waits for the
//>   page-load rows of the pages answered, and writes what is queued (page-load rows,
//>   state changes, log lines), about 3 seconds in all; past that the page in flight is
//>   answered 503 too, "Stopped before everything queued was written." is printed and
//>   the exit status is 1.

// How long a stop lets the request in flight and the queued writes take: a page
// and a commit of each log, with room, yet short enough that a player's stop is
// never left waiting.
inline constexpr std::chrono::milliseconds stopBudget{3'000};
// How long a stop past its budget still lets the connections send their answers.
inline constexpr std::chrono::milliseconds stopAnswerGrace{500};
// How long the end of the databases lets each writer finish what is queued (past
// a stop that has waited for them already, only a writer that hangs meets it).
inline constexpr std::chrono::seconds databaseStopWait{5};

// ---- Idle sessions ---------------------------------------------------------
//> - A browser session silent for 30 minutes closes its game-server connection and ends
//>   its pool's threads; its state and its cached script instances (with their globals)
//>   stay, and the next request, or a script's next fetch, opens a new connection.

// Long past any pause of a playing player, short enough that a closed tab does not
// keep threads and a connection for the rest of the day.
inline constexpr std::chrono::milliseconds sessionIdleSpan{30 * 60'000};
// The sweeper looks for idle sessions four times per idle span, within these.
inline constexpr std::chrono::milliseconds sessionSweepLeast{10};
inline constexpr std::chrono::milliseconds sessionSweepMost{60'000};

// ---- Owed state writes -----------------------------------------------------

// While a state database owes writes and nothing else comes to it, how long its
// writer waits before it tries them again: soon at first, then less and less
// often (doubling up to the last), each failing try printing its lines.
inline constexpr std::chrono::seconds stateRetryFirst{1};
inline constexpr std::chrono::seconds stateRetryLast{60};

// ---- Nesting ---------------------------------------------------------------

// Deeper nesting than any answer of the game needs; refusing it keeps the
// recursive serialiser and the callers' walks off the end of the stack.
inline constexpr size_t jsonMaxDepth = 512;
// A JSON reply handed to a script deeper than this is refused before it can
// exhaust the host thread's stack or the script stack (every level holds a table
// and a key while it is filled).
inline constexpr int scriptJsonMaxDepth = 1000;

// ============================================================================
// Performance tunables
// ============================================================================

// ---- Spins -----------------------------------------------------------------
// A thread woken from sleep costs about 50 us on these machines; a wait that is
// about to end is cheaper on the CPU. A spin only spins while most of its recent
// waits ended within it, so a game server far away makes it sleep at once.

// The recent waits of a kind that count, and how many of them must have ended
// within the spin for it to spin (unless a wait says otherwise): a spin that fails
// burns about twenty times what a wake-up costs.
inline constexpr int spinWindow = 8;
inline constexpr int spinShortWaits = spinWindow - 1;
// Pauses between two looks at the clock while spinning.
inline constexpr int spinPausesPerClockLook = 64;

// The page worker's wait for the next page: a browser asks for pages in bursts (a
// page, its frames, the next page a script clicks).
inline constexpr std::chrono::microseconds nextPageSpin{1000};
// Pages of a burst come close together but not all within the spin: while this
// many of the last eight waits were short, the spin still saves more wake-ups than
// it burns.
inline constexpr int nextPageSpinShortWaits = 4;
// The page's thread's wait for the game's answer: a server nearby answers within it.
inline constexpr std::chrono::microseconds answerSpin{1000};
// The connection thread's wait for the worker's reply: a page with loaded state
// and a server nearby is done within it.
inline constexpr std::chrono::microseconds replySpin{1000};

// ---- Thread cache ----------------------------------------------------------
// Creating a thread costs tens of microseconds, paid several times per page; a
// thread that finished its body waits this long for another before it ends.
inline constexpr std::chrono::seconds idleThreadWait{5};
// A burst of connections leaves no more than this many threads waiting afterwards.
inline constexpr size_t idleThreadsKept = 64;

// ---- Fresh script states ---------------------------------------------------
// A page without loaded state runs two fresh instances, each of a level of its
// own; a stock this size covers the pages of a few milliseconds at full speed
// between two top-ups.
inline constexpr size_t freshStateStock = 16;
// A top-up starts once the stock is this low, not after every take, and early
// enough that pages keep finding states while the keeper makes more.
inline constexpr size_t freshStateTopUpBelow = freshStateStock * 3 / 4;
// States given back within this span of the first are closed together: a page's
// two closes cost its thread one wake-up of the keeper at most.
inline constexpr std::chrono::milliseconds freshStateCloseGather{2};
// Inputs of a run (or a page submission) of at least this many bytes have the
// state's garbage collected once they are taken. A cached state collects only as
// it allocates, so a large form or page would otherwise stay in each of the page's
// script states (and a script's own copies of it beside) until their next runs:
// several times its size at once. Ordinary pages stay well below it.
inline constexpr size_t collectAfterInputBytes = 1024 * 1024;

// ---- Gathered writes -------------------------------------------------------
//> - Page-load rows and text-log lines reach the disk within about 100 ms of being
//>   queued, those that come within it together; a crash or a power cut can take
//>   what was queued in that time with it (a stop writes everything queued).
// A page log commits with full sync: at a script's pace a commit per row cost more
// CPU than the rest of the page's road. Nobody waits for a row, so rows that come
// within this much of each other share a commit.
inline constexpr std::chrono::milliseconds pageLogGather{100};
// A page queues some fifty lines over its whole road, the game's answer included;
// gathered this long, they cost the page's threads a wake-up of the writer about
// once a page, or less, rather than one per line or per step.
inline constexpr std::chrono::milliseconds textLogGather{100};

// ---- SQLite ----------------------------------------------------------------
// How long a statement waits for a lock held by another connection to the same
// file (a report reader beside the writer thread) before it fails as busy.
inline constexpr int sqliteBusyTimeoutMs = 10000;
// Statements prepared once per connection: a writer runs the same few texts (a
// page-load row, its savepoint, the commit) thousands of times. Texts of more than
// one statement are never kept; a full cache is emptied and starts again.
inline constexpr size_t keptStatements = 64;

// ---- Patterns --------------------------------------------------------------
// Compiled regular expressions kept by their text: the session key alone is
// matched several times per page; past this many the one used longest ago goes.
inline constexpr size_t compiledPatterns = 256;

// ---- Memory ----------------------------------------------------------------
// Blocks of this size and more (a form near the body limit) are mappings of their
// own, given back to the system when freed. Left to itself, the allocator raises
// that threshold once such a block is freed and serves the next ones from the heaps
// of the threads, which keep what a large request took long after it was answered
// and may not lend it to each other. A page (up to a few MB) stays on the heaps.
inline constexpr size_t mmapThresholdBytes = 4 * 1024 * 1024;
// The heaps' free top is kept up to this size: a block mapped afresh for each copy
// of a page, or a heap given back after each page, costs a page fault per 4 KB of
// it (a 3 MB page took 117 ms of CPU, mostly faults, that way).
inline constexpr size_t trimThresholdBytes = 32 * 1024 * 1024;
// A text at least this long makes room for itself at once in the notation's
// writer, rather than growing the output step by step.
inline constexpr size_t longTextBytes = 64 * 1024;

// ---- Sockets ---------------------------------------------------------------
// One read from a socket takes at most this much.
inline constexpr size_t socketReadBytes = 64 * 1024;
// A block written of this size or more goes out at once behind what is buffered:
// a body at its size limit is not copied first.
inline constexpr size_t directWriteBytes = 1024 * 1024;

}  // namespace zem
