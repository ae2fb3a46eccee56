// Asynchronous reads with completion routines. A helper I/O thread performs
// each read; its completion routine is queued to the thread that issued it
// and runs only there, inside one of that thread's alertable waits (SleepEx,
// WaitForSingleObjectEx), which then returns WAIT_IO_COMPLETION.
#pragma once

#include "platform/base/types.h"

namespace win {

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error_code, DWORD bytes_transferred,
                                                 OVERLAPPED* overlapped);

// Starts a read of `to_read` bytes at the offset in `overlapped` from a file
// opened with FILE_FLAG_OVERLAPPED. The offset is taken at the call, so the
// caller may move the record on at once; the record itself must outlive the
// completion. On a handle opened with FILE_FLAG_NO_BUFFERING the buffer,
// length and offset must be multiples of 512. The completion gets 0 and the
// bytes read, ERROR_HANDLE_EOF for a read at or beyond the end, or the error.
BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD to_read, OVERLAPPED* overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE completion);

// Cancels the reads of this handle that were issued by the calling thread.
// Returns once none of them is in progress any more, so their buffers are
// free again; their completions (ERROR_OPERATION_ABORTED for reads that had
// not started) are queued and run in the caller's next alertable wait.
BOOL CancelIo(HANDLE file);

}  // namespace win
