// Start-up and shutdown of the program: the job resources, the base
// provider, the settings, the parallel decryptor when the multithread option
// asks for it, the main window run modally, and every resource released when
// it closes.
#pragma once

#include "platform/base/types.h"
#include "platform/ui/dialog.h"

namespace vanu {

using namespace win;

inline constexpr UINT kMsgMultithreadInvalid = 175;
inline constexpr UINT kMsgMultithreadInitFail = 176;

// Registers the program's resources: the message table and the icon.
void RegisterProgramResources();

// Start-up steps up to the main window. 1: go on to the main window; 0: end
// (every failure already shown).
int StartUp();

// Binds the parallel decryptor when bit 0x400 of `options` is set; start-up
// goes on whatever happens (messages 175 and 176).
void BindParallelDecryptor(DWORD options);

// Releases what StartUp opened; waits for a job thread still ending.
void ShutDown();

class CVanuVanuApp : public CWinAppEx {
 public:
  CVanuVanuApp();
  BOOL InitInstance() override;

  // A name to put into the input box as a dropped name would be (the
  // program's optional command-line argument), or empty.
  std::u16string initialInput;
};

}  // namespace vanu
