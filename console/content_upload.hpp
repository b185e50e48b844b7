#pragma once
// The file-system side of the console's folder upload: a host's content directory is emptied and
// refilled with the uploaded files, all of it done relative to one directory descriptor so that
// nothing is ever written outside that directory.
#include <string>
#include <string_view>
#include <vector>

namespace vorna::console {

// One uploaded file as the browser sent it: the part's file name parameter (holding the folder
// path, e.g. "site/css/a.css") and its content. `content` views bytes the caller owns (the parsed
// request body); they must stay alive until replaceContent returns.
struct UploadedFile {
  std::string fileName;
  std::string_view content;
};

enum class UploadOutcome { Done, DirectoryUnreadable };

// Replaces the content of `contentDir` (an existing directory path, ending in "/") with `files`.
//
// The path itself is trusted; what lies inside it is not. First every entry that one delete
// removes goes: files, symbolic links (never followed) and empty directories; a non-empty
// directory stays. Then each file, in the order given, is written below the directory at its
// name without the first path element (the uploaded folder's own name), creating the missing
// directories; both are made with mode 0766 before the umask. The base name is the text after the
// last "/" or "\", so "site/a\b.txt" is written as "b.txt".
//
// A file is skipped, and the others go on, when its name is absolute or has an empty element, a
// NUL byte, ".." anywhere in its directory part, a backslash in its directory part, or an empty,
// "." or ".." base name; when a directory element on its way is a symbolic link, not a
// directory, or cannot be made; or when its own name holds a symbolic link, a directory or
// anything else that is not a regular file. A write that fails leaves that file short.
//
// Blocking file-system work: call it outside any hold of the shared tables.
// DirectoryUnreadable when `contentDir` cannot be opened or listed; nothing has changed then.
UploadOutcome replaceContent(const std::string& contentDir, const std::vector<UploadedFile>& files);

}  // namespace vorna::console
