// The safe file write: a file replaced in one step, never seen half-written. The
// other platform services are in Platform/Services.h.
#pragma once

#include <string>

namespace pelliway {

// Replaces `target` with `text` followed by one line feed, in one step: the text
// goes to a new, uniquely named file "temp-file<number>.tmp" created exclusively in
// `directory` (which should be on the target's file system), is flushed to disk
// and then renamed over the target. A reader of the target sees the old content or
// the new, never a part. On any failure the temporary file is removed, the target
// is left as it was and IoError is raised. Safe to call from several threads.
void safeWriteFile(const std::string& target, const std::string& directory,
                   const std::string& text);

// The same replacement with exactly `bytes` as the new content (nothing added).
void replaceFileAtomically(const std::string& target, const std::string& directory,
                           const std::string& bytes);

// Removes the temporary files "temp-file<number>.tmp" that writes cut short (a
// process killed while writing) left in `directory`; returns how many. For the
// start-up, before anything writes there. A missing directory has none.
size_t removeLeftoverTempFiles(const std::string& directory);

}  // namespace pelliway
