// The IK handshake against the public test vector (both roles, byte for byte), a round
// trip on fresh keys with the program's prologue, and every way message 2 can be damaged.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/core/codec.hpp"
#include "libs/noise/handshake.hpp"
#include "libs/noise/responder.hpp"
#include "libs/noise/testing.hpp"

namespace tarnvale::noise {
namespace {

using core::as_bytes;
using core::Bytes;
using core::ByteView;
using core::SecretBytes;

// Plays both ends of the handshake in memory: message 1 goes from initiator to responder and
// message 2 comes back. The vector tests use fixed keys from a JSON file so that output can be
// compared byte for byte, while the round-trip tests draw fresh keys. Between the messages each
// side holds a pending state that is moved into the step for message 2, so each attempt needs its
// own. Failures are told apart by code, with TR-0010 for input too short to try and TR-0003 for
// input that does not authenticate.
Bytes hex(const nlohmann::json& value) {
  auto bytes = core::hex_decode(value.get<std::string>());
  EXPECT_TRUE(bytes) << value;
  return bytes.value_or(Bytes{});
}

// The vector's fields, decoded from tests/testdata.
struct Vector {
  Bytes prologue, init_static, init_ephemeral, remote_static, resp_static, resp_ephemeral;
  Bytes payload1, message1, payload2, message2;

  // Takes the first vector in the file. One prologue field serves both roles, so the two in the
  // file must agree. A missing key or index makes at() throw instead of giving an empty value.
  static Vector load() {
    std::ifstream in(std::string(TARNVALE_TESTDATA_DIR) + "/noise_ik_25519_aesgcm_sha256.json");
    auto doc = nlohmann::json::parse(in);
    const auto& v = doc.at("vectors").at(0);
    EXPECT_EQ(v.at("protocol_name"), std::string(kProtocolName));
    EXPECT_EQ(v.at("init_prologue"), v.at("resp_prologue"));
    const auto& messages = v.at("messages");
    // Aggregate initialization goes by position and every member is Bytes, so a swapped pair would
    // still compile. Keep this list in the order of the declarations.
    return Vector{hex(v.at("init_prologue")),        hex(v.at("init_static")),
                  hex(v.at("init_ephemeral")),       hex(v.at("init_remote_static")),
                  hex(v.at("resp_static")),          hex(v.at("resp_ephemeral")),
                  hex(messages.at(0).at("payload")), hex(messages.at(0).at("ciphertext")),
                  hex(messages.at(1).at("payload")), hex(messages.at(1).at("ciphertext"))};
  }

  // The testing function takes the prologue and both initiator keys from the caller, which is what
  // makes message 1 reproducible. In IK the initiator must already know the responder's static
  // public key, here remote_static.
  std::expected<Message1, core::TarnvaleError> write_first() const {
    return testing::write_message_1(prologue, remote_static, payload1,
                                    testing::fixed_initiator_keys(init_static, init_ephemeral));
  }

  // pending: the initiator's state after the vector's message 1, ready for message 2.
  InitiatorPending pending() const {
    // Message 1 is written again on each call because read_message_2 consumes the state, and the
    // damage loops below need a new one per attempt. EXPECT is used since ASSERT cannot appear in
    // a function that returns a value.
    auto first = write_first();
    EXPECT_TRUE(first);
    return std::move(first->pending);
  }
};

std::string text_of(const SecretBytes& bytes) { return std::string(bytes.text()); }

class HandshakeVectorTest : public ::testing::Test {
 protected:
  Vector vector = Vector::load();
};

TEST_F(HandshakeVectorTest, InitiatorReproducesMessage1AndReadsMessage2) {
  auto first = vector.write_first();
  ASSERT_TRUE(first);
  EXPECT_EQ(core::hex_encode(first->message), core::hex_encode(vector.message1));
  // The overhead is 96 bytes: a 32-byte ephemeral key, the static key sealed into 32 + 16 bytes,
  // and the payload's 16-byte tag.
  EXPECT_EQ(first->message.size(), vector.payload1.size() + kMessage1Overhead);

  auto reply = read_message_2(std::move(first->pending), vector.message2);
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ(core::hex_encode(*reply), core::hex_encode(vector.payload2));
}

TEST_F(HandshakeVectorTest, ResponderReadsMessage1AndReproducesMessage2) {
  SecretBytes resp_static(vector.resp_static);
  auto opened = testing::read_message_1(vector.prologue, resp_static, vector.message1);
  ASSERT_TRUE(opened) << opened.error().code;
  EXPECT_EQ(core::hex_encode(opened->payload), core::hex_encode(vector.payload1));
  // The vector gives the initiator's private static key, while the responder recovers the public
  // one from message 1, so the public key is derived for the comparison.
  auto init_static_public = public_key_of(SecretBytes(vector.init_static));
  ASSERT_TRUE(init_static_public);
  EXPECT_EQ(opened->initiator_static, *init_static_public);

  // The fixed ephemeral key replaces a random one; otherwise message 2 would differ on each run.
  auto second = testing::write_message_2(std::move(opened->pending), vector.payload2,
                                         SecretBytes(vector.resp_ephemeral));
  ASSERT_TRUE(second);
  EXPECT_EQ(core::hex_encode(*second), core::hex_encode(vector.message2));
}

TEST_F(HandshakeVectorTest, ResponderWithAnotherPrologueRejectsMessage1) {
  SecretBytes resp_static(vector.resp_static);
  auto opened =
      testing::read_message_1(as_bytes("tarnvale-noise-v1"), resp_static, vector.message1);
  // The prologue is never sent. Each side mixes it into its own handshake hash, so a mismatch
  // shows up only as a tag that fails to verify.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "TR-0003");
}

TEST_F(HandshakeVectorTest, EveryShortenedMessage2IsRefused) {
  // Below 48 bytes nothing is tried (TR-0010); from 48 on the tag no longer verifies.
  for (std::size_t len = 0; len < vector.message2.size(); ++len) {
    SCOPED_TRACE(len);
    auto reply = read_message_2(vector.pending(), ByteView(vector.message2).first(len));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, len < kMessage2MinLen ? "TR-0010" : "TR-0003");
  }
}

TEST_F(HandshakeVectorTest, EveryAlteredByteOfMessage2IsRefused) {
  // A change among the first 32 bytes changes the derived keys; after them, the tag.
  for (std::size_t i = 0; i < vector.message2.size(); ++i) {
    // Tries the lowest and the highest bit of each byte. X25519 ignores the top bit of byte 31, so
    // that flip leaves the shared secrets unchanged and is caught through the handshake hash,
    // which covers the key bytes as received.
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      SCOPED_TRACE(::testing::Message() << "byte " << i << " xor " << int{flip});
      Bytes altered = vector.message2;
      altered[i] ^= flip;
      auto reply = read_message_2(vector.pending(), altered);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, "TR-0003");
    }
  }
  // One more byte moves the tag: the last 16 bytes are now the old tag less its first byte, plus
  // the zero.
  Bytes longer = vector.message2;
  longer.push_back(0);
  auto reply = read_message_2(vector.pending(), longer);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "TR-0003");
}

TEST_F(HandshakeVectorTest, LowOrderResponderKeysAreRefused) {
  // X25519 with the point 0 gives an all-zero secret that anyone can compute.
  Bytes zero_key(32, 0);
  Bytes message2 = zero_key;
  // Filling up to the minimum of 48 bytes gets the message past the length check, so the refusal
  // comes from the later steps and not as TR-0010.
  message2.resize(kMessage2MinLen, 0);
  auto reply = read_message_2(vector.pending(), message2);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "TR-0003");

  // Here the zero point is the responder's static key, which the caller supplies. The initiator
  // fails while writing, with TR-0005, instead of rejecting a received message with TR-0003.
  auto first =
      write_message_1(zero_key, as_bytes("request"),
                      testing::fixed_initiator_keys(vector.init_static, vector.init_ephemeral));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "TR-0005");
}

// A responder on fresh keys, with the program's prologue.
struct Gate {
  KeyPair static_pair;

  static Gate create() {
    auto pair = KeyPair::generate();
    EXPECT_TRUE(pair);
    return Gate{std::move(*pair)};
  }
};

// Acts as a new initiator on each call, with keys drawn for this one message and moved into it.
// The result holds both the message and the pending state that can read its reply.
Message1 fresh_message_1(const Gate& gate, std::string_view payload) {
  auto keys = InitiatorKeys::draw();
  EXPECT_TRUE(keys);
  auto first = write_message_1(gate.static_pair.public_key(), as_bytes(payload), std::move(*keys));
  EXPECT_TRUE(first);
  return std::move(*first);
}

TEST(HandshakeRoundTripTest, FreshKeysCarryRequestAndReply) {
  Gate gate = Gate::create();
  for (std::string_view reply_text : {"", "reply payload"}) {
    SCOPED_TRACE(reply_text);
    Message1 first = fresh_message_1(gate, "request payload");
    auto opened = read_message_1(gate.static_pair, first.message);
    ASSERT_TRUE(opened) << opened.error().code;
    EXPECT_EQ(text_of(opened->payload), "request payload");

    auto second = write_message_2(std::move(opened->pending), as_bytes(reply_text));
    ASSERT_TRUE(second);
    // An empty reply still carries a tag and takes 48 bytes; "reply payload" takes 48 + 13 = 61.
    EXPECT_EQ(second->size(), kMessage2MinLen + reply_text.size());
    auto reply = read_message_2(std::move(first.pending), *second);
    ASSERT_TRUE(reply) << reply.error().code;
    EXPECT_EQ(text_of(*reply), reply_text);
  }
}

TEST(HandshakeRoundTripTest, SamePayloadTwiceDiffersInEverySection) {
  Gate gate = Gate::create();
  Message1 a = fresh_message_1(gate, "same request");
  Message1 b = fresh_message_1(gate, "same request");
  ASSERT_EQ(a.message.size(), b.message.size());
  // The payload "same request" has 12 bytes, so its section is 12 + 16 = 28 bytes and the message
  // ends at 80 + 28 = 108.
  ByteView va(a.message), vb(b.message);
  // Ephemeral key, encrypted static key, encrypted payload.
  for (auto [offset, len] : {std::pair<std::size_t, std::size_t>{0, 32}, {32, 48}, {80, 28}}) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(std::ranges::equal(va.subspan(offset, len), vb.subspan(offset, len)));
  }
}

TEST(HandshakeRoundTripTest, ResponderRejectsDamagedMessage1) {
  Gate gate = Gate::create();
  Message1 first = fresh_message_1(gate, "request");

  // 95 is one byte less than a message 1 with an empty payload.
  auto shortened = read_message_1(gate.static_pair, ByteView(first.message).first(95));
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error().code, "TR-0010");
  // Byte 0 lies in the ephemeral key, byte 40 in the sealed static key (32 to 79), and the last
  // byte in the payload's tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{40}, first.message.size() - 1}) {
    SCOPED_TRACE(i);
    Bytes altered = first.message;
    altered[i] ^= 0x01;
    auto opened = read_message_1(gate.static_pair, altered);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "TR-0003");
  }
  // Another static key gives another shared secret, so an undamaged message fails just as a
  // damaged one does.
  Gate other = Gate::create();
  auto wrong_gate = read_message_1(other.static_pair, first.message);
  ASSERT_FALSE(wrong_gate);
  EXPECT_EQ(wrong_gate.error().code, "TR-0003");
}

}  // namespace
}  // namespace tarnvale::noise
