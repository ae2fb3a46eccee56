#include "platform/files/async_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/file_object.h"
#include "platform/system/sync_internal.h"
#include "platform/base/testhooks.h"

namespace win {
namespace {

struct Request {
  const void* owner = nullptr;  // the file object, only compared
  int fd = -1;                  // a duplicate owned by the request
  char* buffer = nullptr;
  DWORD length = 0;
  off_t offset = 0;
  OVERLAPPED* overlapped = nullptr;
  LPOVERLAPPED_COMPLETION_ROUTINE completion = nullptr;
  std::shared_ptr<ApcQueue> queue;
  DWORD error = 0;
  DWORD transferred = 0;
  bool held = false;  // a test keeps it queued until it is cancelled
};

// One helper thread serves every asynchronous read of the process, in the
// order they were issued. It lives as long as the process. Request records
// are recycled, so a steady stream of reads allocates nothing.
class IoHelper {
 public:
  IoHelper() { std::thread([this] { Run(); }).detach(); }

  BOOL Submit(Request* r) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(r);
    }
    wake_.notify_one();
    return TRUE;
  }

  Request* Take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return new Request();
    Request* r = free_.back();
    free_.pop_back();
    return r;
  }

  // Called on the issuing thread by the queued routine.
  void Complete(Request* r) {
    const LPOVERLAPPED_COMPLETION_ROUTINE completion = r->completion;
    const DWORD error = r->error;
    const DWORD transferred = r->transferred;
    OVERLAPPED* overlapped = r->overlapped;
    Recycle(r);
    completion(error, transferred, overlapped);
  }

  void Cancel(const void* owner, const ApcQueue* queue) {
    std::vector<Request*> aborted;
    std::unique_lock lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->owner == owner && (*it)->queue.get() == queue) {
        aborted.push_back(*it);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    idle_.wait(lock, [&] { return current_ == nullptr || current_->owner != owner || current_->queue.get() != queue; });
    lock.unlock();
    for (Request* r : aborted) {
      ::close(r->fd);
      r->fd = -1;
      r->error = ERROR_OPERATION_ABORTED;
      r->transferred = 0;
      Post(r);
    }
  }

 private:
  void Recycle(Request* r) {
    r->queue.reset();
    std::lock_guard lock(mutex_);
    free_.push_back(r);
  }

  void Post(Request* r) {
    std::shared_ptr<ApcQueue> queue = r->queue;
    QueueApc(queue, [this, r] { Complete(r); });
  }

  void Run() {
    for (;;) {
      Request* r;
      {
        std::unique_lock lock(mutex_);
        auto next = pending_.end();
        wake_.wait(lock, [&] {
          next = std::find_if(pending_.begin(), pending_.end(), [](const Request* q) { return !q->held; });
          return next != pending_.end();
        });
        r = *next;
        pending_.erase(next);
        current_ = r;
      }
      Perform(*r);
      ::close(r->fd);
      r->fd = -1;
      // The completion is queued before the read counts as finished, so a
      // canceller finds it queued when it returns.
      Post(r);
      {
        std::lock_guard lock(mutex_);
        current_ = nullptr;
      }
      idle_.notify_all();
    }
  }

  static void Perform(Request& r) {
    r.error = 0;
    r.transferred = 0;
    if (testhooks::ShouldFail("ReadFileEx:completion")) {
      r.error = GetLastError();
      return;
    }
    DWORD total = 0;
    while (total < r.length) {
      const ssize_t n = ::pread(r.fd, r.buffer + total, r.length - total, r.offset + total);
      if (n < 0) {
        if (errno == EINTR) continue;
        r.error = ErrorFromErrno(errno);
        break;
      }
      if (n == 0) break;  // end of file
      total += static_cast<DWORD>(n);
    }
    r.transferred = total;
    if (r.error == 0 && total == 0 && r.length > 0) r.error = ERROR_HANDLE_EOF;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Request*> pending_;
  std::vector<Request*> free_;
  Request* current_ = nullptr;
};

IoHelper& Helper() {
  static IoHelper* helper = new IoHelper();  // never destroyed: its thread runs to the end
  return *helper;
}

}  // namespace

BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD to_read, OVERLAPPED* overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE completion) {
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return FALSE;
  if (overlapped == nullptr || completion == nullptr || (buffer == nullptr && to_read > 0) ||
      !(f->flags & FILE_FLAG_OVERLAPPED)) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  if (!(f->access & GENERIC_READ)) return FailWith(ERROR_ACCESS_DENIED);
  const off_t offset =
      static_cast<off_t>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
  if ((f->flags & FILE_FLAG_NO_BUFFERING) &&
      ((reinterpret_cast<std::uintptr_t>(buffer) | to_read | static_cast<ULONGLONG>(offset)) % 512 != 0)) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  if (testhooks::ShouldFail("ReadFileEx")) return FALSE;
  IoHelper& helper = Helper();
  const int fd = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FailWithErrno(errno);
  Request* r = helper.Take();
  r->owner = f;
  r->fd = fd;
  r->buffer = static_cast<char*>(buffer);
  r->length = to_read;
  r->offset = offset;
  r->overlapped = overlapped;
  r->completion = completion;
  r->queue = CurrentApcQueue();
  const DWORD error = GetLastError();
  r->held = testhooks::ShouldFail("ReadFileEx:queued");
  SetLastError(error);
  overlapped->Internal = ERROR_IO_PENDING;
  overlapped->InternalHigh = 0;
  // A test can make a read start successfully with an error code left set.
  testhooks::ShouldFail("ReadFileEx:pending-error");
  return helper.Submit(r);
}

BOOL CancelIo(HANDLE file) {
  FileObject* f = FileFromHandle(file);
  if (f == nullptr) return FALSE;
  Helper().Cancel(f, CurrentApcQueue().get());
  return TRUE;
}

}  // namespace win
