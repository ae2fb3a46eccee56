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

// Runs `change` under the wait mutex (the state behind Signaled of waitable
// objects), then wakes every waiter.
void ChangeWaitState(const std::function<void()>& change);
// Runs `read` under the wait mutex.
void ReadWaitState(const std::function<void()>& read);

}  // namespace win
