// Minimal handlers for testing the server on its own: each fetches the page through
// the session's connection pool, with the browser's cookie, and answers it as the
// game sent it.
#pragma once

#include "PelliwayServer.h"

namespace pelliway::testing_support {

// 200 with the HTML headers and the fetched body. A failed fetch raises (500).
zem::Response passThroughPageHandler(const zem::Uri& uri, const zem::OptFormFields& form,
                                     const zem::RefType& ref);
// 200 with no header at all and the fetched body, as chat answers are sent.
zem::Response passThroughChatHandler(const zem::Uri& uri, const zem::OptFormFields& form,
                                     const zem::RefType& ref);

}  // namespace pelliway::testing_support
