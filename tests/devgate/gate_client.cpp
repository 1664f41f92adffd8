/*
 * Plays the initiating side of one gate exchange. The request is encoded with its token, written
 * into handshake message 1 and posted as base64 text over HTTPS; the answer is then taken through
 * the same layers in reverse until a decoded reply remains. The first step that fails ends the
 * exchange and leaves its name in the result. Tokens are minted separately, so a caller can alter
 * one before sending it.
 */
#include "tests/devgate/gate_client.hpp"

#include <memory>

#include <curl/curl.h>

#include "libs/core/codec.hpp"
#include "libs/core/token.hpp"
#include "libs/noise/handshake.hpp"

namespace tarnvale::testing {
namespace {

// libcurl may call this several times for one body, so it appends. Returning a count other than
// the one received would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Takes the result by value, so the HTTP status and body gathered before the failure reach the
// caller too.
ExchangeResult stopped(ExchangeResult out, std::string where) {
  out.failure = std::move(where);
  return out;
}

}  // namespace

HttpResult https_post(const std::string& url, const std::string& body,
                      const std::filesystem::path& ca_file) {
  HttpResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned_curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: text/plain"), &curl_slist_free_all);
  CURL* curl = owned_curl.get();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl does not copy this buffer, so body must live until the transfer ends. The explicit
  // size below spares libcurl from looking for a terminating zero.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  // Clears the default certificate directory, leaving ca_file as the source of trusted roots.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (curl_easy_perform(curl) == CURLE_OK) {
    // A 404 or 413 also lands here, because an HTTP error status is still a completed transfer.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    // libcurl can fail without filling the buffer; the fallback text keeps curl_error from being
    // empty then.
    result.curl_error = error[0] != 0 ? error : "transfer failed";
  }
  return result;
}

std::string mint_token(const AgentIdentity& agent) {
  auto token = core::mint_wire_token(agent.vault_id, agent.agent_id, agent.l2);
  return token ? std::string(token->text()) : std::string();
}

ExchangeResult exchange(const std::string& url, const std::filesystem::path& ca_file,
                        core::ByteView gate_key, const std::string& token,
                        const std::string& action, const std::optional<nlohmann::json>& content) {
  ExchangeResult out;
  auto payload = core::encode_request(action, token, content);
  if (!payload) return stopped(std::move(out), "encode_request");
  auto keys = noise::InitiatorKeys::draw();
  if (!keys) return stopped(std::move(out), "keys");
  auto message1 = noise::write_message_1(gate_key, *payload, std::move(*keys));
  if (!message1) return stopped(std::move(out), "write_message_1");
  out.http = https_post(url, core::base64_encode(message1->message), ca_file);
  // A failed transfer has status 0 and stops here as well, with the reason in http.curl_error.
  if (out.http.status != 200) return stopped(std::move(out), "http");
  auto message2 = core::base64_decode(out.http.body);
  if (!message2) return stopped(std::move(out), "reply not base64");
  // The answer can be read only with the handshake state left over from message 1, which is used
  // up here.
  auto reply_payload = noise::read_message_2(std::move(message1->pending), *message2);
  if (!reply_payload) return stopped(std::move(out), "read_message_2");
  auto reply = core::decode_reply(*reply_payload);
  if (!reply) return stopped(std::move(out), "decode_reply");
  out.reply = std::move(*reply);
  return out;
}

}  // namespace tarnvale::testing
