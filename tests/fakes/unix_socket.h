// A Unix-domain socket bound in a folder: the one kind of object a scan leaves out by design.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace fakes {

// Binds a new socket to `name` in `folder` and returns it (close it when done), or -1. Bound by
// a name relative to its folder: a socket's path has room for 107 bytes only, less than a
// scratch folder deep in a build tree may need.
inline int bind_unix_socket(const std::filesystem::path& folder, const char* name) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, name, sizeof addr.sun_path - 1);
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    const int bound = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::filesystem::current_path(cwd);
    if (bound != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

}  // namespace fakes
