// What the descriptors a node may open allow it: how many node-list records
// it takes and how many descriptors a list needs. The one home of these
// figures: the library's node-list reader, its start-up warning and
// quorvel-check all use them.
//
// Every record is an outbound session with a descriptor of its own, and in
// a mesh the peer it names connects back, which takes a second one; a few
// more serve the node itself (standard streams, the listening socket, the
// wake pipe, the descriptor set) and the program around it.
#pragma once

#include <cstdint>

namespace descriptor_limits {

// Descriptors kept for the node itself and the program around it.
constexpr std::uint64_t Reserved_Descriptors = 24;
// Figures above this are taken as this: more than any node list could use
// (the kernel's own default ceiling, fs.nr_open), and far from overflow.
constexpr std::uint64_t Descriptor_Ceiling = std::uint64_t{1} << 20;

// The process's open-file limits (RLIMIT_NOFILE), each at most the ceiling.
// The soft one is what it may open now; the hard one what it may raise the
// soft one to, which is what the node list may ask for.
struct TLimits {
    std::uint64_t mSoft;
    std::uint64_t mHard;
};
TLimits Current();

// The most node-list records a node with `descriptors` takes.
constexpr std::uint64_t Max_Node_Records(std::uint64_t descriptors) {
    return descriptors > Reserved_Descriptors ? (descriptors - Reserved_Descriptors) / 2 : 0;
}

// The descriptors a node with `records` node-list records may need.
constexpr std::uint64_t Needed_For(std::uint64_t records) {
    return 2 * records + Reserved_Descriptors;
}

}  // namespace descriptor_limits
