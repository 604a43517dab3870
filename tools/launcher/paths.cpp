/*
 * Forms path text, looks up programs, and creates the directories and files of a run. Normal_Path,
 * Join_Path and Absolute_Path work on the text alone and never ask the file system, while
 * Find_Program and Resolve_Arguments test candidates built with them. Failure comes back as false,
 * an empty string or no value, and nothing is printed here, so the caller decides what to do about
 * it.
 */
#include "paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace launcher {

std::string Normal_Path(const std::string& path) {
    if (path.empty()) return ".";
    std::size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == '/') ++slashes;
    // Three or more leading slashes count as one: "///a" becomes "/a".
    const std::string root = slashes == 0 ? "" : slashes == 2 ? "//" : "/";
    std::vector<std::string> parts;
    // With <= a path ending in '/' gives one last empty part, which is dropped; substr accepts a
    // start equal to the size.
    for (std::size_t begin = slashes; begin <= path.size();) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(begin, end - begin);
        if (part.empty() || part == ".") {
        } else if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
        } else if (part == ".." && !root.empty()) {
            // Above the root is the root.
        } else {
            // A ".." with nothing to cancel stays in a relative path: "a/../../b" drops "a" and
            // gives "../b".
            parts.push_back(part);
        }
        begin = end + 1;
    }
    std::string joined = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += '/';
        joined += parts[i];
    }
    // "a/.." leaves no parts, and an empty string would not name the current directory, so "."
    // stands for it.
    return joined.empty() ? "." : joined;
}

// An absolute name replaces the directory, and an empty directory leaves the name as it is.
std::string Join_Path(const std::string& directory, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// The result is absolute only if path or base is.
std::string Absolute_Path(const std::string& path, const std::string& base) {
    return Normal_Path(Join_Path(base, path));
}

std::string Current_Directory() {
    std::string buffer(PATH_MAX, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "";
    // The buffer is PATH_MAX long; without the cut at the terminator, every path joined to it
    // would carry NUL characters.
    buffer.resize(buffer.find('\0'));
    return buffer;
}

namespace {

bool Exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool Is_Directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Directories can carry execute permission too, hence the test for a regular file.
bool Is_Executable_File(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> Find_Program(const std::string& program, const char* search_path,
                                        const std::string& launch_dir) {
    if (program.find('/') != std::string::npos) {
        const std::string path = Absolute_Path(program, launch_dir);
        if (Is_Executable_File(path)) return path;
        return std::nullopt;
    }
    // As the Python launcher searches: an unset PATH means the default one,
    // an empty PATH no directory at all.
    const std::string search = search_path != nullptr ? search_path : "/bin:/usr/bin";
    if (search.empty()) return std::nullopt;
    // An empty entry, as after the last colon of "/usr/bin:", joins to the bare program name. That
    // is tested against the process's working directory but made absolute from launch_dir, so the
    // two must be the same directory.
    for (std::size_t begin = 0; begin <= search.size();) {
        std::size_t end = search.find(':', begin);
        if (end == std::string::npos) end = search.size();
        const std::string path = Join_Path(search.substr(begin, end - begin), program);
        if (Exists(path) && ::access(path.c_str(), X_OK) == 0 && !Is_Directory(path)) {
            return Absolute_Path(path, launch_dir);
        }
        begin = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> Resolve_Arguments(const std::vector<std::string>& command,
                                           const std::string& launch_dir) {
    auto resolve = [&](const std::string& text) {
        // An empty argument must stay empty: joined to launch_dir it would name that directory,
        // which exists.
        if (text.empty() || text[0] == '/' || text[0] == '-') return text;
        const std::string candidate = Join_Path(launch_dir, text);
        return Exists(candidate) ? Normal_Path(candidate) : text;
    };
    std::vector<std::string> resolved;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const std::string& argument = command[i];
        const std::size_t equals = argument.find('=');
        if (i == 0) {
            resolved.push_back(argument);
        } else if (equals != std::string::npos && argument[0] == '-') {
            // Started in /work, "--config=run.ini" becomes "--config=/work/run.ini" if that file
            // exists. Without a leading dash, "a=b" is looked up whole as one file name.
            resolved.push_back(argument.substr(0, equals + 1) +
                               resolve(argument.substr(equals + 1)));
        } else {
            resolved.push_back(resolve(argument));
        }
    }
    return resolved;
}

bool Make_Directories(const std::string& path) {
    if (Is_Directory(path)) return true;
    const std::size_t slash = path.find_last_of('/');
    // Parents come first: for "/a/b/c" with only "/a" present, the calls go down to "/a", then
    // create "b" and "c" on the way back.
    if (slash != std::string::npos && slash > 0 && !Make_Directories(path.substr(0, slash))) {
        return false;
    }
    // EEXIST is fine if another process made the directory in the meantime, or if a trailing slash
    // made the parent call create it; a plain file of that name is a failure.
    return ::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && Is_Directory(path));
}

bool Write_All(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so each round goes on from done; one interrupted
        // by a signal is repeated.
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The old content is gone once the file is open, so a failed write can leave it empty or cut
// short.
bool Write_File(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = Write_All(fd, text);
    // close runs first so that the descriptor is released even after a failed write; its own
    // result counts because some file systems report write errors only there.
    return ::close(fd) == 0 && written;
}

}  // namespace launcher
