/*
 * Reads whole text files and re-reads sessions files as they grow. SessionsFiles keeps each path's
 * last size and modification time, starting from a size of -1 that no real file has, so the first
 * refresh() reads every file. Each refresh() re-reads the changed files and passes only their
 * newline-terminated lines to parse_sessions_text. It hands the sessions to Relay::add_session,
 * which ignores ids it already knows, so lines read before are added only once.
 */
#include "sessions_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace test_relay {

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::string text;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return std::unexpected(fmt::format("cannot read {}", path));
  return text;
}

SessionsFiles::SessionsFiles(std::vector<std::string> paths) {
  for (auto& p : paths) files_.push_back(File{std::move(p)});
}

std::size_t SessionsFiles::refresh(Relay& relay) {
  std::size_t added = 0;
  for (auto& file : files_) {
    struct stat st {};
    // A file that cannot be stat'ed is reported and skipped. Its stored stamp is unchanged, so it
    // is tried again on every refresh.
    if (::stat(file.path.c_str(), &st) != 0) {
      std::fprintf(stderr, "quarro-test-relay: %s: %s\n", file.path.c_str(), std::strerror(errno));
      continue;
    }
    if (st.st_size == file.size && st.st_mtim.tv_sec == file.modified.tv_sec &&
        st.st_mtim.tv_nsec == file.modified.tv_nsec)
      continue;
    auto read = read_text_file(file.path);
    if (!read) {
      std::fprintf(stderr, "quarro-test-relay: %s\n", read.error().c_str());
      continue;
    }
    const std::string& text = *read;
    // A line still being written is taken once it is complete.
    const auto complete = text.rfind('\n');
    const std::string_view lines =
        complete == std::string::npos ? std::string_view() : std::string_view(text).substr(0, complete + 1);
    auto sessions = parse_sessions_text(lines);
    // The stamp is stored only on a parse error or when the text ends in a newline. For example,
    // "A\nB" adds A now and keeps re-reading until B's newline arrives; A is then rejected by
    // add_session as already known.
    if (!sessions || lines.size() == text.size()) {
      file.size = st.st_size;
      file.modified = st.st_mtim;
    }
    if (!sessions) {
      std::fprintf(stderr, "quarro-test-relay: %s: %s\n", file.path.c_str(), sessions.error().c_str());
      continue;
    }
    for (const auto& s : *sessions)
      if (relay.add_session(s)) ++added;
  }
  if (added != 0) std::printf("%zu session(s) added\n", added);
  return added;
}

}  // namespace test_relay
