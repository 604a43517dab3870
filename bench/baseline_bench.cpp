// Baselines for the library's benchmarks: plain blocking TCP (TCP_NODELAY,
// one write per unit) and ZeroMQ, both carrying exactly the candidate units
// the library puts on the wire. One process per role:
//
//   tcp-echo  --port P [--split 1]          answer every unit with a unit back
//   tcp-ping  --port P --values N --count K --warmup W [--split 1]
//   tcp-recv  --port P --seconds S          count units until the stop marker
//   tcp-send  --ports P1,P2.. --values N --seconds T
//   zmq-echo / zmq-ping                     REQ/REP round trip
//   zmq-pull  --port P --seconds S / zmq-push --port P --values N --seconds T
//   zmq-sub   --port P --ack-port Q --seconds S
//   zmq-pub   --port P --ack-port Q --subs M --values N --seconds T
//
// Receivers bind, senders connect; `--seconds` on a receiver is its hard
// deadline, so no process outlives a lost peer.
#include <zmq.h>

#include "bench_common.h"

using namespace bench;

namespace {

// Tally of one receiver run: book_unit fills it and print_counts prints it. Both times stay 0 when
// no data unit arrives.
struct TCounts {
    // Data units; probes and the stop marker are not counted.
    std::uint64_t mReceived = 0;
    // Taken from the stop marker, so it can be compared with mReceived when mStopped is set;
    // without a marker it stays 0.
    std::uint64_t mSent_By_Peer = 0;
    std::int64_t mFirst_ns = 0;
    std::int64_t mLast_ns = 0;
    bool mStopped = false;
};

// Books one received unit; true when it was the stop marker.
bool book_unit(const TUnit& unit, TCounts& counts) {
    // The marker is tested before the clock is read, so it changes neither mReceived nor mLast_ns.
    // zmq_pub sends its markers 50 ms or more after the last data unit, which would otherwise
    // stretch the measured time.
    if (unit.mGeneration == Stop_Generation) {
        counts.mSent_By_Peer =
            unit.mValues.empty() ? 0 : static_cast<std::uint64_t>(unit.mValues[0]);
        counts.mStopped = true;
        return true;
    }
    // Probes leave no trace in the counts, so mFirst_ns is the arrival of the first data unit even
    // when probes came before it.
    if (unit.mGeneration == Probe_Generation) return false;
    const std::int64_t t = now_ns();
    // A zero count marks the first unit, so this test has to come before the increment. Arrivals
    // at 100, 250 and 400 ns give first 100, last 400 and received 3, a span of two intervals.
    if (counts.mReceived == 0) counts.mFirst_ns = t;
    counts.mLast_ns = t;
    ++counts.mReceived;
    return false;
}

// The kind option gets a suffix here: "tp" is printed as kind=tp-recv. The callers pass the value
// count of the last data unit, or 0 when none arrived.
void print_counts(const char* system, const char* kind, std::size_t values, const TCounts& counts) {
    std::printf(
        "RESULT kind=%s-recv system=%s values=%zu received=%llu peer_sent=%llu first_ns=%lld "
        "last_ns=%lld "
        "stopped=%d\n",
        kind, system, values, static_cast<unsigned long long>(counts.mReceived),
        static_cast<unsigned long long>(counts.mSent_By_Peer),
        static_cast<long long>(counts.mFirst_ns), static_cast<long long>(counts.mLast_ns),
        counts.mStopped ? 1 : 0);
    std::fflush(stdout);
}

// The sent figure counts generations, not writes: 1000 generations to three peers print sent=1000,
// which is what each receiver's own count is compared with.
void print_sent(const char* system, const char* kind, std::size_t values, std::uint64_t sent,
                std::int64_t start, std::int64_t end) {
    std::printf("RESULT kind=%s-send system=%s values=%zu sent=%llu start_ns=%lld end_ns=%lld\n",
                kind, system, values, static_cast<unsigned long long>(sent),
                static_cast<long long>(start), static_cast<long long>(end));
    std::fflush(stdout);
}

// ---- plain TCP ----------------------------------------------------------------

// With --split 1 the peer opens two connections, the first carrying units
// to the echo and the second carrying them back, as two library nodes do
// (each sends only on its own outbound session).
int tcp_echo(const COptions& options) {
    const int listener = listen_on(static_cast<int>(options.num("port", 0)));
    const int fd = accept_one(listener);
    // The peer opens its connections one after the other, so the second accept yields the return
    // path. Both sides need the same split setting, or this accept waits for a connection that the
    // peer does not open.
    const int back = options.num("split", 0) ? accept_one(listener) : fd;
    CUnit_Reader reader(fd);
    const TBench_GUID self = baseline_guid(2);
    std::vector<std::uint8_t> out;
    TUnit unit;
    // Points into the reader's buffer and holds until the next call of next(); decode_unit copies
    // the values out before that.
    const std::uint8_t* data;
    std::size_t length;
    while (reader.next(data, length) && decode_unit(data, length, unit)) {
        // The marker ends the echo without an answer, and tcp_ping does not wait for one. zmq_echo
        // has to differ here.
        if (unit.mGeneration == Stop_Generation) break;
        // The unit is built anew instead of sending the received bytes back, so each round trip
        // includes a decode and an encode on this side. Generation and values stay the same; the
        // source becomes this process's identifier.
        encode_unit(out, unit.mGeneration, unit.mValues.data(), unit.mValues.size(), self);
        if (!write_all(back, out.data(), out.size())) break;
    }
    return 0;
}

int tcp_ping(const COptions& options) {
    const std::size_t values = static_cast<std::size_t>(options.num("values", 1));
    const long count = static_cast<long>(options.num("count", 1000));
    const long warmup = static_cast<long>(options.num("warmup", 100));
    const bool split = options.num("split", 0) != 0;
    // connect_to retries for up to 10 seconds, so the echo process may be started after this one.
    const int fd = connect_to(static_cast<int>(options.num("port", 0)), 10.0);
    const int back = split ? connect_to(static_cast<int>(options.num("port", 0)), 10.0) : fd;
    CUnit_Reader reader(back);
    const TBench_GUID self = baseline_guid(1);
    const std::vector<double> payload = make_values(values);
    std::vector<std::uint8_t> out;
    std::vector<std::int64_t> samples;
    // Reserved up front so that the vector does not reallocate during the run.
    samples.reserve(static_cast<std::size_t>(count));
    TUnit unit;
    const std::uint8_t* data;
    std::size_t length;
    // Generations start at 1 because 0 is the probe. With warmup 100 and count 1000, i runs from 1
    // to 1100 and the samples of 101 to 1100 are kept, 1000 in all.
    for (long i = 1; i <= warmup + count; ++i) {
        // The clock starts before encoding and stops after decoding, so a sample covers the work
        // on the unit as well as the transport.
        const std::int64_t t0 = now_ns();
        encode_unit(out, static_cast<std::uint64_t>(i), payload.data(), payload.size(), self);
        if (!write_all(fd, out.data(), out.size())) return 3;
        if (!reader.next(data, length) || !decode_unit(data, length, unit)) return 3;
        const std::int64_t t1 = now_ns();
        // One unit is in flight at a time, so the answer must carry the generation just sent. Exit
        // code 4 tells a mismatch from a lost or malformed answer, which gives 3.
        if (unit.mGeneration != static_cast<std::uint64_t>(i)) return 4;
        if (i > warmup) samples.push_back(t1 - t0);
    }
    encode_unit(out, Stop_Generation, payload.data(), payload.size(), self);
    write_all(fd, out.data(), out.size());
    // The two-connection variant is reported under its own system name, so its figures stay apart
    // from those of the single connection.
    print_latency(split ? "tcp2" : "tcp", values, samples);
    return 0;
}

int tcp_recv(const COptions& options) {
    const int listener = listen_on(static_cast<int>(options.num("port", 0)));
    const int fd = accept_one(listener);
    CUnit_Reader reader(fd);
    TCounts counts;
    TUnit unit;
    const std::uint8_t* data;
    std::size_t length;
    std::size_t values = 0;
    // The loop also ends when the peer closes the connection or a unit is malformed; the counts so
    // far are then printed with stopped=0.
    while (reader.next(data, length) && decode_unit(data, length, unit)) {
        if (book_unit(unit, counts)) break;
        values = unit.mValues.size();
    }
    print_counts("tcp", options.text("kind", "tp").c_str(), values, counts);
    return 0;
}

int tcp_send(const COptions& options) {
    const std::size_t values = static_cast<std::size_t>(options.num("values", 1024));
    const double seconds = options.real("seconds", 2.0);
    std::vector<int> sockets;
    // All peers are connected before the clock starts, with up to 10 seconds allowed for each
    // port.
    for (int port : options.ports("ports")) sockets.push_back(connect_to(port, 10.0));
    const TBench_GUID self = baseline_guid(1);
    const std::vector<double> payload = make_values(values);
    std::vector<std::uint8_t> out;
    std::uint64_t sent = 0;
    const std::int64_t start = now_ns();
    const std::int64_t deadline = start + static_cast<std::int64_t>(seconds * 1e9);
    for (std::uint64_t generation = 1;; ++generation) {
        // The clock is read on every 16th generation to keep its cost out of the other sends. The
        // check comes before the send, so a deadline noticed at generation 32 leaves 31 units
        // sent, and even a run of zero seconds sends 15.
        if ((generation & 15) == 0 && now_ns() >= deadline) break;
        // One encoding per peer, as a user's own code writing to each socket
        // would do; the library encodes per peer as well.
        for (int fd : sockets) {
            encode_unit(out, generation, payload.data(), payload.size(), self);
            // A blocking write waits while the peer's socket buffers are full, so the slowest peer
            // sets the pace for all of them.
            if (!write_all(fd, out.data(), out.size())) return 3;
        }
        ++sent;
    }
    // Taken before the stop marker is built and written, so the marker is not part of the send
    // time.
    const std::int64_t end = now_ns();
    std::vector<double> stop = payload;
    // The marker has the length of a data unit, with its first value replaced by the count that
    // book_unit reads back.
    stop[0] = static_cast<double>(sent);
    encode_unit(out, Stop_Generation, stop.data(), stop.size(), self);
    for (int fd : sockets) write_all(fd, out.data(), out.size());
    print_sent("tcp", options.text("kind", "tp").c_str(), values, sent, start, end);
    for (int fd : sockets) close(fd);
    return 0;
}

// ---- ZeroMQ -------------------------------------------------------------------

std::string endpoint(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// Opens a socket and binds or connects it, ending the process with code 2 on failure. A ZeroMQ
// connect succeeds before the other side has bound, so the processes may start in either order.
void* zmq_socket_at(void* context, int type, int port, bool bind_it) {
    void* socket = zmq_socket(context, type);
    // With a linger of 0, closing the socket drops what is still queued, so zmq_ctx_term does not
    // hang on a peer that has gone. zmq_push raises the value before it closes.
    int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    const std::string where = endpoint(port);
    const int rc = bind_it ? zmq_bind(socket, where.c_str()) : zmq_connect(socket, where.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "zmq %s %s: %s\n", bind_it ? "bind" : "connect", where.c_str(),
                     zmq_strerror(zmq_errno()));
        std::exit(2);
    }
    return socket;
}

// Limits each single receive, not the whole run; when the time is up, zmq_msg_recv fails and
// zmq_receive_unit returns false.
void set_receive_timeout(void* socket, int ms) {
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &ms, sizeof ms);
}

// Receives one message into `message`; false on timeout or error.
bool zmq_receive_unit(void* socket, zmq_msg_t& message, TUnit& unit) {
    // The caller initializes the message once and closes it once; each receive releases the
    // previous content. The decoded unit holds its own copy of the values, so it stays usable
    // afterwards.
    if (zmq_msg_recv(&message, socket, 0) < 0) return false;
    return decode_unit(static_cast<const std::uint8_t*>(zmq_msg_data(&message)),
                       zmq_msg_size(&message), unit);
}

int zmq_echo(const COptions& options) {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket_at(context, ZMQ_REP, static_cast<int>(options.num("port", 0)), true);
    // This is an idle limit: the echo gives up after this long without a request, 60 seconds by
    // default, however long it has run before.
    set_receive_timeout(socket, static_cast<int>(options.real("seconds", 60) * 1000));
    const TBench_GUID self = baseline_guid(2);
    std::vector<std::uint8_t> out;
    zmq_msg_t message;
    zmq_msg_init(&message);
    TUnit unit;
    while (zmq_receive_unit(socket, message, unit)) {
        encode_unit(out, unit.mGeneration, unit.mValues.data(), unit.mValues.size(), self);
        // A REP socket must answer each request before it can receive the next, so the stop marker
        // is answered too and is tested after the send.
        zmq_send(socket, out.data(), out.size(), 0);
        if (unit.mGeneration == Stop_Generation) break;
    }
    zmq_msg_close(&message);
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}

int zmq_ping(const COptions& options) {
    const std::size_t values = static_cast<std::size_t>(options.num("values", 1));
    const long count = static_cast<long>(options.num("count", 1000));
    const long warmup = static_cast<long>(options.num("warmup", 100));
    void* context = zmq_ctx_new();
    void* socket = zmq_socket_at(context, ZMQ_REQ, static_cast<int>(options.num("port", 0)), false);
    // An answer missing for 10 seconds ends the run with code 3 instead of blocking for good.
    set_receive_timeout(socket, 10000);
    const TBench_GUID self = baseline_guid(1);
    const std::vector<double> payload = make_values(values);
    std::vector<std::uint8_t> out;
    std::vector<std::int64_t> samples;
    samples.reserve(static_cast<std::size_t>(count));
    zmq_msg_t message;
    zmq_msg_init(&message);
    TUnit unit;
    for (long i = 1; i <= warmup + count; ++i) {
        const std::int64_t t0 = now_ns();
        encode_unit(out, static_cast<std::uint64_t>(i), payload.data(), payload.size(), self);
        zmq_send(socket, out.data(), out.size(), 0);
        if (!zmq_receive_unit(socket, message, unit)) return 3;
        const std::int64_t t1 = now_ns();
        if (unit.mGeneration != static_cast<std::uint64_t>(i)) return 4;
        if (i > warmup) samples.push_back(t1 - t0);
    }
    encode_unit(out, Stop_Generation, payload.data(), payload.size(), self);
    zmq_send(socket, out.data(), out.size(), 0);
    // Waits for the answer to the stop marker before closing. With a linger of 0, closing at once
    // could discard the marker, and the echo would run on until its own timeout.
    zmq_receive_unit(socket, message, unit);
    print_latency("zmq", values, samples);
    zmq_msg_close(&message);
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}

int zmq_pull(const COptions& options) {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket_at(context, ZMQ_PULL, static_cast<int>(options.num("port", 0)), true);
    // A receive returns after at most one second, so the loop looks at the deadline even when
    // nothing arrives and overruns it by about a second at most.
    set_receive_timeout(socket, 1000);
    const std::int64_t deadline =
        now_ns() + static_cast<std::int64_t>(options.real("seconds", 30) * 1e9);
    TCounts counts;
    zmq_msg_t message;
    zmq_msg_init(&message);
    TUnit unit;
    std::size_t values = 0;
    while (now_ns() < deadline) {
        // A timeout and a message that is not a candidate unit are treated alike: skipped, with
        // the deadline checked again.
        if (!zmq_receive_unit(socket, message, unit)) continue;
        if (book_unit(unit, counts)) break;
        values = unit.mValues.size();
    }
    print_counts("zmq", options.text("kind", "tp").c_str(), values, counts);
    zmq_msg_close(&message);
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}

int zmq_push(const COptions& options) {
    const std::size_t values = static_cast<std::size_t>(options.num("values", 1024));
    const double seconds = options.real("seconds", 2.0);
    void* context = zmq_ctx_new();
    void* socket =
        zmq_socket_at(context, ZMQ_PUSH, static_cast<int>(options.num("port", 0)), false);
    const TBench_GUID self = baseline_guid(1);
    const std::vector<double> payload = make_values(values);
    std::vector<std::uint8_t> out;
    // A PUSH socket blocks until its peer is connected, so nothing is lost
    // before the clock starts; one probe makes sure of the connection.
    encode_unit(out, Probe_Generation, payload.data(), payload.size(), self);
    // Sent before the clock starts; the receiver's book_unit ignores it.
    zmq_send(socket, out.data(), out.size(), 0);
    std::uint64_t sent = 0;
    const std::int64_t start = now_ns();
    const std::int64_t deadline = start + static_cast<std::int64_t>(seconds * 1e9);
    for (std::uint64_t generation = 1;; ++generation) {
        if ((generation & 15) == 0 && now_ns() >= deadline) break;
        encode_unit(out, generation, payload.data(), payload.size(), self);
        // At its high-water mark a PUSH socket blocks instead of dropping, so a slow receiver
        // slows this loop down.
        zmq_send(socket, out.data(), out.size(), 0);
        ++sent;
    }
    // Marks when the last unit was handed to ZeroMQ; units may still be queued then, so the
    // arrival of the last one is the receiver's last_ns.
    const std::int64_t end = now_ns();
    std::vector<double> stop = payload;
    stop[0] = static_cast<double>(sent);
    encode_unit(out, Stop_Generation, stop.data(), stop.size(), self);
    zmq_send(socket, out.data(), out.size(), 0);
    print_sent("zmq", options.text("kind", "tp").c_str(), values, sent, start, end);
    // Let the queued messages leave before the context goes.
    int linger = 5000;
    // Replaces the zero linger set by zmq_socket_at and has to come before zmq_close. zmq_ctx_term
    // then waits up to 5000 ms for the data and the stop marker to go out.
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}

int zmq_sub(const COptions& options) {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket_at(context, ZMQ_SUB, static_cast<int>(options.num("port", 0)), false);
    // A SUB socket delivers nothing without a subscription; a filter of length 0 matches every
    // message.
    zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
    set_receive_timeout(socket, 1000);
    void* ack =
        zmq_socket_at(context, ZMQ_PUSH, static_cast<int>(options.num("ack-port", 0)), false);
    const std::int64_t deadline =
        now_ns() + static_cast<std::int64_t>(options.real("seconds", 30) * 1e9);
    TCounts counts;
    zmq_msg_t message;
    zmq_msg_init(&message);
    TUnit unit;
    std::size_t values = 0;
    bool acked = false;
    while (now_ns() < deadline) {
        if (!zmq_receive_unit(socket, message, unit)) continue;
        // The publisher repeats its probe, so several may arrive here. It counts acknowledgements
        // as subscribers, so each subscriber must send exactly one.
        if (unit.mGeneration == Probe_Generation && !acked) {
            zmq_send(ack, "ready", 5, 0);
            acked = true;
        }
        if (book_unit(unit, counts)) break;
        // Probes pass through book_unit uncounted and are kept out of the reported size as well.
        if (unit.mGeneration != Probe_Generation) values = unit.mValues.size();
    }
    print_counts("zmq", options.text("kind", "fan").c_str(), values, counts);
    zmq_msg_close(&message);
    zmq_close(ack);
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}

int zmq_pub(const COptions& options) {
    const std::size_t values = static_cast<std::size_t>(options.num("values", 1024));
    const double seconds = options.real("seconds", 2.0);
    const long subscribers = static_cast<long>(options.num("subs", 8));
    void* context = zmq_ctx_new();
    void* socket = zmq_socket_at(context, ZMQ_PUB, static_cast<int>(options.num("port", 0)), true);
    void* acks =
        zmq_socket_at(context, ZMQ_PULL, static_cast<int>(options.num("ack-port", 0)), true);
    // This short timeout paces the probing: each round sends one probe, then collects
    // acknowledgements until 10 ms pass without a new one.
    set_receive_timeout(acks, 10);
    const TBench_GUID self = baseline_guid(1);
    const std::vector<double> payload = make_values(values);
    std::vector<std::uint8_t> out;
    // Subscriptions reach a publisher late; publish probes until every
    // subscriber has said it sees them.
    long ready = 0;
    // Takes the 5-byte acknowledgement, whose content is not looked at; its arrival is what
    // counts.
    char scratch[16];
    const std::int64_t ready_deadline = now_ns() + 10'000'000'000LL;
    encode_unit(out, Probe_Generation, payload.data(), payload.size(), self);
    while (ready < subscribers && now_ns() < ready_deadline) {
        zmq_send(socket, out.data(), out.size(), 0);
        while (zmq_recv(acks, scratch, sizeof scratch, 0) >= 0) ++ready;
    }
    // The run is given up rather than measured with fewer subscribers than asked for.
    if (ready < subscribers) {
        std::fprintf(stderr, "only %ld of %ld subscribers ready\n", ready, subscribers);
        return 3;
    }
    std::uint64_t sent = 0;
    const std::int64_t start = now_ns();
    const std::int64_t deadline = start + static_cast<std::int64_t>(seconds * 1e9);
    for (std::uint64_t generation = 1;; ++generation) {
        if ((generation & 15) == 0 && now_ns() >= deadline) break;
        encode_unit(out, generation, payload.data(), payload.size(), self);
        // A PUB socket does not wait for slow subscribers but drops their units at the high-water
        // mark, so a subscriber's received count may stay below peer_sent.
        zmq_send(socket, out.data(), out.size(), 0);
        ++sent;
    }
    const std::int64_t end = now_ns();
    // A publisher drops at its high-water mark; repeat the stop marker after
    // the queues had time to drain.
    std::vector<double> stop = payload;
    stop[0] = static_cast<double>(sent);
    encode_unit(out, Stop_Generation, stop.data(), stop.size(), self);
    // Spreads 20 markers over about one second. A subscriber stops at the first one it gets, and
    // the end time is already taken, so the pauses do not enter the result.
    for (int i = 0; i < 20; ++i) {
        sleep_ms(50);
        zmq_send(socket, out.data(), out.size(), 0);
    }
    print_sent("zmq", options.text("kind", "fan").c_str(), values, sent, start, end);
    zmq_close(acks);
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}

}  // namespace

// Exit codes: 1 for a missing or unknown role, 2 when a socket cannot be bound, connected or
// accepted, 3 for a lost peer or missing subscribers, 4 for an answer of the wrong generation.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROLE [--option value]...\n", argv[0]);
        return 1;
    }
    const std::string role = argv[1];
    // Option pairs start at index 2, after the program name and the role.
    const COptions options(argc, argv, 2);
    if (role == "tcp-echo") return tcp_echo(options);
    if (role == "tcp-ping") return tcp_ping(options);
    if (role == "tcp-recv") return tcp_recv(options);
    if (role == "tcp-send") return tcp_send(options);
    if (role == "zmq-echo") return zmq_echo(options);
    if (role == "zmq-ping") return zmq_ping(options);
    if (role == "zmq-pull") return zmq_pull(options);
    if (role == "zmq-push") return zmq_push(options);
    if (role == "zmq-sub") return zmq_sub(options);
    if (role == "zmq-pub") return zmq_pub(options);
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 1;
}
