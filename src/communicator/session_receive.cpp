// The receive side of a session: reassembles units from the bytes the socket
// has queued (header first, then the payload it announces), decodes each
// complete unit from its own bytes only, and acts on it. Runs on the reactor
// thread only; every fault ends in Invalidate_Session.
#include <cstring>
#include <new>

#include "communicator/byte_source.h"
#include "communicator/communicator.h"
#include "communicator/low_memory.h"
#include "logger/logger.h"
#include "pdu/pdu.h"

bool CCommunicator::CSession::Process_Incoming_Data() {
    CSocket_Byte_Source socket(mSocket, mCommunicator.mRead_Ahead);
    return Process_Incoming_Data(socket);
}

bool CCommunicator::CSession::Process_Incoming_Data(IByte_Source& source) {
    try {
        return Receive_Pass(source);
    } catch (const std::bad_alloc&) {
        // No memory for the unit (its values, its queue entry) or for
        // handling it: the unit is dropped and the connection with it, so
        // that the rest of its bytes are not read as units.
        mReceived = 0;
        mExpected_Length = 0;
        Log_Error_Quietly("Out of memory while receiving from node", mTarget_Address, mTarget_Port,
                          "; dropping the PDU and terminating connection");
        return Invalidate_Session();
    }
}

bool CCommunicator::CSession::Receive_Pass(IByte_Source& source) {
    std::uint64_t count = source.Fill();
    if (count == 0) {
        Log::Debug("Unable to receive data from node", mTarget_Address, mTarget_Port);
        return Invalidate_Session_Without_Waiting();
    }
    while (count > 0) {
        std::size_t received = 0;
        bool ok;
        if (mReceived == 0 && Receive_Whole_Unit(source, received, ok)) {
            // decoded in place
        } else {
            ok = mReceived < Header_Length ? Receive_Header_Bytes(source, received)
                                           : Receive_Payload_Bytes(source, received);
        }
        if (!ok) {
            // The unit in progress is abandoned with the connection. A session
            // that is not marked Pending (it is Terminated, or the node is
            // finalising) must not keep the refused unit's announced length,
            // which a later pass would read into the buffer.
            mReceived = 0;
            mExpected_Length = 0;
            return Invalidate_Session_Without_Waiting();
        }
        if (mState == NSession_State::Pending) break;
        // Never wait for bytes that were not counted as queued.
        if (received >= count) break;
        count -= received;
    }
    Touch();
    return true;
}

bool CCommunicator::CSession::Receive_Whole_Unit(IByte_Source& source, std::size_t& received,
                                                 bool& ok) {
    // A unit that lies whole in the source's buffer is decoded there; one
    // that is cut off by the end of the pass, or whose header is refused,
    // goes the way of every other unit, through the session's buffer.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::uint8_t>* buffered = source.Buffered(begin, end);
    if (buffered == nullptr || end - begin < Header_Length) return false;
    const std::size_t length = Header_Length + Peek_Payload_Size(buffered->data() + begin);
    if (length > Max_PDU_Size || end - begin < length) return false;
    source.Skip(length);
    received = length;
    ok = Handle_Unit(*buffered, begin, begin + length);
    return true;
}

bool CCommunicator::CSession::Receive_Header_Bytes(IByte_Source& source, std::size_t& received) {
    // Every unit that goes through the buffer starts here; a failed
    // allocation is the pass's shortage like any other.
    if (mReceive_Buffer.empty()) mReceive_Buffer.resize(Receive_Buffer_Size);
    const ssize_t n = source.Read(mReceive_Buffer.data() + mReceived, Header_Length - mReceived);
    if (n <= 0) {
        Log::Debug("Unable to receive packet header from node", mTarget_Address, mTarget_Port);
        return false;
    }
    received = static_cast<std::size_t>(n);
    mReceived += received;
    if (mReceived == Header_Length) {
        mExpected_Length = Header_Length + Peek_Payload_Size(mReceive_Buffer.data());
        if (mExpected_Length > Max_PDU_Size) {
            Log::Error("Received packet header indicating a PDU larger than maximum size:",
                       mExpected_Length);
            return false;
        }
    }
    return true;
}

bool CCommunicator::CSession::Receive_Payload_Bytes(IByte_Source& source, std::size_t& received) {
    // Only the unit's own announced length bounds it (checked with the
    // header); units queued behind it are not counted against it, so a burst
    // of healthy units is taken in whole.
    const ssize_t n = source.Read(mReceive_Buffer.data() + mReceived, mExpected_Length - mReceived);
    if (n <= 0) {
        Log::Debug("Unable to receive packet payload from node", mTarget_Address, mTarget_Port);
        return false;
    }
    received = static_cast<std::size_t>(n);
    mReceived += received;
    if (mReceived == mExpected_Length) {
        if (!Handle_Unit(mReceive_Buffer, 0, mExpected_Length)) return false;
        mReceived = 0;
        mExpected_Length = 0;
    }
    return true;
}

bool CCommunicator::CSession::Handle_Unit(std::vector<std::uint8_t>& buffer, std::size_t begin,
                                          std::size_t end) {
    // The reader ends where this unit ends: a field that claims more bytes
    // than the unit carries fails instead of reading what earlier units left
    // in the buffer, or the next unit in it.
    CByte_Serializer reader(buffer, begin, end);
    try {
        pdu::CPacket_Header header;
        header.Deserialize(reader);
        if (header.Get_Header().mMagic != Header_Magic) {
            Log::Error("Received a PDU with unknown header magic, terminating");
            return false;
        }
        switch (header.Get_Header().mOpcode) {
            case NOpcode::Handshake:
                return Handle_Handshake(reader);
            case NOpcode::Handshake_Reply:
                return Handle_Handshake_Reply(reader);
            case NOpcode::Intermediate_Candidate:
                Handle_Candidate<pdu::CIntermediate_Candidate>(reader);
                return true;
            case NOpcode::Best_Solution:
                Handle_Candidate<pdu::CBest_Solution>(reader);
                return true;
            case NOpcode::Keepalive:
                Handle_Keepalive(reader);
                return true;
            case NOpcode::Finalize:
                Handle_Finalize(reader);
                return true;
            default:
                // As a number: a byte written as a character would let a peer
                // put a line break or an escape sequence into the log.
                Log::Error("Received unknown opcode, terminating connection; opcode:",
                           static_cast<unsigned>(header.Get_Header().mOpcode));
                return false;
        }
    } catch (const pdu::serializer_exception& e) {
        Log::Error("Serializer is unable to perform (de)serialization:", e.what());
        return false;
    }
}

bool CCommunicator::CSession::Handle_Handshake(CByte_Serializer& reader) {
    pdu::CHandshake request;
    request.Deserialize(reader);
    // A session's peer is named once: a second handshake on the same
    // connection would let a stranger that shook hands as itself take over
    // another peer's identity. Only the accepting side answers handshakes.
    if (mOutbound) {
        Log::Error("Received a handshake request on outbound session", mSession_ID,
                   "; terminating connection");
        return false;
    }
    if (mRemote_GUID != Invalid_GUID) {
        Log::Error("Received a second handshake on session", mSession_ID,
                   "; terminating connection");
        return false;
    }
    if (request.Get_Protocol_Version() != Protocol_Version) {
        pdu::CHandshake_Reply refusal(NResponse_Code::Version_Mismatch);
        Send_Without_Waiting(refusal);
        Log::Error("Local protocol version", Protocol_Version,
                   "does not match the remote protocol version", request.Get_Protocol_Version(),
                   "; terminating connection");
        return false;
    }
    if (request.Get_GUID() == Invalid_GUID) {
        Log::Error("Received a handshake with the all-zero GUID on session", mSession_ID,
                   "; terminating connection");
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
        Log::Error("Received a handshake reply that was not awaited on session", mSession_ID,
                   "; terminating connection");
        return false;
    }
    if (reply.Get_Response_Code() != NResponse_Code::OK) {
        Log::Error("Local protocol version", Protocol_Version,
                   "does not match the remote protocol version; terminating connection");
        return false;
    }
    if (reply.Get_GUID() == Invalid_GUID) {
        Log::Error("Received a handshake reply with the all-zero GUID from", mTarget_Address,
                   mTarget_Port, "; terminating connection");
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

template <typename TUnit>
void CCommunicator::CSession::Handle_Candidate(CByte_Serializer& reader) {
    constexpr bool best = std::is_same_v<TUnit, pdu::CBest_Solution>;
    // A peer that speaks the protocol shakes hands first; payloads from a
    // connection that never did are not let into the queues (nor decoded).
    // One line per session, however many arrive; the reactor's statistics
    // give the count.
    if (mRemote_GUID == Invalid_GUID) {
        if (mEarly_Payloads++ == 0) {
            Log::Warning("Dropping payloads received before the handshake on session", mSession_ID);
        }
        ++mCommunicator.mEarly_Payloads_Total;
        return;
    }
    TUnit unit;
    unit.Deserialize(reader);
    if (unit.Get_Candidate().empty()) {
        Log::Info(best ? "Received best solution of size 0 from session"
                       : "Received candidate of size 0 from session",
                  mSession_ID);
    } else if (unit.Get_Source_GUID() == Invalid_GUID) {
        Log::Info(best ? "Received best solution with invalid source GUID from session"
                       : "Received candidate with invalid source GUID from session",
                  mSession_ID);
    } else {
        Log::Info(best ? "Received a valid best solution of length"
                       : "Received a valid candidate of length",
                  unit.Get_Candidate().size(), "generation", unit.Get_Generation(),
                  "from source GUID", unit.Get_Source_GUID());
        if constexpr (best) {
            mCommunicator.Add_Best_Solution(unit.Take_Candidate(), unit.Get_Generation(),
                                            unit.Get_Source_GUID());
        } else {
            mCommunicator.Add_Intermediate_Candidate(unit.Take_Candidate(), unit.Get_Generation(),
                                                     unit.Get_Source_GUID());
        }
    }
}

void CCommunicator::CSession::Handle_Keepalive(CByte_Serializer& reader) {
    pdu::CKeepalive keepalive;
    keepalive.Deserialize(reader);
    if (keepalive.Is_Response()) {
        Log::Debug("Received keepalive reply, sequence number", keepalive.Get_Sequence_No());
        return;
    }
    Log::Debug("Received keepalive request, sequence number", keepalive.Get_Sequence_No());
    pdu::CKeepalive reply(keepalive.Get_Sequence_No(), true);
    Send_Without_Waiting(reply);
}

void CCommunicator::CSession::Handle_Finalize(CByte_Serializer& reader) {
    pdu::CFinalize finalize;
    finalize.Deserialize(reader);
    Set_State(NSession_State::Terminated);
    mCommunicator.Notify_Finalization();
}
