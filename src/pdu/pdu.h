// Protocol data units of the peer protocol: the packet header and the six
// units that follow it on the stream.
//
// Promises: each Serialize appends the unit's payload fields in wire order and
// returns true; each Deserialize reads them back in the same order, takes
// every value as received (no magic, version, opcode or flag is checked here)
// and returns true, or raises pdu::serializer_exception when the serializer's
// readable bytes end first; fields read before that point keep the received
// values, the others their constructor values. Units are plain local objects
// of the thread that sends or decodes them; nothing is shared.
#pragma once

#include <cstdint>
#include <vector>

#include "guid/guid.h"
#include "pdu/byte_serializer.h"
#include "pdu/pdu_format.h"

namespace pdu {

// Nothing deletes a unit through this interface, so the destructor is
// protected and non-virtual.
class ISerializable {
  public:
    virtual bool Serialize(CByte_Serializer& serializer) = 0;
    virtual bool Deserialize(CByte_Serializer& serializer) = 0;
    virtual NOpcode Get_Opcode() const = 0;

  protected:
    ISerializable() = default;
    ISerializable(const ISerializable&) = default;
    ISerializable& operator=(const ISerializable&) = default;
    ~ISerializable() = default;
};

class CPacket_Header final : public ISerializable {
  public:
    struct THeader {
        std::uint32_t mMagic;
        std::uint32_t mPayload_Size;
        NOpcode mOpcode;
    };

    CPacket_Header();
    CPacket_Header(std::uint32_t payload_size, NOpcode opcode);

    bool Serialize(CByte_Serializer& serializer) override;
    bool Deserialize(CByte_Serializer& serializer) override;
    NOpcode Get_Opcode() const override;

    const THeader& Get_Header() const { return mHeader; }

  private:
    THeader mHeader;
};

class CHandshake final : public ISerializable {
  public:
    CHandshake();

    bool Serialize(CByte_Serializer& serializer) override;
    bool Deserialize(CByte_Serializer& serializer) override;
    NOpcode Get_Opcode() const override;

    std::uint16_t Get_Protocol_Version() const { return mProtocol_Version; }
    const GUID& Get_GUID() const { return mGUID; }
    void Set_GUID(const GUID& guid) { mGUID = guid; }

  private:
    std::uint16_t mProtocol_Version;
    GUID mGUID;
};

class CHandshake_Reply final : public ISerializable {
  public:
    // The default is the neutral value a received reply is decoded into.
    explicit CHandshake_Reply(NResponse_Code response_code = NResponse_Code::OK);

    bool Serialize(CByte_Serializer& serializer) override;
    bool Deserialize(CByte_Serializer& serializer) override;
    NOpcode Get_Opcode() const override;

    NResponse_Code Get_Response_Code() const { return mResponse_Code; }
    const GUID& Get_GUID() const { return mGUID; }
    void Set_GUID(const GUID& guid) { mGUID = guid; }

  private:
    NResponse_Code mResponse_Code;
    GUID mGUID;
};

class CKeepalive final : public ISerializable {
  public:
    // The defaults are the neutral values a received keepalive is decoded into.
    explicit CKeepalive(std::uint32_t sequence_no = 0, bool is_response = false);

    bool Serialize(CByte_Serializer& serializer) override;
    bool Deserialize(CByte_Serializer& serializer) override;
    NOpcode Get_Opcode() const override;

    std::uint32_t Get_Sequence_No() const { return mSequence_No; }
    bool Is_Response() const { return mIs_Response; }

  private:
    std::uint32_t mSequence_No;
    bool mIs_Response;
};

// Fields and encoding shared by the candidate and best-solution units, whose
// payloads have the same layout. Not polymorphic: each unit derives from
// ISerializable itself and keeps its own type identity.
class CCandidate_Payload {
  public:
    std::uint64_t Get_Generation() const { return mGeneration; }
    const std::vector<double>& Get_Candidate() const { return mCandidate; }
    // Hands the values over without copying them; the unit is left empty.
    std::vector<double> Take_Candidate() { return std::move(mCandidate); }
    const GUID& Get_Source_GUID() const { return mSource_GUID; }

  protected:
    CCandidate_Payload();
    CCandidate_Payload(std::uint64_t generation, const std::vector<double>& values,
                       const GUID& source);
    // Takes the values over without copying them.
    CCandidate_Payload(std::uint64_t generation, std::vector<double>&& values, const GUID& source);
    ~CCandidate_Payload() = default;

    void Write_Fields(CByte_Serializer& serializer) const;

  public:
    // The layout's pieces (pdu_format.h): the generation and the value
    // count, then the values' bytes, then the source GUID. Write_Fields
    // writes all three into one buffer; a sender that writes the values
    // straight from the caller's array (pdu::Encode_Values_Unit) writes the
    // first and last around them.
    static void Write_Prefix(CByte_Serializer& serializer, std::uint64_t generation,
                             std::uint64_t count);
    static void Write_Suffix(CByte_Serializer& serializer, const GUID& source);

  protected:
    void Read_Fields(CByte_Serializer& serializer);

  private:
    std::uint64_t mGeneration;
    std::vector<double> mCandidate;
    GUID mSource_GUID;
};

class CIntermediate_Candidate final : public ISerializable, public CCandidate_Payload {
  public:
    // Generation 0, no values, all-zero source: the neutral decoding target.
    CIntermediate_Candidate() = default;
    CIntermediate_Candidate(std::uint64_t generation, const std::vector<double>& values,
                            const GUID& source);
    CIntermediate_Candidate(std::uint64_t generation, std::vector<double>&& values,
                            const GUID& source);

    bool Serialize(CByte_Serializer& serializer) override;
    bool Deserialize(CByte_Serializer& serializer) override;
    NOpcode Get_Opcode() const override;
};

class CBest_Solution final : public ISerializable, public CCandidate_Payload {
  public:
    // Generation 0, no values, all-zero source: the neutral decoding target.
    CBest_Solution() = default;
    CBest_Solution(std::uint64_t generation, const std::vector<double>& values, const GUID& source);
    CBest_Solution(std::uint64_t generation, std::vector<double>&& values, const GUID& source);

    bool Serialize(CByte_Serializer& serializer) override;
    bool Deserialize(CByte_Serializer& serializer) override;
    NOpcode Get_Opcode() const override;
};

class CFinalize final : public ISerializable {
  public:
    // The default is the neutral value a received finalize is decoded into.
    explicit CFinalize(bool finalize = true);

    bool Serialize(CByte_Serializer& serializer) override;
    bool Deserialize(CByte_Serializer& serializer) override;
    NOpcode Get_Opcode() const override;

  private:
    bool mFinalize;
};

}  // namespace pdu
