// The optional allow-list ("[network] allow-list = true"): inbound
// connections are taken only from the addresses of the node list. Off, any
// host that reaches the port may open a session, as the protocol has it.
// The list is read by Start, before the reactor exists, and consulted by the
// reactor as it accepts.
#include <arpa/inet.h>

#include "communicator/communicator.h"
#include "communicator/session.h"
#include "config/config.h"
#include "logger/logger.h"
#include "support/errno_name.h"

namespace {

// One line per refused address at most this often.
constexpr std::chrono::seconds Refusal_Log_Period{60};
// Addresses whose last line is remembered; beyond that, refusals from new
// addresses are closed without a line until older entries expire, so a
// flood of addresses costs neither memory nor log.
constexpr std::size_t Max_Refusal_Records = 1024;

}  // namespace

void CCommunicator::Load_Allow_List() {
    mAllow_List = gConfig.Is_Allow_List();
    mAllowed_Addresses.clear();
    mRefusals_Logged.clear();
    if (!mAllow_List) return;
    for (const CConfig::TNode_Record& record : gConfig.Get_Node_Vector()) {
        in_addr address{};
        // The node list holds canonical IPv4 text only; anything else
        // cannot match a peer address and is left out.
        if (inet_pton(AF_INET, record.mAddress.c_str(), &address) == 1) {
            mAllowed_Addresses.insert(address.s_addr);
        }
    }
}

bool CCommunicator::Admit_Connection(int fd, const sockaddr_in& peer) {
    if (!mAllow_List || mAllowed_Addresses.count(peer.sin_addr.s_addr) != 0) return true;
    // Reset rather than closed in order: the peer learns at once, and no
    // connection lingers on this side.
    const linger reset{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)) != 0) {
        // Closed in order instead: the peer still learns, a little later.
        Log::Warning("Unable to reset a refused connection, closing it in order; error:",
                     Errno_Name(errno));
    }
    closesocket(fd);

    const auto now = std::chrono::steady_clock::now();
    if (mRefusals_Logged.size() >= Max_Refusal_Records) {
        std::erase_if(mRefusals_Logged,
                      [&](const auto& entry) { return now - entry.second >= Refusal_Log_Period; });
    }
    auto found = mRefusals_Logged.find(peer.sin_addr.s_addr);
    if (found == mRefusals_Logged.end()) {
        if (mRefusals_Logged.size() >= Max_Refusal_Records) return false;
        found = mRefusals_Logged.emplace(peer.sin_addr.s_addr, now - Refusal_Log_Period).first;
    }
    if (now - found->second >= Refusal_Log_Period) {
        found->second = now;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        Log::Warning("Refused connection from address not in the node list:", text);
    }
    return false;
}
