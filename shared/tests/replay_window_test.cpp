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

TEST(ReplayWindow, RemembersTheLastCapacityNoncesAndForgetsOlderOnes) {
  shared::ReplayWindow window(8);
  EXPECT_EQ(window.capacity(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_FALSE(window.contains(counted(i)));
    window.insert(counted(i));
  }
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(window.contains(counted(i))) << i;
  // The ninth pushes the first one out, and so on.
  window.insert(counted(8));
  EXPECT_FALSE(window.contains(counted(0)));
  for (std::uint32_t i = 1; i <= 8; ++i) EXPECT_TRUE(window.contains(counted(i))) << i;
  EXPECT_EQ(window.size(), 8u);
  // A nonce that left may come back once.
  window.insert(counted(0));
  EXPECT_TRUE(window.contains(counted(0)));
  EXPECT_FALSE(window.contains(counted(1)));
}

TEST(ReplayWindow, StaysExactOverManyEvictionsOfRandomAndCountedNonces) {
  // Checked against the plain definition: the last `capacity` inserted.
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
          const bool recent = k + window.capacity() >= inserted.size();
          ASSERT_EQ(window.contains(inserted[k]), recent) << "random " << random << " at " << i << " nonce " << k;
        }
      }
    }
  }
}

TEST(ReplayWindow, MemoryIsFixedByTheCapacity) {
  shared::ReplayWindow window;
  EXPECT_EQ(window.capacity(), shared::ReplayWindow::kDefaultCapacity);
  EXPECT_EQ(window.memory_bytes(), 8192u * 20u);
  for (std::uint32_t i = 0; i < 100000; ++i) window.insert(counted(i));
  EXPECT_EQ(window.memory_bytes(), 8192u * 20u);
  EXPECT_EQ(shared::ReplayWindow(3).capacity(), 4u);
  EXPECT_EQ(shared::ReplayWindow(0).capacity(), 2u);
}

}  // namespace
