// The digest of encryption's blocks on a second core. A hash thread lives
// for a job and runs MD5 (the job's digestHash) over the blocks in order,
// front to back in chunks of kHashChunk bytes, publishing after every chunk
// how far it has got (counted in chunks over the whole job). The driver
// queues each block as soon as it has been read, so the thread goes from one
// block straight on to the next; the worker encrypts a block in place chunk
// by chunk, never past what has been hashed.
//
// The thread lets go of a block (reads nothing more from it, touches the
// hash no more) once it has hashed all of it, once a hash call has failed,
// or once the job has abandoned it; the caller must see one of those before
// the buffer or the hash moves on. Waits spin briefly, then block on the
// counter itself, so that a waiting thread leaves its core to the reads and
// writes of the job.
#pragma once

#include <atomic>

#include "core/job_state.h"
#include "platform/crypto/crypt.h"
#include "platform/base/types.h"

namespace vanu::pipeline {

using namespace win;

inline constexpr DWORD kHashChunk = 64 * 1024;
// Progress is counted in chunks in 31 bits: a job of more blocks than this
// (some 128 TiB) hashes on the worker instead.
inline constexpr LONGLONG kMaxHashAheadBlocks = 0x7FFFFFF0LL / (vanu::kBlockSize / kHashChunk);

class HashAhead {
 public:
  HashAhead() = default;
  HashAhead(const HashAhead&) = delete;
  HashAhead& operator=(const HashAhead&) = delete;
  // Stops the thread and waits for it.
  ~HashAhead();

  // Starts the thread, hashing into `hash`. False when it cannot be started,
  // or when the process has one processor only: the worker then hashes on
  // its own thread, and nothing is to be undone.
  bool Start(HCRYPTHASH hash);

  // Queues the next block (whole chunks). At most kQueued blocks may be
  // queued and not yet hashed.
  void Queue(const BYTE* data, DWORD length);
  // Waits until at least `chunks` chunks of the job have been hashed: true,
  // with the number hashed by then in *hashed. False when a hash call
  // failed, with its error code in *error; the thread has then let go of
  // every block.
  bool AwaitHashed(DWORD chunks, DWORD* hashed, DWORD* error);
  // Stops the hashing for the rest of the job, and waits until the thread
  // has let go of every block. Later blocks are not hashed.
  void Abandon();
  // Ends the thread and waits for it. Safe to call twice.
  void Stop();

  static constexpr DWORD kQueued = 4;

 private:
  static DWORD Main(LPVOID self);
  DWORD Run();
  void LetGo();

  struct Block {
    const BYTE* data;
    DWORD length;
  };
  HANDLE thread_ = nullptr;
  HCRYPTHASH hash_ = 0;
  // Written by the queuing thread before it bumps queued_, read by the
  // thread after it has seen the new count.
  Block blocks_[kQueued] = {};
  DWORD count_ = 0;                 // blocks queued so far (the queuing thread's own count)
  std::atomic<DWORD> queued_{0};    // the same, but Abandon and Stop bump it too
  std::atomic<bool> stop_{false};
  std::atomic<bool> abandon_{false};
  std::atomic<DWORD> chunks_{0};    // chunks hashed so far, and whether the thread has let go
  std::atomic<DWORD> error_{0};
};

}  // namespace vanu::pipeline
