// The digest of a block on a second core. One hash thread lives for a job
// and runs MD5 (the job's digestHash) over the blocks it is handed, front to
// back in chunks of kHashChunk bytes, publishing after every chunk how far it
// has got. Two ways of working with it:
//
// - leading (encryption): the block is handed whole; the caller encrypts it
//   in place chunk by chunk, never past what the thread has already hashed;
// - trailing (decryption): the caller says how much of the block it has
//   finished (decrypted); the thread hashes no further than that, so the
//   digest of the plaintext follows the cipher.
//
// Only one block is out at a time. The thread lets go of a block (reads
// nothing more from it, touches the hash no more) once it has hashed all of
// it, once a hash call has failed, or once the caller has abandoned it; the
// caller must see one of those before the buffer or the hash moves on.
// Waits spin briefly, then block on the counter itself, so that a waiting
// thread leaves its core to the reads and writes of the job.
#pragma once

#include <atomic>

#include "platform/crypto/crypt.h"
#include "platform/base/types.h"

namespace vanu::pipeline {

using namespace win;

inline constexpr DWORD kHashChunk = 64 * 1024;

class HashThread {
 public:
  HashThread() = default;
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;
  // Stops the thread and waits for it.
  ~HashThread();

  // Starts the thread, hashing into `hash`. False when it cannot be started,
  // or when the process has one processor only: the caller then hashes on
  // its own thread, and nothing is to be undone.
  bool Start(HCRYPTHASH hash);
  bool Running() const { return thread_ != nullptr; }

  // Hands over a block to be hashed whole (leading).
  void Lead(const BYTE* data, DWORD length);
  // Hands over a block to be hashed as far as Ready says (trailing).
  void Trail(const BYTE* data, DWORD length);
  // Trailing: the first `bytes` of the block are ready to be hashed.
  void Ready(DWORD bytes);

  // Waits until at least `bytes` of the block have been hashed: true, with
  // the number hashed by then in *hashed. False when a hash call failed,
  // with its error code in *error; the thread has then let go of the block.
  bool AwaitHashed(DWORD bytes, DWORD* hashed, DWORD* error);
  // Asks the thread to let go of the block before its end, and waits until
  // it has (or has finished it anyway).
  void Abandon();
  // Ends the thread (between blocks) and waits for it. Safe to call twice.
  void Stop();

 private:
  static DWORD Main(LPVOID self);
  DWORD Run();
  void Hand(const BYTE* data, DWORD length, DWORD ready);

  HANDLE thread_ = nullptr;
  HCRYPTHASH hash_ = 0;
  // The block: written by the caller before it bumps handed_, read by the
  // thread after it has seen the new count.
  const BYTE* data_ = nullptr;
  DWORD length_ = 0;
  std::atomic<DWORD> handed_{0};   // blocks handed so far; a stop bumps it too
  std::atomic<bool> stop_{false};
  std::atomic<DWORD> ready_{0};    // bytes that may be hashed, kAbandonBit once abandoned
  std::atomic<DWORD> hashed_{0};   // bytes hashed, kLetGo once the thread stopped early
  std::atomic<DWORD> error_{0};
};

}  // namespace vanu::pipeline
