// The viewer routes' text functions over outside input: query values, the
// browser label of a user agent, the address of a candidate, the relay path
// and Location of the WHEP proxy, and the freeze report's log line. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "streaming/viewer/viewerserver.h"

namespace vxshell {

// The value of key in the request's query: the text after the first
// "key=" up to the next "&", when that occurrence starts the query or
// follows an "&"; empty otherwise. Not decoded.
std::string queryParam(const vxsrv::Request& request, std::string_view key);

// "Chrome · Windows", "Safari · iOS", "Browser" ... of a user agent.
std::string describeUserAgent(std::string_view userAgent);

// The address part of the relay's candidate text "type/udp/address/port",
// or the first dotted quad of another text.
std::string candidateAddress(std::string_view candidate);

// A number of a player's report object: integers as they are (unsigned
// ones beyond the range at its top), fractions truncated, anything else and
// a missing key 0.
int64_t integerField(const nlohmann::json& report, const char* key);

// Outside text on its way into the stream log: control characters
// (including CR and LF) removed, cut to at most maxBytes without splitting
// a UTF-8 sequence.
std::string logSafeText(std::string_view text, std::size_t maxBytes);

// The relay's path for a request to "/whep" or below "/whep/": "/live/whep" and
// the rest of the path; a POST to "/whep" itself carries the viewer's name
// (the query's first "name=" value, at most 72 bytes, still percent-encoded)
// as "?name=", unless it holds a byte that is no query text. nullopt for
// another path, or when the rest is not a session id (letters, digits, "-",
// "_").
std::optional<std::string> relayWhepPath(const vxsrv::Request& request);
// True for what may follow a WHEP endpoint path: nothing, or "/" and a
// session id of letters, digits, "-" and "_".
bool whepSessionRestValid(std::string_view rest);

// The relay's Location as the browser must see it: the path of an absolute
// URL, "/live/whep" turned into "/whep".
std::string viewerLocation(std::string value);

// The stream log line of a freeze report body ("freeze-client: kind=...
// reason=... ms=... von=peer"), its texts cut and cleaned; nullopt when the
// body is no JSON object.
std::optional<std::string> freezeLogLine(std::string_view body, const std::string& peer);

}  // namespace vxshell
