// Small file helpers shared by the components: folders made, texts converted.
#pragma once

#include <string>

namespace nsdk::files {

// Makes the folder and every missing parent with mode 0755 (whatever the
// process's umask); an existing folder is fine. True when the folder exists
// afterwards.
bool MakeFolders(const std::string& path);

// Converts a whole UTF-16LE text (the error-message tables) to UTF-8. False,
// with `error` telling why, when the text holds an invalid or cut-off
// character.
bool Utf16LeToUtf8(const std::string& in, std::string& out, std::string& error);

}  // namespace nsdk::files
