// Paths as the Python launcher forms them, so that both lay out the same
// directories and hand the tasks the same arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace launcher {

// os.path.normpath: "." and empty parts dropped, ".." taken back lexically;
// exactly two leading slashes are kept, as POSIX allows them a meaning.
std::string Normal_Path(const std::string& path);

// os.path.abspath: relative paths count from `base`.
std::string Absolute_Path(const std::string& path, const std::string& base);

std::string Join_Path(const std::string& directory, const std::string& name);

std::string Current_Directory();

// The program's absolute path: by PATH when it has no '/', else from the
// launch directory; nothing when it is missing or not executable.
std::optional<std::string> Find_Program(const std::string& program, const char* search_path,
                                        const std::string& launch_dir);

// The program's arguments with every relative path that names an existing
// file or directory of the launch directory made absolute (an
// `--option=path` by its value): the tasks run in their own directories.
std::vector<std::string> Resolve_Arguments(const std::vector<std::string>& command,
                                           const std::string& launch_dir);

// mkdir -p.
bool Make_Directories(const std::string& path);

// The whole text, however the descriptor takes it (a pipe, a terminal).
bool Write_All(int fd, const std::string& text);

bool Write_File(const std::string& path, const std::string& text);

}  // namespace launcher
