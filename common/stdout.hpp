#pragma once
// Standard output is shared by log lines and the one-shot commands' JSON
// documents: every writer goes through write_stdout, which writes its whole
// text under one lock, so a line or a document is never split by another.
#include <mutex>
#include <string>
#include <string_view>

namespace corvelin {

// The process's standard-output lock. Hold it only around a write to fd 1.
std::mutex& stdout_mutex();

// Writes the whole text to descriptor 1 under stdout_mutex(), looping over
// partial writes and EINTR. What the calling thread holds back goes first.
// False on failure, with errno set to the cause.
bool write_stdout(std::string_view text);

// Text the calling thread holds back to write later (an event-loop thread's
// log lines of its current turn), or null. Every write to standard output
// from that thread writes the held text first, so that the thread's output
// keeps its order. The text must outlive its registration.
void hold_stdout_in(std::string* held) noexcept;

// Writes and empties what the calling thread holds, with one write under
// stdout_mutex(). False on failure (the text is dropped all the same), with
// errno set to the cause.
bool write_held_stdout();

// The same for an abnormal stop: skipped when another thread holds the lock,
// so that a stalled reader cannot keep the process from stopping.
void write_held_stdout_at_stop() noexcept;

// Writes the whole text to descriptor 2 (no lock). False on failure, with
// errno set to the cause.
bool write_stderr(std::string_view text);

}  // namespace corvelin
