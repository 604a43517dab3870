/**
 * @file quorvel.hpp
 * @brief C++17 interface of libquorvel, header-only over quorvel.h.
 *
 * One quorvel::node is the process's membership in the network for the
 * life of the object: the constructor initialises the library (which reads
 * "quorvel.ini" and the node list from the working directory) and starts
 * the node; finalize() announces the end and waits for the inbound peers;
 * the destructor finalises when that was not done and deinitialises.
 * Every refused call throws quorvel::error, which carries the result code.
 *
 * @code
 * quorvel::node node;                                 // level Error
 * node.wait_for_peers(2, std::chrono::seconds(30));   // throws on timeout
 * node.broadcast_best(std::vector<double>{1.0, 2.0}, 7);
 * while (auto p = node.pop_best()) use(p->values);
 * node.finalize();
 * @endcode
 *
 * The library keeps one state per process, so there is one node at a time.
 * Its calls may come from any thread; the two calls of one pop are made
 * under a lock the node shares with every other user of this header in the
 * process (quorvel::pagmo::migration), so pops from several threads do not
 * take each other's payloads.
 */
#ifndef QUORVEL_HPP
#define QUORVEL_HPP

#include <quorvel.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#if defined(__has_include)
#if __has_include(<span>) && __cplusplus >= 202002L
#include <span>
#endif
#endif

namespace quorvel {

/** The name of a result code, as quorvel.h spells it ("QUORVEL_NO_DATA"). */
inline const char* result_name(int code) noexcept {
    switch (code) {
        case QUORVEL_OK:
            return "QUORVEL_OK";
        case QUORVEL_WRONG_INIT_STATE:
            return "QUORVEL_WRONG_INIT_STATE";
        case QUORVEL_INVALID_STATE:
            return "QUORVEL_INVALID_STATE";
        case QUORVEL_FAILED:
            return "QUORVEL_FAILED";
        case QUORVEL_INVALID_ARGUMENT:
            return "QUORVEL_INVALID_ARGUMENT";
        case QUORVEL_NO_DATA:
            return "QUORVEL_NO_DATA";
        case QUORVEL_LENGTH_MISMATCH:
            return "QUORVEL_LENGTH_MISMATCH";
        default:
            return "QUORVEL_UNKNOWN";
    }
}

/** A library call refused: code() is its result code, function() the C call. */
class error : public std::runtime_error {
  public:
    error(int code, const char* function)
        : std::runtime_error(std::string(function) + ": " + result_name(code) + " (" +
                             std::to_string(code) + ")"),
          mCode(code),
          mFunction(function) {}
    int code() const noexcept { return mCode; }
    const char* function() const noexcept { return mFunction; }

  private:
    int mCode;
    const char* mFunction;
};

/** Throws quorvel::error unless @p code is QUORVEL_OK. */
inline void check(int code, const char* function) {
    if (code != QUORVEL_OK) throw error(code, function);
}

/** The library's log thresholds (QUORVEL_LOG_*). */
enum class log_level : int {
    none = QUORVEL_LOG_NONE,
    error = QUORVEL_LOG_ERROR,
    warning = QUORVEL_LOG_WARNING,
    info = QUORVEL_LOG_INFO,
    debug = QUORVEL_LOG_DEBUG,
    verbose = QUORVEL_LOG_VERBOSE,
};

/** One received payload: its values, generation and source. */
struct payload {
    std::vector<double> values;
    std::uint64_t generation = 0;
    GUID source{};
};

/** Operating sessions at one moment (quorvel_get_peer_count()). */
struct peer_count {
    std::uint64_t outbound = 0;  ///< the peers a broadcast reaches now
    std::uint64_t inbound = 0;   ///< the peers that can send to this node now
};

/** Whether two GUIDs are the same 16 bytes. */
inline bool same_guid(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

/** The braced upper-case text of a GUID, as the library logs it:
 * {01234567-89AB-CDEF-0123-456789ABCDEF}. */
inline std::string to_string(const GUID& guid) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

namespace detail {

// One lock for the two calls of every pop in the process: the staging
// buffers are the library's, one per queue, shared by all threads.
inline std::mutex& pop_mutex() {
    static std::mutex mutex;
    return mutex;
}

using pop_function = int (*)(double*, uint64_t*, uint64_t*, GUID*);

// Stages one payload and copies it into `out` (its buffer reused); false
// when the queue is empty.
inline bool pop_into(pop_function pop, const char* name, payload& out) {
    std::lock_guard<std::mutex> hold(pop_mutex());
    uint64_t length = 0;
    const int staged = pop(nullptr, &length, &out.generation, &out.source);
    if (staged == QUORVEL_NO_DATA) return false;
    check(staged, name);
    out.values.resize(static_cast<std::size_t>(length));
    check(pop(out.values.data(), &length, &out.generation, &out.source), name);
    return true;
}

inline GUID local_guid() {
    GUID guid{};
    check(quorvel_get_local_guid(&guid), "quorvel_get_local_guid");
    return guid;
}

}  // namespace detail

/**
 * This process's node, from construction to destruction.
 *
 * Not copyable or movable: the library has one state per process. A second
 * node while one lives throws quorvel::error (QUORVEL_WRONG_INIT_STATE).
 */
class node {
  public:
    /**
     * Initialises at @p level and starts with the address and port of
     * quorvel.ini. Returns before any peer is connected: see
     * wait_for_peers(). Throws quorvel::error when either call is refused
     * (the library is then deinitialised again).
     */
    explicit node(log_level level = log_level::error) : node(level, std::string(), 0) {}

    /** As node(level), listening on @p bind_address : @p bind_port instead
     * (port 0: the configured one). */
    node(log_level level, const std::string& bind_address, int bind_port) {
        check(quorvel_init(static_cast<int>(level)), "quorvel_init");
        const int started =
            quorvel_start(bind_address.empty() ? nullptr : bind_address.c_str(), bind_port);
        if (started != QUORVEL_OK) {
            quorvel_deinit();
            throw error(started, "quorvel_start");
        }
        mGuid = detail::local_guid();
    }

    node(const node&) = delete;
    node& operator=(const node&) = delete;

    /**
     * Finalises when finalize() was not called, then deinitialises. While
     * an exception unwinds the stack, the node is only deinitialised: its
     * peers see the connections close, which counts as finished for them,
     * instead of this process waiting for them without a limit.
     */
    ~node() {
        if (!mFinalized && std::uncaught_exceptions() == mUncaught) quorvel_finalize();
        quorvel_deinit();
    }

    /**
     * Blocks until at least @p outbound sessions to listed peers are
     * operating; throws quorvel::error with QUORVEL_NO_DATA when
     * @p timeout passes first.
     */
    template <class Rep, class Period>
    void wait_for_peers(std::uint64_t outbound, std::chrono::duration<Rep, Period> timeout) {
        check(quorvel_wait_for_peers(outbound, timeout_ms(timeout)), "quorvel_wait_for_peers");
    }

    /** As wait_for_peers(), but false on timeout instead of throwing. */
    template <class Rep, class Period>
    bool try_wait_for_peers(std::uint64_t outbound, std::chrono::duration<Rep, Period> timeout) {
        const int result = quorvel_wait_for_peers(outbound, timeout_ms(timeout));
        if (result == QUORVEL_NO_DATA) return false;
        check(result, "quorvel_wait_for_peers");
        return true;
    }

    /** The operating sessions now. */
    peer_count peers() const {
        peer_count count;
        check(quorvel_get_peer_count(&count.outbound, &count.inbound), "quorvel_get_peer_count");
        return count;
    }

    /** This node's GUID, the default source of its broadcasts. */
    const GUID& guid() const noexcept { return mGuid; }

    /** Sends @p length values to every operating outbound peer. */
    void broadcast_candidate(const double* values, std::size_t length, std::uint64_t generation) {
        check(quorvel_broadcast_candidate(values, length, generation, &mGuid),
              "quorvel_broadcast_candidate");
    }
    void broadcast_candidate(const std::vector<double>& values, std::uint64_t generation) {
        broadcast_candidate(values.data(), values.size(), generation);
    }
    /** Sends a best solution; otherwise as broadcast_candidate(). */
    void broadcast_best(const double* values, std::size_t length, std::uint64_t generation) {
        // The C function only reads the values; its parameter lacks const.
        check(quorvel_broadcast_best(const_cast<double*>(values), length, generation, &mGuid),
              "quorvel_broadcast_best");
    }
    void broadcast_best(const std::vector<double>& values, std::uint64_t generation) {
        broadcast_best(values.data(), values.size(), generation);
    }
#if defined(__cpp_lib_span)
    void broadcast_candidate(std::span<const double> values, std::uint64_t generation) {
        broadcast_candidate(values.data(), values.size(), generation);
    }
    void broadcast_best(std::span<const double> values, std::uint64_t generation) {
        broadcast_best(values.data(), values.size(), generation);
    }
#endif

    /** Whether a candidate / best solution from a peer is waiting. */
    bool has_candidate() const {
        return has(quorvel_has_foreign_candidate, "quorvel_has_foreign_candidate");
    }
    bool has_best() const { return has(quorvel_has_foreign_best, "quorvel_has_foreign_best"); }

    /** One received candidate, or nothing when none is waiting. */
    std::optional<payload> pop_candidate() {
        payload p;
        if (!pop_candidate(p)) return std::nullopt;
        return p;
    }
    /** One received best solution, or nothing when none is waiting. */
    std::optional<payload> pop_best() {
        payload p;
        if (!pop_best(p)) return std::nullopt;
        return p;
    }
    /** Pops into @p out, reusing its buffer; false when none is waiting. */
    bool pop_candidate(payload& out) {
        return detail::pop_into(quorvel_pop_foreign_candidate, "quorvel_pop_foreign_candidate",
                                out);
    }
    bool pop_best(payload& out) {
        return detail::pop_into(quorvel_pop_foreign_best, "quorvel_pop_foreign_best", out);
    }

    /**
     * Announces the end to the peers and blocks until every inbound peer
     * has finished (quorvel_finalize()). Payloads may still be popped
     * afterwards. A second call returns at once.
     */
    void finalize() {
        if (mFinalized) return;
        check(quorvel_finalize(), "quorvel_finalize");
        mFinalized = true;
    }

    /**
     * finalize() that waits at most @p timeout for the inbound peers
     * (quorvel_finalize_for()): true when every one has finished, false
     * when the time ran out first. Either way the finalize units are sent
     * and the node counts as finalised.
     */
    template <class Rep, class Period>
    bool finalize_for(std::chrono::duration<Rep, Period> timeout) {
        if (mFinalized) return true;
        const int result = quorvel_finalize_for(timeout_ms(timeout));
        if (result != QUORVEL_TIMED_OUT) check(result, "quorvel_finalize_for");
        mFinalized = true;
        return result == QUORVEL_OK;
    }

  private:
    template <class Rep, class Period>
    static uint32_t timeout_ms(std::chrono::duration<Rep, Period> timeout) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        if (ms <= 0) return 0;
        return ms >= static_cast<decltype(ms)>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(ms);
    }
    static bool has(int (*query)(bool*), const char* name) {
        bool available = false;
        check(query(&available), name);
        return available;
    }

    GUID mGuid{};
    bool mFinalized = false;
    int mUncaught = std::uncaught_exceptions();
};

}  // namespace quorvel

#endif  // QUORVEL_HPP
