#include "integrations/socket_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "common/env.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

extern char** environ;

namespace corvelin::integrations {
namespace {

constexpr std::uint32_t kFallbackUid = 1000;

std::optional<std::string> read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8::is_valid(text)) return std::nullopt;
  return text;
}

// Length of the leading code point of s when it is Unicode white space, else 0.
// Uses the one white-space definition that env::trim applies.
std::size_t white_space_len(std::string_view s) {
  auto d = utf8::decode(s, 0);
  if (!d) return 0;
  return env::trim(s.substr(0, d->len)).empty() ? d->len : 0;
}

// The pieces of s between runs of white space, skipping empty ones.
std::optional<std::string_view> nth_piece(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t index = 0;
  while (i < s.size()) {
    while (i < s.size() && white_space_len(s.substr(i)) > 0) i += white_space_len(s.substr(i));
    if (i == s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && white_space_len(s.substr(i)) == 0) ++i;
    if (index++ == n) return s.substr(start, i - start);
  }
  return std::nullopt;
}

// Reads both pipes to their end, keeping stdout; stderr is drained and dropped
// so a chatty child cannot block on a full pipe.
std::string drain(int out_fd, int err_fd) {
  std::string out;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[k].fd = -1;
        --open_count;
      } else if (k == 0) {
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  return out;
}

// Runs "id -u" with stdin from /dev/null and both outputs captured; waits for
// it. Nothing when it cannot be started.
std::optional<std::string> run_id_command() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const UniqueFd out_read(ends[0]);
  UniqueFd out_write(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const UniqueFd err_read(ends[0]);
  UniqueFd err_write(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);

  char arg0[] = "id";
  char arg1[] = "-u";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "id", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies: the reads end when it does.
  out_write.reset();
  err_write.reset();

  std::optional<std::string> result;
  if (rc == 0) {
    result = drain(out_read.get(), err_read.get());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return result;
}

}  // namespace

std::optional<std::uint32_t> uid_from_status(std::string_view status_text) {
  std::string_view rest = status_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("Uid:")) continue;
    auto piece = nth_piece(line, 1);
    if (!piece) return std::nullopt;
    return env::parse_unsigned<std::uint32_t>(*piece);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> uid_from_id_command() {
  auto output = run_id_command();
  if (!output || !utf8::is_valid(*output)) return std::nullopt;
  return env::parse_unsigned<std::uint32_t>(env::trim(*output));
}

std::uint32_t current_uid() {
  if (auto status = read_text_file("/proc/self/status")) {
    if (auto uid = uid_from_status(*status)) return *uid;
  }
  return uid_from_id_command().value_or(kFallbackUid);
}

std::string resolve_socket_dir() {
  if (auto dir = env::var("TESSALINE_SOCKET_DIR")) return *dir;
  if (auto runtime = env::var("XDG_RUNTIME_DIR")) return *runtime + "/tessaline";
  return "/run/user/" + std::to_string(current_uid()) + "/tessaline";
}

}  // namespace corvelin::integrations
