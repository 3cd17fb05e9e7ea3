// Game data kept by the proxy, and the coloured message block that the page
// pipeline puts into a game page.
#pragma once

#include <string>

namespace pelliway {

// The page with a preformatted block showing `message` in `colour` (a CSS colour).
// On a page with the game's layout the block goes just above the last main content
// table; otherwise it goes in front of the whole page. The message is inserted as
// it is (HTML in it takes effect); the rest of the page is kept byte for byte.
std::string add_message_to_page(const std::string& colour, const std::string& message,
                                const std::string& page);

// add_message_to_page in red: how every failure is shown inside a page.
std::string add_error_message_to_page(const std::string& message, const std::string& page);

}  // namespace pelliway
