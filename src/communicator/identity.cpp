// Who a peer is: the handshake rules of both sides (a request answered once
// by the accepting side, a reply taken only by an outbound session waiting
// for it) and the claims of GUIDs that completing a handshake makes, with the
// superseding of a later claim on an operating inbound session's GUID.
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
    // The session that completed its handshake first keeps the GUID while it
    // operates; a later claim is refused, whatever the table's order.
    // Sessions of that GUID that no longer operate are left to the sweep.
    for (const auto& [id, session] : mInbound_Sessions) {
        if (id != claimant.Get_Session_ID() && session.Get_Remote_GUID() == guid &&
            session.Is_Operating()) {
            session.Supercede_Session(claimant);
            Log::Peer_Warning(claimant.Get_Target_Address(), "Refusing session",
                              claimant.Get_Session_ID(), "from", claimant.Get_Target_Address(),
                              claimant.Get_Target_Port(), ": GUID", guid,
                              "belongs to operating session", id);
            // Removed after the walk, with the pass that led here, and
            // closed at once, so that the peer sees the refusal.
            mSuperseded.push_back(claimant.Get_Session_ID());
            return false;
        }
    }
    return true;
}

void CCommunicator::CSession::Supercede_Session(const CSession& superseded) const {
    Log::Debug("Superceding session ID", superseded.Get_Remote_GUID());
}
