/*
 * Checks minisign key and signature parsing, verification, and strict base64. Signatures made by
 * the reference tool must verify in both the prehashed and the legacy form. They must fail when
 * the message or the trusted comment changes. CRLF line endings are also accepted.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

namespace {

using shell::plugins::detail::base64_decode;
using shell::plugins::detail::MinisignPublicKey;
using shell::plugins::detail::MinisignSignature;
using shell::plugins::detail::verify;

// Made once with the minisign tool (0.11): a key pair, then the message
// signed in its default (prehashed) and legacy forms.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 429B3E6749BC530D\n"
    "RWQNU7xJZz6bQvBWBWVdq5GxW2yZO30W3c/ouZuN+c+w0jH1oEeS9Hoe\n";
constexpr std::string_view kMessage = "known answer\n";
constexpr std::string_view kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQNU7xJZz6bQkHiGTvYkqDArLCwfEh18uvsq/mUl2+QnBKU8vpfWMI9QGQVGTyIUbTVp2hgdyXHskpAQD/ArYFr05Bl2Xgg4AA=\n"
    "trusted comment: timestamp:1767225600\tfile:msg.txt\thashed\n"
    "c28CEbI5Y4KGhqSl14cABjyBnF3+3EPwnXphKEm4APiKf8nRc5a5mOKQt9x5OU3kJXQ9qzrJZqzrVYaNSZ6/DA==\n";
constexpr std::string_view kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWQNU7xJZz6bQjzH1Rw1EkP9TzhcxjOC58QzJm6UdCIrIXNLC9lquLVLXwZZfNEQEhsOTGKMiQjc/Bbv5n0pNn5gmcgLqYILQQw=\n"
    "trusted comment: timestamp:1767225600\tfile:msg.txt\tlegacy\n"
    "Cjyxno2MQN5ZF6wz5pZJel8zovtB7jhSBb/6qLdtseH4+o97s2ZCCMdtdjcuO+c4Lh5KxrHlFCjJ8QMrR5jKCA==\n";

// Views text as raw bytes without copying, as verify takes a byte span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Minisign, VerifiesTheToolsSignaturesInBothForms) {
  auto key = MinisignPublicKey::parse(kPublicKey);
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(shell::plugins::detail::key_id_text(key->key_id), "429B3E6749BC530D");
  // Each signature's form comes from its text, and the parsed prehashed flag must agree with how
  // it was made.
  for (auto [text, prehashed] : {std::pair{kPrehashed, true}, std::pair{kLegacy, false}}) {
    auto sig = MinisignSignature::parse(text);
    ASSERT_TRUE(sig) << sig.error().display();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(verify(*key, *sig, bytes(kMessage))) << prehashed;
    EXPECT_FALSE(verify(*key, *sig, bytes("known answer!")));
    auto edited = *sig;
    // Flipping one bit of the trusted comment leaves the message signature valid but breaks the
    // global signature, which covers that comment, so verification fails.
    edited.trusted_comment.back() ^= 1;
    EXPECT_FALSE(verify(*key, edited, bytes(kMessage)));
  }
  // Carriage returns before the line feeds are taken as well.
  std::string crlf;
  // Rewrites each line feed as CR LF to show parsing takes either line ending.
  for (char c : kPrehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto sig = MinisignSignature::parse(crlf);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify(*key, *sig, bytes(kMessage)));
}

TEST(Minisign, Base64IsStrict) {
  EXPECT_EQ(base64_decode("").value(), "");
  EXPECT_EQ(base64_decode("YQ==").value(), "a");
  EXPECT_EQ(base64_decode("YWI=").value(), "ab");
  EXPECT_EQ(base64_decode("YWJj").value(), "abc");
  // Rejected are missing or short padding, excess padding, data after padding, padding in the
  // middle, spaces or a trailing newline, and a character outside the standard alphabet.
  for (std::string_view bad : {"YQ", "YQ=", "Y===", "YQ==YWJj", "YW J", "YWJj\n", "YW=j", "YWJ-"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
