#pragma once
// ProxyError: the error record of the program's commands and of the proxy. The code is
// always one of the fixed "TR-50xx" texts below, never built at run time; the detail says
// what happened.

#include <string>
#include <string_view>

namespace tarnvale::common {

struct ProxyError {
  std::string_view code;
  std::string detail;

  // connection: the connection-level failure TR-5071 with `detail`.
  static ProxyError connection(std::string detail);
};

// display: "<code>: <detail>".
std::string display(const ProxyError& err);
// debug: `ProxyError { code: "...", detail: "..." }`.
std::string debug(const ProxyError& err);

namespace codes {
// Each code keeps its catalogued text; the name says what the code reports.
// TR-5001: no configuration next to the executable.
inline constexpr std::string_view kConfigMissing = "TR-5001";
// TR-5002: the configuration (or the gate key in it) cannot be used.
inline constexpr std::string_view kConfigInvalid = "TR-5002";
// TR-5003: the configuration cannot be written, or a secret cannot be drawn for a file.
inline constexpr std::string_view kConfigWrite = "TR-5003";
// TR-5004: prompting or reading standard input failed or was refused.
inline constexpr std::string_view kPrompt = "TR-5004";
// TR-5005: the enrollment key or blob is missing or rejected, or the vault host not confirmed.
inline constexpr std::string_view kEnrollmentRefused = "TR-5005";
// TR-5006: `init` found a configuration already in place.
inline constexpr std::string_view kConfigExists = "TR-5006";
// TR-5007: a file the program makes (CA, leaf key, token, bundle) cannot be made or stored.
inline constexpr std::string_view kFileCreate = "TR-5007";
// TR-5008: an existing file the program reads (CA, token) cannot be read or used.
inline constexpr std::string_view kFileLoad = "TR-5008";
// TR-5009: a path cannot be resolved, is a link, or holds text the program refuses.
inline constexpr std::string_view kPathRefused = "TR-5009";
// TR-5010: the listen address is refused or cannot be bound.
inline constexpr std::string_view kListen = "TR-5010";
// TR-5011: `run`: no proxy accepts connections on the listen address.
inline constexpr std::string_view kProxyNotListening = "TR-5011";
// TR-5012: `run`: the agent's command could not be started.
inline constexpr std::string_view kAgentNotStarted = "TR-5012";
// TR-5013: a setting in the environment has a value the program cannot use.
inline constexpr std::string_view kSettingInvalid = "TR-5013";
// TR-5014: the decision log cannot be opened or written.
inline constexpr std::string_view kAuditLog = "TR-5014";
// TR-5015: TARNVALE_PROXY_HTTP2 names no HTTP/2 mode.
inline constexpr std::string_view kHttp2SettingInvalid = "TR-5015";
// TR-5016: TARNVALE_PROXY_INJECT names no known set of places.
inline constexpr std::string_view kInjectSettingInvalid = "TR-5016";
// TR-5017: proxy-agents.json cannot be read or holds no valid agents (a link, a file
// writable by others, over its size limit, not strict JSON, a bad name, token or rule).
inline constexpr std::string_view kAgentsFileInvalid = "TR-5017";
// TR-5018: a named agent's name is not 1 to 64 of a-z, 0-9, ".", "_" and "-", or is the seed's.
inline constexpr std::string_view kAgentNameInvalid = "TR-5018";
// TR-5019: no agent has the name given.
inline constexpr std::string_view kAgentUnknown = "TR-5019";
// TR-5020: `agent add` named an agent that exists already.
inline constexpr std::string_view kAgentExists = "TR-5020";
// TR-5021: a policy rule given on the command line is not a rule, or not one the agent has.
inline constexpr std::string_view kAgentRuleInvalid = "TR-5021";
// TR-5030: a reference is left that the proxy will not resolve or forward.
inline constexpr std::string_view kUnresolvedReference = "TR-5030";
// TR-5031: the vault's search reply has an unexpected shape.
inline constexpr std::string_view kSearchShape = "TR-5031";
// TR-5032: no entry has the referenced title.
inline constexpr std::string_view kTitleNotFound = "TR-5032";
// TR-5033: more than one entry has the referenced title.
inline constexpr std::string_view kTitleAmbiguous = "TR-5033";
// TR-5034: the entry has no field with the referenced name.
inline constexpr std::string_view kFieldNotFound = "TR-5034";
// TR-5035: the field's tier is one the proxy must not inject.
inline constexpr std::string_view kFieldTierRefused = "TR-5035";
// TR-5036: a field cannot be decrypted, or its value is not a valid header value.
inline constexpr std::string_view kSecretUnusable = "TR-5036";
// TR-5037: the entry is not bound to the request's destination.
inline constexpr std::string_view kNotBoundToDestination = "TR-5037";
// TR-5038: the vault answered a search with a count but no entry.
inline constexpr std::string_view kCountOnlyReply = "TR-5038";
// TR-5039: the agent's policy does not let it use the credential (its title, the request's
// method or its path is outside the agent's rules); the agent gets a 403.
inline constexpr std::string_view kAgentPolicyRefused = "TR-5039";
// TR-5050: an exchange with the vault failed, or a URL-match reply has an unexpected shape.
inline constexpr std::string_view kVaultExchange = "TR-5050";
// TR-5051: more than one entry matches the URL.
inline constexpr std::string_view kMatchAmbiguous = "TR-5051";
// TR-5052: the matched entry has no field the proxy knows how to inject.
inline constexpr std::string_view kNoFieldShape = "TR-5052";
// TR-5053: the header built from a matched entry is not a valid header value.
inline constexpr std::string_view kMatchHeaderInvalid = "TR-5053";
// TR-5054: the matched entry is not bound to the upstream host.
inline constexpr std::string_view kMatchNotBound = "TR-5054";
// TR-5070: the destination is blocked, does not match the tunnel, or failed.
inline constexpr std::string_view kUpstream = "TR-5070";
// TR-5071: the agent's connection failed or broke its protocol.
inline constexpr std::string_view kConnection = "TR-5071";
// TR-5072: a body made no progress within the idle limit.
inline constexpr std::string_view kBodyIdle = "TR-5072";
// TR-5073: a body passed the absolute transfer deadline.
inline constexpr std::string_view kBodyDeadline = "TR-5073";
// TR-5074: every tunnel slot is busy.
inline constexpr std::string_view kSlotsBusy = "TR-5074";
// TR-5075: a CONNECT without the right proxy credential (the 407 refusal, in the decision log).
inline constexpr std::string_view kProxyCredentialRefused = "TR-5075";
// TR-5076: a response to a request that received a secret cannot be scanned for it (a
// content coding the proxy cannot undo); the agent gets a 502 and none of the body, or, when
// the body is what cannot be scanned (corrupt data, a gRPC message refused), the body is cut
// off there.
inline constexpr std::string_view kResponseUnscannable = "TR-5076";
// TR-5077: secrets written into a request came back in its response and were replaced.
inline constexpr std::string_view kSecretsScrubbed = "TR-5077";
}  // namespace codes

}  // namespace tarnvale::common
