#pragma once
// Standard output is shared by log lines and the one-shot commands' JSON
// documents: every writer goes through write_stdout, which writes its whole
// text under one lock, so a line or a document is never split by another.
#include <mutex>
#include <string_view>

namespace corvelin {

// The process's standard-output lock. Hold it only around a write to fd 1.
std::mutex& stdout_mutex();

// Writes the whole text to descriptor 1 under stdout_mutex(), looping over
// partial writes and EINTR. False on failure, with errno set to the cause.
bool write_stdout(std::string_view text);

// Writes the whole text to descriptor 2 (no lock). False on failure, with
// errno set to the cause.
bool write_stderr(std::string_view text);

}  // namespace corvelin
