/*
 * Default file dialog for shells without native dialogs; it always throws.
 */
#include "commands/bridge.h"

#include "core/error.h"

namespace bridge {

FileDialogResult Shell::pick_files(const FileDialogRequest&) { throw core::Error("Native dialogs are not available"); }

}  // namespace bridge
