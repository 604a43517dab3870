// The node's settings and node list, read from "quorvel.ini" and the node
// file it names. Loaded on the thread that calls quorvel_init, before any of
// the library's threads run; only read afterwards, so no lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/descriptor_limits.h"
#include "logger/logger.h"

class CConfig {
  public:
    struct TNode_Record {
        std::string mAddress;  // canonical dotted-decimal IPv4 text
        std::uint16_t mPort;
    };

    static const std::filesystem::path Default_Config_Path;  // "quorvel.ini"

    CConfig() = default;
    virtual ~CConfig() = default;

    bool Load_Config(const std::filesystem::path& path);
    bool Load_Quorvel_Nodes();

    const std::string& Get_Bind_Address() const { return mBind_Address; }
    std::uint16_t Get_Bind_Port() const { return mBind_Port; }
    const std::string& Get_Node_File() const { return mNode_File; }
    bool Is_Local_Only() const { return mLocal_Only; }
    bool Is_Loopback_Candidates() const { return mLoopback_Candidates; }
    // Inbound connections are accepted only from the addresses of the node
    // list ("[network] allow-list"); off by default.
    bool Is_Allow_List() const { return mAllow_List; }
    // Bytes of payloads each incoming queue keeps at most
    // ("[network] queue-budget-mb", in MiB; 64 by default).
    std::size_t Get_Queue_Byte_Budget() const { return std::size_t{mQueue_Budget_MiB} << 20; }
    static constexpr long Max_Queue_Budget_MiB = 65536;
    // The last load met a value of a security setting (allow-list) that it
    // could not read. The node must not guess it: quorvel_init fails.
    bool Has_Security_Fault() const { return mSecurity_Fault; }
    // How long a session may hear nothing from its peer before it counts as
    // dead ("[network] peer-timeout", seconds). Also the limit for sent
    // data to stay unacknowledged. A peer that froze, crashed or was cut off
    // is noticed on both sides within about this time and a second.
    std::chrono::seconds Get_Peer_Timeout() const { return mPeer_Timeout; }
    static constexpr std::chrono::seconds Default_Peer_Timeout{12};
    static constexpr std::chrono::seconds Min_Peer_Timeout{3};
    static constexpr std::chrono::seconds Max_Peer_Timeout{3600};
    const std::vector<TNode_Record>& Get_Node_Vector() const { return mNode_Vector; }

    // Every error and warning the loaders logged, in order, with the text of
    // its line after the level: what quorvel-check reports, without reading
    // the log.
    struct TNotice {
        NDiagnostics_Level mLevel;
        std::string mText;
    };
    const std::vector<TNotice>& Get_Notices() const { return mNotices; }

    // Forgets the loaded node records, so that the next load reads the node
    // list afresh instead of appending a second copy of every peer.
    void Clear_Node_Vector() { mNode_Vector.clear(); }

    // A switch's value in the usual spellings, any case: true/false,
    // yes/no, on/off, 1/0. Empty for anything else. Public so that the
    // settings checker reads a switch exactly as a node does.
    static std::optional<bool> Parse_Switch(const std::string& text);

    // Checks one node-file line, expands it and appends its records; logs
    // the cause and returns false on the first fault. Public so that the
    // settings checker (tools/quorvel-check) reads each line exactly as a
    // node does.
    bool Load_Node_Line(const std::string& line);

    // The most records one node-file line may produce.
    static constexpr std::uint64_t Max_Range_Records = 1024;
    // The most records of the whole list: what the descriptors the process
    // may open hold (descriptor_limits.h), from its hard open-file limit as
    // it is when the list is read, unless Set_Descriptor_Limit gave another
    // figure (tests).
    std::uint64_t Get_Max_Node_Records() const {
        return descriptor_limits::Max_Node_Records(
            mDescriptor_Limit != 0 ? mDescriptor_Limit : descriptor_limits::Current().mHard);
    }
    void Set_Descriptor_Limit(std::uint64_t descriptors) { mDescriptor_Limit = descriptors; }

  private:
    // A debug switch's value `text` for `key`: on for any spelling of true.
    bool Debug_Switch(const char* key, const std::string& text);
    // Logs one error or warning of the loaders and keeps it as a notice.
    template <typename... TPieces>
    void Report(NDiagnostics_Level level, const TPieces&... pieces) {
        CLogger::Instance().Log(level, pieces...);
        std::ostringstream text;
        const char* separator = "";
        ((text << separator << pieces, separator = " "), ...);
        mNotices.push_back(TNotice{level, text.str()});
    }

    std::string mBind_Address = "127.0.0.1";
    std::uint16_t mBind_Port = 12001;
    std::string mNode_File = "nodes.txt";
    bool mLocal_Only = false;
    bool mLoopback_Candidates = false;
    bool mAllow_List = false;
    bool mSecurity_Fault = false;
    std::uint32_t mQueue_Budget_MiB = 64;
    std::chrono::seconds mPeer_Timeout = Default_Peer_Timeout;
    std::vector<TNode_Record> mNode_Vector;
    std::uint64_t mDescriptor_Limit = 0;  // 0: the process's hard limit
    std::vector<TNotice> mNotices;
};

extern CConfig gConfig;
