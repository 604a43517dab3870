// Who a peer is: the handshake rules of both sides (a request answered once
// by the accepting side, a reply taken only by an outbound session waiting
// for it) and the claims of GUIDs that completing a handshake makes: a
// second claim of a GUID stands beside the first, which is probed.
// Reactor thread only.
#include "communicator/communicator.h"
#include "communicator/session.h"
#include "logger/logger.h"
#include "pdu/pdu.h"

bool CCommunicator::CSession::Handle_Handshake(CByte_Serializer& reader) {
    pdu::CHandshake request;
    request.Deserialize(reader);
    // A session's peer is named once: a second handshake on the same
    // connection would let a stranger that shook hands as itself take over
    // another peer's identity. Only the accepting side answers handshakes.
    if (mOutbound) {
        Log::Peer_Error(mTarget_Address, "Received a handshake request on outbound session",
                        mSession_ID, "; terminating connection");
        return false;
    }
    if (mRemote_GUID != Invalid_GUID) {
        Log::Peer_Error(mTarget_Address, "Received a second handshake on session", mSession_ID,
                        "; terminating connection");
        return false;
    }
    if (request.Get_Protocol_Version() != Protocol_Version) {
        pdu::CHandshake_Reply refusal(NResponse_Code::Version_Mismatch);
        Send_Without_Waiting(refusal);
        mLoss_Reason = "refused (protocol version)";
        Log::Peer_Error(mTarget_Address, "Local protocol version", Protocol_Version,
                        "does not match the remote protocol version",
                        request.Get_Protocol_Version(), "; terminating connection");
        return false;
    }
    if (request.Get_GUID() == Invalid_GUID) {
        Log::Peer_Error(mTarget_Address, "Received a handshake with the all-zero GUID on session",
                        mSession_ID, "; terminating connection");
        return false;
    }
    if (request.Get_GUID() == mCommunicator.Get_Local_ID()) {
        // This node reached itself (it lists itself under an address other
        // than its bind address). The reply tells its connecting side, which
        // then gives up; this end of the connection ends here.
        Log::Debug("Handshake request from this node itself on", mTarget_Address, mTarget_Port,
                   "; terminating connection");
        pdu::CHandshake_Reply reply(NResponse_Code::OK);
        reply.Set_GUID(mCommunicator.Get_Local_ID());
        Send_Without_Waiting(reply);
        return false;
    }
    mRemote_GUID = request.Get_GUID();
    if (!mCommunicator.Supercede_Session(mRemote_GUID, *this)) return false;
    Log::Debug("Handshake request (OK) from", mTarget_Address, mTarget_Port);
    pdu::CHandshake_Reply reply(NResponse_Code::OK);
    reply.Set_GUID(mCommunicator.Get_Local_ID());
    // A reply that could not go out ended the session: it stays lost.
    if (!Send_Without_Waiting(reply)) return false;
    Set_State(NSession_State::Operating);
    return true;
}

bool CCommunicator::CSession::Handle_Handshake_Reply(CByte_Serializer& reader) {
    pdu::CHandshake_Reply reply;
    reply.Deserialize(reader);
    // Only an outbound session that sent its request and waits for the
    // answer takes a reply: elsewhere a reply would name a peer that was
    // never asked.
    if (!mOutbound || mState != NSession_State::Handshaking || mRemote_GUID != Invalid_GUID) {
        Log::Peer_Error(mTarget_Address,
                        "Received a handshake reply that was not awaited on session", mSession_ID,
                        "; terminating connection");
        return false;
    }
    if (reply.Get_Response_Code() != NResponse_Code::OK) {
        mLoss_Reason = "refused (protocol version)";
        Log::Peer_Error(mTarget_Address, "Local protocol version", Protocol_Version,
                        "does not match the remote protocol version; terminating connection");
        return false;
    }
    if (reply.Get_GUID() == Invalid_GUID) {
        Log::Peer_Error(mTarget_Address, "Received a handshake reply with the all-zero GUID from",
                        mTarget_Address, mTarget_Port, "; terminating connection");
        return false;
    }
    if (reply.Get_GUID() == mCommunicator.Get_Local_ID()) {
        // The node list names this node under another address: never
        // connect to it again, or the node would take its own payloads for
        // foreign ones.
        Log::Warning("Node list entry", mTarget_Address, mTarget_Port,
                     "is this node itself; not connecting to it again");
        Set_State(NSession_State::Terminated);
        return false;
    }
    mRemote_GUID = reply.Get_GUID();
    mCommunicator.Supercede_Session(mRemote_GUID, *this);
    Set_State(NSession_State::Operating);
    mReached_Operating = true;
    mOperating_Since = std::chrono::steady_clock::now();
    Log::Debug("Handshake complete with", mTarget_Address, mTarget_Port);
    Send_Finalize_If_Finalizing();
    return true;
}

bool CCommunicator::Supercede_Session(const GUID& guid, const CSession& claimant) {
    // Only sessions that completed a handshake carry a GUID (the all-zero
    // GUID is refused), so a session still waiting for one is never touched.
    Read_Tables_As_Reactor();
    if (claimant.Is_Outbound()) {
        // Every outbound session is one the node list asks for: another
        // session's answer never removes it, whatever it claims. Two that
        // answer with one GUID (a node listed twice, or one that lies) are
        // both kept.
        for (const auto& [id, session] : mOutbound_Sessions) {
            if (id != claimant.Get_Session_ID() && session.Get_Remote_GUID() == guid &&
                session.Is_Operating()) {
                Log::Warning("Outbound session", claimant.Get_Session_ID(), "to",
                             claimant.Get_Target_Address(), claimant.Get_Target_Port(),
                             "answered with GUID", guid, "of outbound session", id,
                             "; keeping both apart");
            }
        }
        return true;
    }
    // An inbound session only feeds the queues, so a second claim of a GUID
    // that another inbound session holds takes nothing from it: both stand.
    // Refusing the later claim locked the GUID's owner out for as long as a
    // stranger that claimed it first stayed, and a healed peer for as long
    // as its dead connection lingered. The older session is asked for a
    // word at once: if it is the dead one, it goes within the peer timeout.
    for (auto& [id, session] : mInbound_Sessions) {
        if (id == claimant.Get_Session_ID() || session.Get_Remote_GUID() != guid ||
            !session.Is_Operating())
            continue;
        if (Claim_Warning_Due(guid)) {
            Log::Warning("Inbound session", claimant.Get_Session_ID(), "from",
                         claimant.Get_Target_Address(), claimant.Get_Target_Port(), "claims GUID",
                         guid, "of inbound session", id, "; keeping both");
        }
        session.Supercede_Session(claimant);
        session.Probe();
    }
    return true;
}

bool CCommunicator::Claim_Warning_Due(const GUID& guid) {
    // Once a minute per GUID: a peer that reconnects often, or a stranger
    // that keeps claiming, must not flood the log.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = mClaims_Logged.begin(); it != mClaims_Logged.end();) {
        it = now - it->second >= std::chrono::minutes(1) ? mClaims_Logged.erase(it) : std::next(it);
    }
    return mClaims_Logged.emplace(guid, now).second;
}

void CCommunicator::CSession::Supercede_Session(const CSession& superseded) const {
    Log::Debug("Superceding session ID", superseded.Get_Remote_GUID());
}
