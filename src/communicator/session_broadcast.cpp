// One unit written to many sessions under one deadline: the caller's
// broadcasts and finalisation. Every session gets its unit without waiting
// first; the units that did not go out whole are then finished together,
// waiting on all their sockets at once, until the one deadline. A session
// whose unit is not complete by then is invalidated, and its connection is
// shut down when part of the unit went out, so a half-written unit never
// stays on an open connection. A peer that stopped reading thus costs the
// whole broadcast one deadline at most, not a timeout per peer.
#include <poll.h>

#include <vector>

#include "communicator/communicator.h"
#include "communicator/session.h"
#include "logger/logger.h"
#include "pdu/framing.h"
#include "support/errno_name.h"

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int No_Wait_Flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int No_Wait_Flags = MSG_DONTWAIT;  // macOS: SO_NOSIGPIPE is set on the socket
#endif

// While a session's socket is being written by another thread, its turn is
// tried again this often.
constexpr int Busy_Retry_Ms = 5;

}  // namespace

CCommunicator::CSession::NWrite_Progress CCommunicator::CSession::Write_Without_Waiting(
    const pdu::TEncoded_Unit& encoded, std::size_t& done) {
    const int fd = mSocket;
    const std::size_t total = encoded.Size();
    while (done < total) {
        const ssize_t n = pdu::Send_Remaining(fd, encoded, done, No_Wait_Flags);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return NWrite_Progress::Blocked;
        } else {
            return NWrite_Progress::Failed;
        }
    }
    return NWrite_Progress::Done;
}

// The send mutexes are taken and released across loop iterations, one per
// session, which the lock analysis cannot follow; each is held exactly from
// a successful Try_Lock to the Unlock that finishes that session's share.
void CCommunicator::CSession::Send_With_Deadline(
    const std::vector<CSession*>& sessions, const pdu::TEncoded_Unit& encoded,
    std::chrono::milliseconds limit) NO_THREAD_SAFETY_ANALYSIS {
    struct TShare {
        CSession* mSession;
        std::size_t mDone = 0;
        bool mHeld = false;
        bool mFinished = false;
    };
    std::vector<TShare> shares;
    shares.reserve(sessions.size());
    for (CSession* session : sessions) shares.push_back(TShare{session});
    const std::size_t expected = encoded.Size();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t left = shares.size();
    std::vector<pollfd> watch;
    // A session whose socket another thread wrote all this time is left to
    // that thread, which has a deadline of its own.
    auto give_up_held = [&]() NO_THREAD_SAFETY_ANALYSIS {
        for (TShare& share : shares) {
            if (share.mFinished || !share.mHeld) continue;
            share.mSession->Give_Up_Unit(share.mDone, expected);
            share.mSession->mSend_Mutex.Unlock();
        }
    };
    while (left > 0) {
        bool busy = false;
        for (TShare& share : shares) {
            if (share.mFinished) continue;
            CSession& session = *share.mSession;
            if (!share.mHeld) {
                if (!session.mSend_Mutex.Try_Lock()) {
                    busy = true;
                    continue;
                }
                share.mHeld = true;
                if (!session.Is_Operating()) {
                    session.mSend_Mutex.Unlock();
                    share.mFinished = true;
                    --left;
                    continue;
                }
            }
            const NWrite_Progress progress = session.Write_Without_Waiting(encoded, share.mDone);
            if (progress == NWrite_Progress::Blocked) continue;
            if (progress == NWrite_Progress::Done) {
                session.Touch();
                session.mCarried_Payload = true;
            } else {
                session.Give_Up_Unit(share.mDone, expected);
            }
            session.mSend_Mutex.Unlock();
            share.mFinished = true;
            --left;
        }
        if (left == 0) break;

        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            give_up_held();
            break;
        }
        watch.clear();
        for (const TShare& share : shares) {
            if (!share.mFinished && share.mHeld)
                watch.push_back({share.mSession->mSocket, POLLOUT, 0});
        }
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (busy && wait > Busy_Retry_Ms) wait = Busy_Retry_Ms;
        if (::poll(watch.data(), static_cast<nfds_t>(watch.size()), static_cast<int>(wait)) < 0 &&
            errno != EINTR) {
            // No way to wait for the sockets (ENOMEM): the units that did
            // not go out are given up now rather than retried in a spin.
            Log::Error("Unable to wait for the peers' sockets during a broadcast, error:",
                       Errno_Name(errno));
            give_up_held();
            break;
        }
    }
}
