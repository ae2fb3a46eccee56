// Inside the Qt backend only: what its parts share.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/types.h"
#include "platform/ui/console.h"
#include "platform/ui/window.h"

namespace win::qt_internal {

// Runs `f` on the GUI thread and waits there for its result.
LRESULT RunOnGui(const std::function<LRESULT()>& f);
// The widget to own a window for `owner`: the dialog open on top, else the
// owner's own widget.
QWidget* OwnerWidget(HWND owner);
// Saves a picture of `window` with a drawn caption bar as a PNG file.
bool SaveWindowPicture(QWidget* window, const std::string& png_path);
// The console windows of console programs.
std::unique_ptr<ConsoleBackend> MakeConsoles();

}  // namespace win::qt_internal
