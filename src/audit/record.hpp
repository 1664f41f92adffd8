#pragma once
// The decision log's records: one JSON object per line, its members always in the order
// the encoders below write them, so a reader may rely on position as well as name. A
// member that does not apply is left out, never written as null.
//
// Texts from outside the program (hosts, paths, methods, titles, header names) are
// written as JSON strings: '"' and '\' escaped, every control character (U+0000..U+001F,
// U+007F) and every invisible or direction-changing character (U+0080..U+009F, U+061C,
// U+200B..U+200F, U+2028..U+202E, U+2060..U+2064, U+2066..U+2069, U+FEFF) as "\uXXXX",
// and each byte that is not part of well-formed UTF-8 as "\ufffd". A line therefore is
// always valid UTF-8 with no raw control character, and a person reading it sees where
// something was hidden. No record carries a header value, a query, a body or a secret:
// the types below have no place for one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::audit {

using WallClock = std::chrono::system_clock;

// append_json_string: appends `text` to `out` as a quoted JSON string, escaped as above.
void append_json_string(std::string& out, std::string_view text);

// rfc3339_millis: `time` in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string rfc3339_millis(WallClock::time_point time);

// JsonLine: one JSON object built member by member, in the order the members are added.
class JsonLine {
 public:
  JsonLine();
  // text: a member whose value is outside text, escaped. Member names (here and below) are
  // the log's own plain ASCII names, written as they are.
  JsonLine& text(std::string_view key, std::string_view value);
  JsonLine& number(std::string_view key, std::uint64_t value);
  // json: a member whose value is already encoded JSON.
  JsonLine& json(std::string_view key, std::string_view encoded);
  // finish: the object's text, without a line end. Called once, last.
  std::string finish();

 private:
  // Room for a request record of the usual size, taken once.
  static constexpr std::size_t kLineRoom = 512;
  void key(std::string_view name);
  std::string out_;
};

enum class Decision { kForwarded, kRefused, kFailed };
std::string_view decision_text(Decision decision);

// InjectedCredential: one credential written into a request: `name` is "Title/field" for
// a reference, the entry's title for a URL match; `place` where it went ("header:<name>",
// "query:<param>", "path", "basic", "form:<field>", "json:<pointer>", "multipart:<part>").
// Encoded as {"ref"|"match": name, "header": <name> (for a header only), "place": place}.
struct InjectedCredential {
  bool by_reference = true;
  std::string name;
  std::string place;
};

// RequestRecord: one request inside a tunnel. `code` empty and `upstream` empty are left
// out, and so is a negative `ttfb` (the default: no response head came from the
// destination). Byte counts are what crossed the agent's connection for this request
// (TLS records included).
struct RequestRecord {
  std::string id;
  // The HTTP/2 stream the request arrived on; 0 (left out) over HTTP/1.1.
  std::uint32_t stream = 0;
  std::string client;
  // The agent whose proxy credential opened the tunnel ("tarnvale" for the seed's).
  std::string agent;
  std::string method;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  Decision decision = Decision::kForwarded;
  std::string_view code;
  unsigned status = 0;
  std::vector<InjectedCredential> injected;
  // Values written into the request that its response carried back and that were
  // replaced; left out for a request that received no secret.
  std::optional<std::uint64_t> scrubbed;
  std::string upstream;
  std::chrono::milliseconds vault{0};
  std::chrono::milliseconds ttfb{-1};
  std::chrono::milliseconds total{0};
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
};

// ConnectRecord: a CONNECT the proxy refused with a fixed reply (`status`) before any
// tunnel existed. `agent` is the agent the credential proved, or for a 407 the known agent
// the credential named (never a name no agent has); left out when empty.
struct ConnectRecord {
  std::string id;
  std::string client;
  std::string agent;
  std::string host;
  std::uint16_t port = 0;
  std::string_view code;
  unsigned status = 0;
};

// TunnelRecord: the end of one tunnel. `protocol` is the one the tunnel spoke ("http/1.1"
// or "h2"; left out when empty: the handshake never completed). `reason` is one of the
// fixed words of TunnelEnd; `code` (left out when empty) is the code of the error that
// ended it. `goaway` is the error code's name of a GOAWAY the proxy sent for a violation of
// the protocol, and `goaway_reason` its short reason (both left out when empty).
struct TunnelRecord {
  std::string id;
  std::string client;
  std::string agent;
  std::string host;
  std::uint16_t port = 0;
  std::string_view protocol;
  std::uint64_t requests = 0;
  std::string_view reason;
  std::string_view code;
  std::string_view goaway;
  std::string goaway_reason;
  std::chrono::milliseconds duration{0};
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
};

// Why a tunnel ended.
namespace tunnel_end {
inline constexpr std::string_view kClosed = "closed";    // the agent closed it
inline constexpr std::string_view kIdle = "idle";        // no request within the limit
inline constexpr std::string_view kRefused = "refused";  // a request or frames it will not serve
inline constexpr std::string_view kHandshake = "handshake";  // the agent's TLS never completed
inline constexpr std::string_view kError = "error";          // an I/O or deadline failure
}  // namespace tunnel_end

// WebSocketRecord: the end of one WebSocket session, named by the request that opened it.
// `reason` is one of the fixed words of websocket_end.
struct WebSocketRecord {
  std::string id;
  std::string client;
  std::string agent;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string_view reason;
  std::chrono::milliseconds duration{0};
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
};

// Why a WebSocket session ended.
namespace websocket_end {
inline constexpr std::string_view kAgentClosed = "agent closed";
inline constexpr std::string_view kUpstreamClosed = "upstream closed";
inline constexpr std::string_view kIdle = "idle";    // no byte either way within the limit
inline constexpr std::string_view kError = "error";  // an I/O failure on either side
}  // namespace websocket_end

// encode: the record's line at `now` (without a line end). Members, in order:
//   request: ts, event "request", id, stream?, client, agent?, method, host, port, path,
//            decision, code?, status, injected, scrubbed?, upstream?, vault_ms, ttfb_ms?,
//            total_ms, bytes_up, bytes_down
//   connect: ts, event "connect", id, client, agent?, method "CONNECT", host, port, decision
//            "refused", code, status
//   tunnel:  ts, event "tunnel", id, client, agent?, host, port, protocol?, requests, reason,
//            code?, goaway?, goaway_reason?, duration_ms, bytes_up, bytes_down
//   websocket: ts, event "websocket", id, client, agent?, host, port, path, reason,
//            duration_ms, bytes_up, bytes_down
// An empty agent is left out.
std::string encode(const RequestRecord& record, WallClock::time_point now = WallClock::now());
std::string encode(const ConnectRecord& record, WallClock::time_point now = WallClock::now());
std::string encode(const TunnelRecord& record, WallClock::time_point now = WallClock::now());
std::string encode(const WebSocketRecord& record, WallClock::time_point now = WallClock::now());

}  // namespace tarnvale::audit
