// Finding dead peers. A peer whose host crashed, froze or was cut off sends
// nothing, not even a reset, so silence is the only sign. Both ends of every
// connection ask a silent peer for a keepalive reply, and a session that has
// heard nothing for the peer timeout ("[network] peer-timeout") is ended and,
// if outbound, made again. The sockets' own keepalive probes and user
// timeout (session.cpp) end a connection whose data stays unacknowledged.
#include <sys/ioctl.h>

#include <algorithm>

#include "communicator/communicator.h"
#include "communicator/session.h"
#include "config/config.h"
#include "logger/logger.h"

namespace {

// A peer that said nothing for this long is asked for a word, once a sweep.
constexpr std::chrono::milliseconds Keepalive_After{5000};

}  // namespace

CCommunicator::CSession::NLiveness CCommunicator::CSession::Check_Peer(
    std::chrono::milliseconds timeout) {
    const NSession_State state = mState;
    // Only connections that are up: a session that waits for its connect
    // task has none, a finalised peer has said its last word.
    if (mLost || (state != NSession_State::Handshaking && state != NSession_State::Operating))
        return NLiveness::Alive;
    const std::int64_t idle = Get_Idle_Time();
    if (idle > timeout.count()) {
        // Bytes that wait on the socket are a word from the peer that the
        // reactor, busy elsewhere, has not read yet: not silence.
        int queued = 0;
        if (::ioctl(mSocket, FIONREAD, &queued) == 0 && queued > 0) return NLiveness::Alive;
        return NLiveness::Dead;
    }
    // A peer is asked only once it has shaken hands: before that it has
    // nothing to answer with.
    if (state == NSession_State::Operating && idle > std::min(Keepalive_After, timeout / 2).count())
        Keepalive();
    return NLiveness::Alive;
}

void CCommunicator::Check_Peers(TSession_Table& table) {
    const std::chrono::milliseconds timeout = gConfig.Get_Peer_Timeout();
    for (auto& [id, session] : table) {
        if (session.Check_Peer(timeout) != CSession::NLiveness::Dead) continue;
        Log::Info("Connection lost in session", id, "; timeout (nothing heard for",
                  gConfig.Get_Peer_Timeout().count(), "s)");
        session.Invalidate_Session_Without_Waiting();
    }
}
