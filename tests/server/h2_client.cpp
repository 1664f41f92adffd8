/*
 * Runs one nghttp2 client session in memory and carries its bytes through the Agent: flush drains
 * the frames nghttp2 has ready, the receive loops feed back what arrives, and the callbacks file
 * the results by stream id. Submitting only queues a request, so nothing reaches the peer until
 * flush, reset or one of the loops runs. The submit path and the close callback share open_, the
 * number of unfinished streams, and run ends when it reaches zero. Request bodies wait in
 * uploads_, from which nghttp2 pulls them while frames are being drained.
 */
#include "tests/server/h2_client.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarnvale::testing {
namespace {

// The result points into both strings without copying them, so they must live until the submit
// call returns; with no flags set nghttp2 makes its own copies there. The const_cast is needed
// only because nghttp2_nv declares non-const pointers.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> nvs(const H2Fields& fields) {
  std::vector<nghttp2_nv> out;
  // Binding by reference matters: the entries must point into the caller's fields, not into a loop
  // copy that dies at the end of each pass.
  for (const auto& [name, value] : fields) out.push_back(nv(name, value));
  return out;
}

H2Client& of(void* user) { return *static_cast<H2Client*>(user); }

}  // namespace

// Returns the first match, comparing letter case exactly. HTTP/2 field names travel in lower case,
// so ask for "content-type", not "Content-Type".
std::optional<std::string> H2Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool h2_fields_contain(const H2Fields& fields, std::string_view name, std::string_view value) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& field) {
    return field.first == name && field.second == value;
  });
}

H2Client::H2Client(Agent& agent) : agent_(agent) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  // nghttp2 stores this pointer and hands it to each callback, so the client must stay at the same
  // address while the session lives. The session keeps its own copy of the callbacks, which is why
  // the table can be freed straight after.
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

std::int32_t H2Client::submit(const H2Fields& fields, std::optional<std::string> body,
                              H2Fields trailers) {
  auto headers = nvs(fields);
  std::int32_t id;
  if (body) {
    // nghttp2 keeps the raw pointer and reads through it during later flushes, so the upload lives
    // on the heap, where its address does not change when ownership moves into the map.
    auto upload = std::make_unique<Upload>(Upload{std::move(*body), 0, std::move(trailers)});
    nghttp2_data_provider provider;
    provider.source.ptr = upload.get();
    provider.read_callback = read_upload;
    id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider,
                                nullptr);
    // The id is known only now, and storing the upload this late is in time because nghttp2 reads
    // the body while sending, not while submitting. After a failed submit the unique_ptr frees it.
    if (id > 0) uploads_[id] = std::move(upload);
  } else {
    id =
        nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), nullptr, nullptr);
  }
  if (id <= 0) throw std::runtime_error("nghttp2_submit_request");
  // Creates the entry at once, so a stream that has received nothing yet reads as status 0 and not
  // closed.
  responses_[id];
  ++open_;
  return id;
}

std::int32_t H2Client::get(std::string_view authority, std::string_view path, H2Fields extra) {
  H2Fields fields = {{":method", "GET"},
                     {":scheme", "https"},
                     {":authority", std::string(authority)},
                     {":path", std::string(path)}};
  // Extra fields follow the pseudo-headers because HTTP/2 requires those to come first.
  fields.insert(fields.end(), extra.begin(), extra.end());
  return submit(fields);
}

void H2Client::flush() {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    // Zero means nothing is left to send and a negative value is an error; both end the loop. Each
    // chunk is copied before the next call because nghttp2 keeps it valid only until then.
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (!out.empty()) agent_.send(out);
}

void H2Client::exchange_until_quiet(std::chrono::milliseconds quiet) {
  for (;;) {
    flush();
    // The wait starts afresh after each arrival, so with a quiet time of 50 ms and data every 30
    // ms the loop goes on.
    auto received = agent_.receive_within(quiet);
    if (!received) return;
    nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(received->data()),
                             received->size());
  }
}

std::size_t H2Client::body_bytes_sent() const {
  std::size_t sent = 0;
  // Entries are not removed when a stream closes, so the sum covers finished and reset uploads
  // too.
  for (const auto& [id, upload] : uploads_) sent += upload->sent;
  return sent;
}

void H2Client::reset(std::int32_t id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  flush();
}

void H2Client::wait_closed() {
  for (;;) {
    flush();
    auto received = agent_.receive();
    if (!received) return;
    nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(received->data()),
                             received->size());
  }
}

bool H2Client::run() {
  for (;;) {
    flush();
    // Checked after the flush, so acknowledgements queued by the last receive are still written
    // before returning. With no stream open this returns true without waiting for input.
    if (open_ == 0) return true;
    auto received = agent_.receive();
    if (!received) return false;
    auto used = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(received->data()), received->size());
    // A negative count is a fatal nghttp2 session error, reported like a connection that ended
    // early.
    if (used < 0) return false;
  }
}

int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t name_length, const std::uint8_t* value,
                        std::size_t value_length, std::uint8_t, void* user) {
  auto& response = of(user).responses_[frame->hd.stream_id];
  std::string key(reinterpret_cast<const char*>(name), name_length);
  std::string text(reinterpret_cast<const char*>(value), value_length);
  // The status goes into its own field and is not stored among the headers, so header(":status")
  // finds nothing.
  if (key == ":status") {
    response.status = std::stoi(text);
    if (response.status < 200) response.headers.clear();  // an interim response
    return 0;
  }
  auto& into = frame->headers.cat == NGHTTP2_HCAT_HEADERS && response.status >= 200
                   ? response.trailers
                   : response.headers;
  into.emplace_back(std::move(key), std::move(text));
  return 0;
}

int H2Client::on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t length, void* user) {
  // A body can arrive in several chunks, so each one is appended.
  of(user).responses_[id].body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int H2Client::on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
  auto& client = of(user);
  auto& response = client.responses_[id];
  // The guard lets a stream lower open_ only once, keeping the count equal to the submitted
  // streams that have not closed.
  if (!response.closed) --client.open_;
  response.closed = true;
  response.error = error;
  return 0;
}

int H2Client::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    of(user).goaway_ = true;
    of(user).goaway_code_ = frame->goaway.error_code;
  }
  return 0;
}

ssize_t H2Client::read_upload(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                              void*) {
  auto& upload = *static_cast<Upload*>(source->ptr);
  // Copies no more than nghttp2 has room for. With a body of 20000 bytes and a length of 16384,
  // the first call copies 16384 and the second the remaining 3616, which sets EOF. An empty body
  // sets EOF on the first call with n at 0.
  const auto n = std::min(length, upload.body.size() - upload.sent);
  std::memcpy(buf, upload.body.data() + upload.sent, n);
  upload.sent += n;
  if (upload.sent == upload.body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // EOF alone would put END_STREAM on the last DATA frame and leave no place for trailers.
    // NO_END_STREAM holds it back, and the trailer HEADERS frame queued here ends the stream
    // instead.
    if (!upload.trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto fields = nvs(upload.trailers);
      nghttp2_submit_trailer(session, id, fields.data(), fields.size());
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace tarnvale::testing
