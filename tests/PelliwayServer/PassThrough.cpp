/*
 * Fetches a page through the pool of the session in the given context, blocks until the result is
 * there, and wraps it as an answer. The two handlers differ only in the headers they add, and an
 * exception from the fetch passes through to the caller.
 */
#include "PelliwayServer/PassThrough.h"

#include "PelliwayServer/Responses.h"
#include "Zem/Client/Http.h"

namespace pelliway::testing_support {

zem::Response passThroughPageHandler(const zem::Uri& uri, const zem::OptFormFields& form,
                                     const zem::RefType& ref) {
  zem::FetchResult fetched = zem::fetchPooled(ref, uri, form, false)->get();
  return makeHtmlResponse(fetched.page, fetched.uri, {});
}

zem::Response passThroughChatHandler(const zem::Uri& uri, const zem::OptFormFields& form,
                                     const zem::RefType& ref) {
  zem::FetchResult fetched = zem::fetchPooled(ref, uri, form, false)->get();
  return makeOkResponse(fetched.page, fetched.uri, {});
}

}  // namespace pelliway::testing_support
