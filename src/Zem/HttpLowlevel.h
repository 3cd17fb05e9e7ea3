// The HTTP message codec for both sides of the proxy: the byte stream, the message
// records, the game-server response reader and the browser request reader/writer.
// Our own code; no HTTP library is used.
#pragma once

#include "Zem/Core/ByteStream.h"                 // IWYU pragma: export
#include "Zem/HttpLowlevel/BrowserConnection.h"  // IWYU pragma: export
#include "Zem/HttpLowlevel/HeldBodies.h"         // IWYU pragma: export
#include "Zem/HttpLowlevel/Message.h"            // IWYU pragma: export
#include "Zem/HttpLowlevel/ResponseReader.h"     // IWYU pragma: export
