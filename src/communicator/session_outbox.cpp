// The send path of a session. Every unit goes through the session's
// outgoing buffer (outbox.h): it is written at once when nothing waits
// before it and the socket takes it whole; what the socket does not take
// waits in the buffer, and the reactor writes it when the socket has room.
// No thread waits for a peer here, so one bad link never holds a broadcast,
// the reactor or the healthy peers.
#include <algorithm>
#include <cerrno>
#include <thread>

#include "communicator/communicator.h"
#include "communicator/session.h"
#include "logger/logger.h"
#include "pdu/framing.h"
#include "pdu/pdu.h"
#include "support/errno_name.h"

namespace {

// Control units (replies, keepalives, handshakes, finalise units) that may
// wait for one session; they are never dropped, so more means a peer that
// does not read.
constexpr std::size_t Control_Limit = 16 * 1024;

// Dropped payloads of one session are logged at most this often.
constexpr std::chrono::seconds Drop_Log_Period{10};

}  // namespace

std::string CCommunicator::CSession::Errno_Loss_Reason(int error) {
    switch (error) {
        case ECONNRESET:
        case EPIPE:
            return "reset (" + Errno_Name(error) + ")";
        case ETIMEDOUT:
            return "timeout (ETIMEDOUT)";
        case ECONNREFUSED:
            return "refused (ECONNREFUSED)";
        default:
            return "error " + Errno_Name(error);
    }
}

bool CCommunicator::CSession::Send_Encoded(const pdu::TEncoded_Unit& encoded, bool droppable) {
    CLock lock(mSend_Mutex);
    return Queue_Unit_Locked(encoded, droppable, nullptr);
}

void CCommunicator::CSession::Send_Payload(const pdu::TEncoded_Unit& encoded,
                                           COutbox::TBytes& flat) {
    CLock lock(mSend_Mutex);
    // Lost or restarted since the broadcast chose it.
    if (!Is_Operating()) return;
    if (Queue_Unit_Locked(encoded, true, &flat)) mCarried_Payload = true;
}

bool CCommunicator::CSession::Queue_Unit_Locked(const pdu::TEncoded_Unit& encoded, bool droppable,
                                                COutbox::TBytes* flat) {
    const int fd = mSocket;
    if (fd < 0 || mLost) return false;
    std::size_t done = 0;
    if (!mOutbox.Empty()) {
        // What waits goes first, as far as the socket takes it now: a caller
        // that sends fast keeps the socket full itself instead of leaving it
        // to the reactor, which it would otherwise crowd out of the lock.
        int error = 0;
        if (mOutbox.Flush(fd, error) == COutbox::NFlush::Failed) {
            Lose_Locked(Errno_Loss_Reason(error));
            return false;
        }
    }
    if (mOutbox.Empty()) {
        const std::size_t total = encoded.Size();
        while (done < total) {
            const ssize_t n = pdu::Send_Remaining(fd, encoded, done, COutbox::Write_Flags);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                Lose_Locked(Errno_Loss_Reason(n < 0 ? errno : EPIPE));
                return false;
            }
        }
        if (done == total) return true;
    }
    COutbox::TBytes bytes;
    if (flat == nullptr) {
        bytes = COutbox::Flatten(encoded);
    } else {
        if (!*flat) *flat = COutbox::Flatten(encoded);
        bytes = *flat;
    }
    const std::size_t size = bytes->size();
    const std::size_t dropped = mOutbox.Append(std::move(bytes), droppable, done);
    if (dropped > 0) Note_Dropped(dropped);
    if (mOutbox.Control_Bytes() > Control_Limit) {
        // Replies pile up for a peer that keeps asking and never reads what
        // it asked for (a live peer has a keepalive or two waiting at most):
        // it is as good as gone.
        Log::Debug("Unable to send payload to target node", mTarget_Address, mTarget_Port,
                   "; sent ", static_cast<std::int32_t>(done), "expected",
                   static_cast<std::int32_t>(size));
        Lose_Locked("overflow (the peer reads nothing of what it asked for)");
        return false;
    }
    if (!mWrite_Interest) {
        mWrite_Interest = true;
        mCommunicator.Want_Writable(fd, mSession_ID);
    }
    return true;
}

void CCommunicator::CSession::Note_Dropped(std::size_t dropped) {
    mDrops_Unlogged += dropped;
    const auto now = std::chrono::steady_clock::now();
    if (now - mDrops_Logged < Drop_Log_Period) return;
    mDrops_Logged = now;
    Log::Warning(
        "Dropped", mDrops_Unlogged, "of the oldest payloads for", mTarget_Address, mTarget_Port,
        "on session", mSession_ID,
        "; its outgoing buffer is full (the peer takes less than is sent), dropped in all:",
        mOutbox.Dropped());
    mDrops_Unlogged = 0;
}

void CCommunicator::CSession::Flush_Outbox() {
    // Waits for a caller that appends: no holder of the lock waits for a
    // peer, so the wait is a moment. Giving up instead, with the socket
    // still watched for room, made the reactor spin on a socket that stays
    // writable while a fast sender held the lock nearly all the time, and
    // the buffer filled and dropped payloads that the socket had room for.
    CLock lock(mSend_Mutex);
    const int fd = mSocket;
    if (fd >= 0 && !mLost) {
        int error = 0;
        switch (mOutbox.Flush(fd, error)) {
            case COutbox::NFlush::Empty:
                mWrite_Interest = false;
                mCommunicator.Drop_Writable(fd);
                break;
            case COutbox::NFlush::Blocked:
                break;
            case COutbox::NFlush::Failed:
                Lose_Locked(Errno_Loss_Reason(error));
                break;
        }
    }
}

bool CCommunicator::CSession::Has_Waiting_Units() {
    CLock lock(mSend_Mutex);
    return Is_Operating() && !mOutbox.Empty();
}

void CCommunicator::CSession::Clear_Outbox_Locked() {
    // Nothing may follow half a unit on a connection: the peer sees the end
    // at once, also when no restart closes the socket (the node finalises).
    if (mOutbox.Partly_Written() && mSocket >= 0) ::shutdown(mSocket, SHUT_RDWR);
    mOutbox.Clear();
    mWrite_Interest = false;
}

void CCommunicator::CSession::Lose_Locked(const std::string& reason) {
    if (mLost) return;
    Log::Info("Connection lost in session", mSession_ID, ";", reason);
    Invalidate_Session_Locked();
}

void CCommunicator::CSession::Send_Finalize_If_Finalizing() {
    if (!mCommunicator.Is_Finalizing()) return;
    pdu::CFinalize unit(true);
    pdu::TEncoded_Unit encoded;
    if (pdu::Encode(unit, encoded)) Send_Encoded(encoded);
}

std::string CCommunicator::CSession::Take_Loss_Reason() {
    std::string reason = mLoss_Reason.empty() ? "protocol error" : mLoss_Reason;
    mLoss_Reason.clear();
    return reason;
}

void CCommunicator::Want_Writable(int socket, std::size_t id) {
    {
        CLock registry(mRegistry_Mutex);
        // Only a socket the registry names for this session (or is about
        // to): a lost one's descriptor may be closed and reused.
        const auto entry = mSocket_Map.find(socket);
        const bool registering =
            std::any_of(mDeferred_Register.begin(), mDeferred_Register.end(),
                        [&](const auto& e) { return e.first == socket && e.second == id; });
        const bool leaving = std::find(mDeferred_Unregister.begin(), mDeferred_Unregister.end(),
                                       socket) != mDeferred_Unregister.end();
        const bool mapped = entry != mSocket_Map.end() && entry->second == id;
        if (registering) {
            // Watched once the walk is over; its units wait until then.
            mDeferred_Writers.push_back(socket);
        } else if (mapped && !leaving) {
            mSock_Set.Watch_Writes(socket, true);
        }
    }
    Wake_Reactor();
}

void CCommunicator::Drop_Writable(int socket) {
    CLock registry(mRegistry_Mutex);
    if (mSock_Set.Contains(socket)) mSock_Set.Watch_Writes(socket, false);
}

void CCommunicator::Flush_Writable(const std::vector<int>& writable) {
    std::vector<std::size_t>& ready = mFlush_Walk;
    ready.clear();
    {
        CLock registry(mRegistry_Mutex);
        for (int fd : writable) {
            const auto entry = mSocket_Map.find(fd);
            if (entry != mSocket_Map.end()) ready.push_back(entry->second);
        }
    }
    for (std::size_t id : ready) {
        if (CSession* session = Find_Session(id); session != nullptr) session->Flush_Outbox();
    }
}

void CCommunicator::Send_To_Operating_Outbound(const pdu::TEncoded_Unit& encoded, bool droppable) {
    CShared_Lock tables(mOutbound_Mutex);
    // One copy of the unit for all the sessions that have to keep it.
    COutbox::TBytes flat;
    for (auto& [id, session] : mOutbound_Sessions) {
        if (!session.Is_Operating()) continue;
        if (droppable) {
            session.Send_Payload(encoded, flat);
        } else {
            session.Send_Encoded(encoded);
        }
    }
}

void CCommunicator::Wait_For_Outboxes(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool waiting = false;
        {
            CShared_Lock tables(mOutbound_Mutex);
            for (auto& [id, session] : mOutbound_Sessions) waiting |= session.Has_Waiting_Units();
        }
        if (!waiting || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
