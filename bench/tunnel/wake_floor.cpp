// The floor under every hop of the tunnel benchmark: how long this machine
// takes to wake a process that sleeps in a blocking read, by how long it
// slept. Every thread on a ping's path through the tunnel (member A, the
// relay, member B) is such a process, woken once or twice per round trip.
//
// Usage: tunnel_wake_floor [count]
// A parent writes its clock into a pipe every interval; the child, blocked
// in read(), takes the clock once it runs again.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool read_all(int fd, void* data, std::size_t size) { return ::read(fd, data, size) == static_cast<ssize_t>(size); }
bool write_all(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

// Median, 90th and 99th percentile (nearest rank) of `gap_us` wake-ups.
bool measure(int count, int gap_us) {
  int to_child[2];
  int to_parent[2];
  if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    long long sent = 0;
    while (read_all(to_child[0], &sent, sizeof sent)) {
      const long long woken = now_ns() - sent;
      if (!write_all(to_parent[1], &woken, sizeof woken)) break;
    }
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  std::vector<long long> wakes;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    ::usleep(static_cast<useconds_t>(gap_us));
    const long long sent = now_ns();
    long long woken = 0;
    ok = write_all(to_child[1], &sent, sizeof sent) && read_all(to_parent[0], &woken, sizeof woken);
    wakes.push_back(woken);
  }
  ::close(to_child[1]);
  ::close(to_parent[0]);
  ::waitpid(child, nullptr, 0);
  if (!ok || wakes.empty()) return false;
  std::sort(wakes.begin(), wakes.end());
  auto rank = [&](double q) {
    const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(wakes.size())));
    return static_cast<double>(wakes[std::max<std::size_t>(k, 1) - 1]) / 1000.0;
  };
  std::printf("slept %6d us: woken in %7.1f / %7.1f / %7.1f us (median / p90 / p99 of %zu)\n", gap_us, rank(0.5),
              rank(0.9), rank(0.99), wakes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (count < 1) {
    std::fprintf(stderr, "usage: tunnel_wake_floor [count]\n");
    return 2;
  }
  for (const int gap_us : {10000, 1000, 100}) {
    if (!measure(count, gap_us)) {
      std::perror("tunnel_wake_floor");
      return 1;
    }
  }
  return 0;
}
