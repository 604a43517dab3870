// Socket portability layer. The communicator uses these names only; on Linux
// and macOS each is a thin wrapper over the POSIX call, and the same code
// builds against WinSock, whose names these are.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <typeinfo>

#if defined(_MSC_VER)
#pragma comment(lib, "Ws2_32.lib")
#endif

// Nothing to start on POSIX systems; a non-zero result would be an error code.
inline int Network_Init() { return 0; }

inline int closesocket(int socket) { return ::close(socket); }

inline int ioctlsocket(int socket, std::uint64_t request, std::uint64_t* argument) {
    // FIONREAD stores an int; read it into one and widen, so the upper half of
    // the caller's value is never left as garbage.
    int value = 0;
    const int result = ::ioctl(socket, request, &value);
    if (result == 0) *argument = static_cast<std::uint64_t>(value < 0 ? 0 : value);
    return result;
}

inline int Get_Last_Socket_Error() { return errno; }

// The type record's own (encoded) name, e.g. "N3pdu10CHandshakeE".
inline std::string Get_Raw_Type_Name(const std::type_info& type) { return type.name(); }
