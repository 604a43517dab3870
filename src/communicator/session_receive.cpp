// The receive side of a session, its framing: reassembles units from the
// bytes the socket has queued (header first, then the payload it announces)
// and hands each complete unit, as its own bytes only, to Handle_Unit
// (session_payload.cpp). Runs on the reactor thread only; every fault ends in
// Invalidate_Session.
#include <algorithm>
#include <cstring>
#include <new>

#include "communicator/byte_source.h"
#include "communicator/communicator.h"
#include "communicator/low_memory.h"
#include "communicator/session.h"
#include "logger/logger.h"
#include "pdu/pdu_format.h"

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
        mLoss_Reason = "out of memory";
        return Invalidate_Session();
    }
}

bool CCommunicator::CSession::Receive_Pass(IByte_Source& source) {
    std::uint64_t count = source.Fill();
    if (count == 0) {
        Log::Peer_Debug(mTarget_Address, "Unable to receive data from node", mTarget_Address,
                        mTarget_Port);
        const int error = source.Fill_Error();
        mLoss_Reason = error == 0 ? "end of stream" : Errno_Loss_Reason(error);
        return Invalidate_Session_Without_Waiting();
    }
    while (count > 0) {
        std::size_t received = 0;
        bool ok;
        if (mReceived == 0 && Receive_Whole_Unit(source, received, ok)) {
            // decoded in place
        } else {
            ok = mReceived < Header_Length ? Receive_Header_Bytes(source, received)
                                           : Receive_Payload_Bytes(source, count, received);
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
    if (length > Max_Unit_Length() || end - begin < length) return false;
    source.Skip(length);
    received = length;
    ok = Handle_Unit(*buffered, begin, begin + length);
    return true;
}

std::size_t CCommunicator::CSession::Max_Unit_Length() const {
    // Before the peer has named itself, the only unit it may send is its
    // handshake (or, to an outbound session, the reply): anything longer
    // is refused with its header, before a byte of it is kept.
    if (mRemote_GUID == Invalid_GUID) return Header_Length + Handshake_Payload_Length;
    return Max_PDU_Size;
}

void CCommunicator::CSession::Grow_Receive_Buffer(std::size_t needed) {
    // The buffer grows with the bytes that arrived, not with the length a
    // header announces: a peer that sends one header and waits holds 9
    // bytes, not a unit's worth. Doubling keeps a unit that trickles in from
    // being copied over and over.
    if (mReceive_Buffer.size() >= needed) return;
    if (mReceive_Buffer.capacity() < needed) {
        mReceive_Buffer.reserve(
            std::min(Receive_Buffer_Size, std::max(needed, 2 * mReceive_Buffer.capacity())));
    }
    mReceive_Buffer.resize(needed);
}

bool CCommunicator::CSession::Receive_Header_Bytes(IByte_Source& source, std::size_t& received) {
    // Every unit that goes through the buffer starts here; a failed
    // allocation is the pass's shortage like any other.
    Grow_Receive_Buffer(Header_Length);
    const ssize_t n = source.Read(mReceive_Buffer.data() + mReceived, Header_Length - mReceived);
    if (n <= 0) {
        Log::Debug("Unable to receive packet header from node", mTarget_Address, mTarget_Port);
        return false;
    }
    received = static_cast<std::size_t>(n);
    mReceived += received;
    if (mReceived == Header_Length) {
        mExpected_Length = Header_Length + Peek_Payload_Size(mReceive_Buffer.data());
        if (mExpected_Length > Max_Unit_Length()) {
            Log::Peer_Error(mTarget_Address,
                            "Received packet header indicating a PDU larger than maximum size:",
                            mExpected_Length);
            return false;
        }
    }
    return true;
}

bool CCommunicator::CSession::Receive_Payload_Bytes(IByte_Source& source, std::uint64_t queued,
                                                    std::size_t& received) {
    // Only the unit's own announced length bounds it (checked with the
    // header); units queued behind it are not counted against it, so a burst
    // of healthy units is taken in whole. Room is made for what is queued
    // of it now.
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(mExpected_Length - mReceived, queued));
    Grow_Receive_Buffer(mReceived + wanted);
    const ssize_t n = source.Read(mReceive_Buffer.data() + mReceived, wanted);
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
