#pragma once
// How the process's allocator gives freed memory back to the system: as it
// is freed, a little at a time, so that no event-loop thread ever stops to
// return what a large message held, and no thread's pool keeps much of it
// for the next message, which may be read on another thread.
namespace corvelin {

// Set once at start, before any thread but the first exists.
void settle_allocator();

}  // namespace corvelin
