/*
 * pair - the smallest exchange between two processes.
 *
 * Run one copy in each of two directories whose quorvel.ini and nodes.txt
 * name each other (see README.md), in either order: each waits for its
 * peer, sends three candidates, prints the ones it receives, and ends
 * together with its peer.
 */
#define _POSIX_C_SOURCE 200809L

#include <quorvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { Sent = 3, Peer_Wait_Ms = 30000, Receive_Wait_Ms = 30000, Poll_Ms = 10 };

static void print_guid(const char* label, const GUID* guid) {
    printf("%s {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\n", label, (unsigned)guid->Data1,
           guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3],
           guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
}

static void pause_ms(long ms) {
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, NULL);
}

/* Takes one candidate out if one is waiting and prints it; 1 when it did. */
static int receive_one(void) {
    uint64_t length, generation, i;
    GUID source;
    double* values;
    if (quorvel_pop_foreign_candidate(NULL, &length, &generation, &source) != QUORVEL_OK) return 0;
    values = malloc(length * sizeof *values);
    if (values == NULL) return 0;
    if (quorvel_pop_foreign_candidate(values, &length, &generation, &source) == QUORVEL_OK) {
        printf("received generation %llu:", (unsigned long long)generation);
        for (i = 0; i < length; ++i) printf(" %g", values[i]);
        print_guid(" from", &source);
    }
    free(values);
    return 1;
}

int main(void) {
    GUID me;
    int received = 0, waited = 0, status = 0;
    uint64_t generation;

    if (quorvel_init(QUORVEL_LOG_WARNING) != QUORVEL_OK || quorvel_start(NULL, 0) != QUORVEL_OK) {
        fprintf(stderr, "pair: cannot start the node (see the log above)\n");
        return 1;
    }
    quorvel_get_local_guid(&me);
    print_guid("this node is", &me);
    fflush(stdout);

    /* The peer may not run yet: a broadcast now would reach nobody. */
    if (quorvel_wait_for_peers(1, Peer_Wait_Ms) != QUORVEL_OK) {
        fprintf(stderr, "pair: no peer connected within %d s\n", Peer_Wait_Ms / 1000);
        quorvel_deinit();
        return 1;
    }

    for (generation = 1; generation <= Sent; ++generation) {
        double x[2];
        x[0] = (double)generation;
        x[1] = (double)generation / 2.0;
        quorvel_broadcast_candidate(x, 2, generation, &me);
    }

    while (received < Sent && waited < Receive_Wait_Ms) {
        if (receive_one()) {
            ++received;
        } else {
            pause_ms(Poll_Ms);
            waited += Poll_Ms;
        }
    }
    if (received < Sent) {
        fprintf(stderr, "pair: received %d of %d candidates\n", received, Sent);
        status = 1;
    }

    /* Ends when the peer has finalised too. */
    quorvel_finalize();
    quorvel_deinit();
    return status;
}
