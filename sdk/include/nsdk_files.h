// Small file-system helpers shared by the components that create folders.
#pragma once

#include <string>

namespace nsdk::files {

// Makes the folder and every missing parent with mode 0755 (whatever the
// process's umask); an existing folder is fine. True when the folder exists
// afterwards.
bool MakeFolders(const std::string& path);

}  // namespace nsdk::files
