// What a session does with each unit it received whole: decodes the header,
// and by its opcode hands the handshake to identity.cpp, candidates and best
// solutions to the communicator's queues, answers keepalive requests and
// takes note of a peer's finalisation. Reactor thread only.
#include <type_traits>

#include "communicator/communicator.h"
#include "communicator/session.h"
#include "logger/logger.h"
#include "pdu/pdu.h"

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
            Log::Peer_Error(mTarget_Address,
                            "Received a PDU with unknown header magic, terminating");
            return false;
        }
        // A peer names itself first. Anything else before that (a finalise
        // unit, a keepalive, a payload) ends the connection: a connection
        // that never shook hands must not get a state the handshake deadline
        // does not look at, nor answers from the node.
        const NOpcode first = mOutbound ? NOpcode::Handshake_Reply : NOpcode::Handshake;
        if (mRemote_GUID == Invalid_GUID && header.Get_Header().mOpcode != first) {
            Log::Peer_Error(mTarget_Address,
                            "Received a PDU before the handshake, terminating connection; opcode:",
                            static_cast<unsigned>(header.Get_Header().mOpcode));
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
                Log::Peer_Error(mTarget_Address,
                                "Received unknown opcode, terminating connection; opcode:",
                                static_cast<unsigned>(header.Get_Header().mOpcode));
                return false;
        }
    } catch (const pdu::serializer_exception& e) {
        Log::Peer_Error(mTarget_Address,
                        "Serializer is unable to perform (de)serialization:", e.what());
        return false;
    }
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
                                            unit.Get_Source_GUID(), mSession_ID);
        } else {
            mCommunicator.Add_Intermediate_Candidate(unit.Take_Candidate(), unit.Get_Generation(),
                                                     unit.Get_Source_GUID(), mSession_ID);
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
