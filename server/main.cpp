// Process entry: prepares the standard descriptors and SIGPIPE, builds the
// multi-threaded runtime, runs the main body on it, and turns the outcome
// into the exit status (0 success, 1 a reported error, 101 an abnormal stop).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "common/stdout.hpp"
#include "common/unique_fd.hpp"
#include "server/run_main.hpp"

namespace {

// A descriptor left closed by the parent would otherwise be handed out to the
// first socket we open, and log lines would be written into it.
void reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    corvelin::UniqueFd opened(::open("/dev/null", O_RDWR));
    if (!opened.valid()) std::abort();
    if (opened.get() == fd) {
      opened.release();  // already the descriptor that was missing
    } else if (::dup2(opened.get(), fd) == -1) {
      std::abort();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_std_fds();
  // A write to a socket whose peer has gone must fail with an error, not kill us.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    corvelin::write_stderr("fatal runtime error: failed to ignore SIGPIPE\n");
    std::abort();
  }
  corvelin::rt::install_terminate_handler();

  auto runtime = corvelin::rt::Runtime::build();
  if (!runtime) corvelin::rt::abnormal_stop("Failed building the Runtime: " + runtime.error());

  std::vector<std::string> args(argv, argv + argc);
  auto outcome = (*runtime)->block_on(corvelin::server::run_main(std::move(args)));
  if (!outcome) corvelin::rt::abnormal_stop(outcome.error().display());
  (*runtime)->shutdown();

  if (!outcome->has_value()) {
    corvelin::write_stderr("Error: " + outcome->error().debug() + "\n");
    return 1;
  }
  return 0;
}
