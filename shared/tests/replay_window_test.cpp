#include "shared/replay_window.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using shared::Nonce;

Nonce counted(std::uint32_t n) {
  // Only the last bytes differ, as a sender counting its nonces would make them.
  Nonce nonce{};
  nonce[8] = static_cast<std::uint8_t>(n >> 24);
  nonce[9] = static_cast<std::uint8_t>(n >> 16);
  nonce[10] = static_cast<std::uint8_t>(n >> 8);
  nonce[11] = static_cast<std::uint8_t>(n);
  return nonce;
}

TEST(ReplayWindow, RemembersTwoGenerationsAndForgetsTheOlderOneAtOnce) {
  shared::ReplayWindow window(8);
  EXPECT_EQ(window.capacity(), 8u);
  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_FALSE(window.contains(counted(i)));
    window.insert(counted(i));
  }
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_TRUE(window.contains(counted(i))) << i;
  EXPECT_EQ(window.size(), 16u);
  // The 17th starts a generation: the first eight are forgotten together.
  window.insert(counted(16));
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_FALSE(window.contains(counted(i))) << i;
  for (std::uint32_t i = 8; i <= 16; ++i) EXPECT_TRUE(window.contains(counted(i))) << i;
  EXPECT_EQ(window.size(), 9u);
  // A nonce that left may come back once; the all-zero nonce is one too.
  window.insert(counted(0));
  EXPECT_TRUE(window.contains(counted(0)));
  const shared::Nonce zero{};
  EXPECT_TRUE(window.contains(zero));  // counted(0) is all zeros
}

TEST(ReplayWindow, StaysExactOverManyGenerationsOfRandomAndCountedNonces) {
  // Checked against the definition: the nonces of the current generation
  // and of the one before it.
  for (bool random : {true, false}) {
    shared::ReplayWindow window(64);
    std::mt19937_64 rng(7);
    std::vector<Nonce> inserted;
    for (std::uint32_t i = 0; i < 5000; ++i) {
      Nonce n = counted(i);
      if (random)
        for (auto& b : n) b = static_cast<std::uint8_t>(rng());
      ASSERT_FALSE(window.contains(n));
      window.insert(n);
      inserted.push_back(n);
      if (i % 97 == 0) {
        for (std::size_t k = 0; k < inserted.size(); ++k) {
          const std::size_t current_start = (inserted.size() - 1) / window.capacity() * window.capacity();
          const bool recent = k + window.capacity() >= current_start;
          ASSERT_EQ(window.contains(inserted[k]), recent) << "random " << random << " at " << i << " nonce " << k;
        }
      }
    }
  }
}

TEST(ReplayWindow, MemoryIsFixedByTheGeneration) {
  shared::ReplayWindow window;
  EXPECT_EQ(window.capacity(), shared::ReplayWindow::kDefaultGeneration);
  EXPECT_EQ(window.memory_bytes(), 192u * 1024u);
  for (std::uint32_t i = 0; i < 100000; ++i) window.insert(counted(i + 1));
  EXPECT_EQ(window.memory_bytes(), 192u * 1024u);
  EXPECT_EQ(shared::ReplayWindow(3).capacity(), 4u);
  EXPECT_EQ(shared::ReplayWindow(0).capacity(), 2u);
}

}  // namespace
