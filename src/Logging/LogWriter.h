// The writing side of the text logs. A log call queues one LogLine, holding only the
// clock readings and the parts of its line; the writer thread of the channel
// formats the lines and appends all that one wake-up gathered with one write per
// file, keeping every file open from one wake-up to the next.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zem/Base/Time.h"
#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"

namespace pelliway::logging {

// One line of a text log as queued: which file, which form, and its parts. Queued as
// a log action; run on its own (not by a LogWriter) it appends itself to its file
// at once, opening and closing it, and raises IoError when that fails (a line of
// the script log prints its failure instead).
struct LogLine {
  enum class Form {
    Text,      // `text` as it is
    Url,       // "text: url"
    Start,     // "  [<start, 35 wide> <marks>>] text"
    End,       // "  [<end, 35 wide> <marks><] text (<ms, %7.1f>ms)"
    Timed,     // "[<ms, %8.1f>ms] text"
    Download,  // label, two blanks, parameters, each in the text notation
  };

  std::string_view file;  // one of the names of logFileNames(), which outlive it
  Form form = Form::Text;
  // A failed append is printed as "lua_log_line error:" and its text, not as the
  // writer's "writelog error: ".
  bool scriptLog = false;
  std::string text;  // the label or message; for Download, the label when not a URI
  zem::UtcTime start, end;
  int64_t depth = 0;            // open intervals: the number of ":" marks
  std::optional<zem::Uri> url;  // Url; Download with a URI label (labelIsUri)
  bool labelIsUri = false;
  bool labelShown = false;        // Download: `text` is the label in its text notation
  zem::OptFormFields parameters;  // Download: shown with their secrets hidden...
  std::string shownParameters;    // ...unless the parameters came already shown
  bool parametersShown = false;

  // The line's text, without its line feed.
  std::string format() const;
  void operator()() const;
};

// The four files of the text logs, in the working directory.
struct LogFileNames {
  std::string timing, lua, http, downloads;
};
const LogFileNames& logFileNames();
// The name of logFileNames() equal to `fileName`; empty when it is none of them.
std::string_view knownLogFile(std::string_view fileName);

// The writer of one log channel. Used by one thread only; closes its files when
// destroyed.
class LogWriter {
 public:
  LogWriter() = default;
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Runs the actions in queue order. Lines are gathered and appended together;
  // any other action runs once the lines queued before it are written, so an
  // action that marks a point in the queue sees every earlier line on disk. A
  // failure is printed and goes no further (runLogAction). With `emptyEnds`, an
  // empty action ends the run: false is returned and what follows it is dropped.
  bool run(std::deque<zem::LogAction>& actions, bool emptyEnds);

  // Files opened so far: once per file, and again when a file was removed or
  // renamed meanwhile.
  size_t opens() const { return opens_; }

 private:
  struct OpenFile {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::string pending;  // the gathered lines, each with its line feed
  };
  struct Gathered {
    OpenFile* file;
    bool scriptLog;
  };

  void gather(const LogLine& line);
  void flush();
  // An open descriptor for `name`, opened anew when the name leads elsewhere now.
  // Raises IoError.
  int descriptorFor(const std::string& name, OpenFile& file);

  std::map<std::string, OpenFile, std::less<>> files_;
  std::vector<Gathered> gathered_;
  size_t opens_ = 0;
};

}  // namespace pelliway::logging
