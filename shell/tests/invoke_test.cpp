/*
 * Checks three shell parts: a Responder's callback fires once however many threads answer; a
 * ResourceTable returns a value only under its stored type and only until it is closed; a
 * ManagedState keeps the first value for each type.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/invoke.hpp"
#include "shell/state.hpp"

namespace {

TEST(Responder, AnswersOnceFromManyThreads) {
  std::atomic<int> answers{0};
  shell::Responder r([&](bool, shell::Json) { ++answers; });
  std::vector<std::thread> threads;
  // Odd i resolve and even i reject, so both kinds of answer race for the one callback.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&r, i] { i % 2 ? r.resolve(i) : r.reject("no"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_TRUE(r.answered());
}

TEST(ResourceTable, ChecksTypeAndClose) {
  shell::ResourceTable table;
  auto rid = table.add(std::make_shared<int>(7));
  EXPECT_EQ(*table.get<int>(rid), 7);
  EXPECT_EQ(table.get<double>(rid), nullptr);
  EXPECT_TRUE(table.close(rid));
  EXPECT_FALSE(table.close(rid));
  EXPECT_EQ(table.get<int>(rid), nullptr);
}

TEST(ManagedState, OneValuePerType) {
  shell::ManagedState state;
  EXPECT_TRUE(state.manage(5));
  EXPECT_FALSE(state.manage(6));
  EXPECT_EQ(*state.try_get<int>(), 5);
  EXPECT_EQ(state.try_get<long>(), nullptr);
}

}  // namespace
