// Socket portability layer. The communicator uses these names only; on Linux
// and macOS each is a thin wrapper over the POSIX call, and the same code
// builds against WinSock, whose names these are.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <unordered_set>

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

// The descriptors the reactor watches: a select set plus the largest
// descriptor, so each select gets a fresh copy and the right count.
// A select set holds only descriptors 0 to FD_SETSIZE - 1; writing the bit of
// any other descriptor would corrupt memory, so Add refuses such a descriptor
// (returns false, changes nothing) and Fits lets callers ask beforehand.
// No lock of its own: the owner decides which threads may touch it.
class CSock_Set {
  public:
    CSock_Set() { FD_ZERO(&mFD_Set); }

    static bool Fits(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

    bool Add(int fd) {
        if (!Fits(fd)) return false;
        FD_SET(fd, &mFD_Set);
        mSockets.insert(fd);
        if (fd > mMax_FD) mMax_FD = fd;
        return true;
    }

    void Remove(int fd) {
        if (Fits(fd)) FD_CLR(fd, &mFD_Set);
        mSockets.erase(fd);
        if (!mSockets.empty()) mMax_FD = *std::max_element(mSockets.begin(), mSockets.end());
    }

    bool Contains(int fd) const { return mSockets.count(fd) != 0; }

    fd_set Get_FD_Set_Copy() const { return mFD_Set; }
    int Get_NFDS() const { return mMax_FD + 1; }
    const std::unordered_set<int>& Get_Sockets() const { return mSockets; }

  private:
    std::unordered_set<int> mSockets;
    fd_set mFD_Set;
    int mMax_FD = 0;
};
