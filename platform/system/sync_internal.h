// Inside the platform layer only: queueing completion routines to a thread.
#pragma once

#include <functional>
#include <memory>

namespace win {

struct ApcQueue;

// The calling thread's queue; it lives as long as anyone holds it.
std::shared_ptr<ApcQueue> CurrentApcQueue();
// Queues `routine` to run on the queue's thread in its next alertable wait.
void QueueApc(const std::shared_ptr<ApcQueue>& queue, std::function<void()> routine);

}  // namespace win
