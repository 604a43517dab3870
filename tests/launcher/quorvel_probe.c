/* quorvel_probe - one node started by quorvel-run that finds out whom it
 * hears from, for the launcher and cluster tests and the layout benchmark.
 *
 * It learns its task id, the task count, the tasks it lists and the tasks
 * that should reach it from QUORVEL_TASK, QUORVEL_NTASKS, QUORVEL_PEERS and
 * QUORVEL_HEARS_FROM. It waits until a session to every task it lists is
 * operating, broadcasts its task id once (a broadcast reaches exactly the
 * operating sessions, and the finalize unit follows it on the same
 * connection, so every listener gets it), then takes payloads in until it
 * has heard from all its senders, and finalises.
 *
 * Output: lines starting with "@@ " on standard output, and at the end a
 * file "probe.txt" in the working directory:
 *   task T / pid P / address A (QUORVEL_ADDRESS) / node N (SLURMD_NODENAME
 *   or -) / heard a,b,c (every task id any payload came from) /
 *   started_ns N (CLOCK_REALTIME when its node was listening) /
 *   heard_all_ns N (when it first had heard from all its senders) /
 *   finalize RC / status S
 *
 * Options: --timeout SECONDS bounds every wait (default 60); --hold-file
 * PATH waits, once it has heard all, until PATH exists before finalising
 * (so a test can kill a task of a running step); while it waits,
 * "holding.txt" in the working directory holds its pid.
 *
 * Exit status 0 when it heard from all its senders and finalised, 3 on a
 * timeout, 4 when the library reported an error, 2 for bad arguments.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quorvel.h"

#define MAX_TASKS 4096

typedef struct {
    unsigned char expected[MAX_TASKS]; /* tasks that list this one */
    unsigned char heard[MAX_TASKS];    /* tasks any payload came from */
    int task, count, listed;
    long long started_ns, heard_all_ns;
} probe_state;

static double now_seconds(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static long long realtime_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int env_int(const char* name, int fallback) {
    const char* text = getenv(name);
    return text && *text ? atoi(text) : fallback;
}

/* A comma-separated list of task ids; marks them in `flags` (when given)
 * and returns how many there are, or -1 when one is not a task id. */
static int parse_list(const char* text, int count, unsigned char* flags) {
    int n = 0;
    if (!text) return 0;
    while (*text) {
        char* end;
        long value = strtol(text, &end, 10);
        if (end == text || value < 0 || value >= count) return -1;
        if (flags) flags[value] = 1;
        ++n;
        text = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return -1;
    }
    return n;
}

static int all_heard(const probe_state* s) {
    for (int i = 0; i < s->count; ++i)
        if (s->expected[i] && !s->heard[i]) return 0;
    return 1;
}

/* Payload: task id and task count. */
static int broadcast_task(const probe_state* s) {
    double values[2] = {s->task, s->count};
    GUID self;
    quorvel_get_local_guid(&self);
    return quorvel_broadcast_candidate(values, 2, 1, &self);
}

/* Takes every waiting payload in and notes its sender. */
static void take_payloads(probe_state* s, int* failed) {
    for (;;) {
        uint64_t length = 0, generation = 0;
        GUID source;
        int rc = quorvel_pop_foreign_candidate(NULL, &length, &generation, &source);
        if (rc == QUORVEL_NO_DATA) break;
        double values[2];
        if (rc != QUORVEL_OK || length != 2 ||
            quorvel_pop_foreign_candidate(values, &length, &generation, &source) != QUORVEL_OK) {
            *failed = 1;
            break;
        }
        const int sender = (int)values[0];
        if (sender < 0 || sender >= s->count || (int)values[1] != s->count) {
            *failed = 1;
            continue;
        }
        s->heard[sender] = 1;
    }
    if (!s->heard_all_ns && all_heard(s)) {
        s->heard_all_ns = realtime_ns();
        printf("@@ heard-all %d %lld\n", s->task, s->heard_all_ns);
        fflush(stdout);
    }
}

static const char* env_text(const char* name) {
    const char* text = getenv(name);
    return text && *text ? text : "-";
}

static void write_report(const probe_state* s, int finalize_rc, int status) {
    FILE* out = fopen("probe.txt", "w");
    if (!out) return;
    fprintf(out, "task %d\npid %ld\naddress %s\nnode %s\nheard ", s->task, (long)getpid(),
            env_text("QUORVEL_ADDRESS"), env_text("SLURMD_NODENAME"));
    int first = 1;
    for (int i = 0; i < s->count; ++i)
        if (s->heard[i]) {
            fprintf(out, first ? "%d" : ",%d", i);
            first = 0;
        }
    fprintf(out, "\nstarted_ns %lld\nheard_all_ns %lld\nfinalize %d\nstatus %d\n", s->started_ns,
            s->heard_all_ns, finalize_rc, status);
    fclose(out);
}

static int file_exists(const char* path) { return access(path, F_OK) == 0; }

int main(int argc, char** argv) {
    double timeout = 60.0;
    const char* hold_file = NULL;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--timeout") && i + 1 < argc) {
            timeout = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--hold-file") && i + 1 < argc) {
            hold_file = argv[++i];
        } else {
            fprintf(stderr, "usage: quorvel_probe [--timeout S] [--hold-file P]\n");
            return 2;
        }
    }

    static probe_state s;
    s.task = env_int("QUORVEL_TASK", -1);
    s.count = env_int("QUORVEL_NTASKS", 0);
    if (s.count >= 1 && s.count <= MAX_TASKS && s.task >= 0 && s.task < s.count)
        s.listed = parse_list(getenv("QUORVEL_PEERS"), s.count, NULL);
    if (s.count < 1 || s.count > MAX_TASKS || s.task < 0 || s.task >= s.count || s.listed < 0 ||
        parse_list(getenv("QUORVEL_HEARS_FROM"), s.count, s.expected) < 0) {
        fprintf(stderr,
                "quorvel_probe: QUORVEL_TASK, QUORVEL_NTASKS, QUORVEL_PEERS or "
                "QUORVEL_HEARS_FROM wrong\n");
        return 2;
    }

    if (quorvel_init(env_int("QUORVEL_LEVEL", QUORVEL_LOG_ERROR)) != QUORVEL_OK ||
        quorvel_start(NULL, 0) != QUORVEL_OK) {
        fprintf(stderr, "quorvel_probe: task %d: the node did not start\n", s.task);
        write_report(&s, -1, 4);
        return 4;
    }
    s.started_ns = realtime_ns();
    printf("@@ started %d %ld\n", s.task, (long)getpid());
    fflush(stdout);

    int failed = 0, status = 0;
    const double deadline = now_seconds(CLOCK_MONOTONIC) + timeout;
    if (quorvel_wait_for_peers((uint64_t)s.listed, (uint32_t)(timeout * 1000)) != QUORVEL_OK) {
        status = 3;
    } else if (broadcast_task(&s) != QUORVEL_OK) {
        failed = 1;
    }
    while (status == 0 && !s.heard_all_ns) {
        take_payloads(&s, &failed);
        if (now_seconds(CLOCK_MONOTONIC) > deadline) status = 3;
        if (!s.heard_all_ns) sleep_ms(2);
    }

    if (hold_file && status == 0) {
        printf("@@ holding %d %ld\n", s.task, (long)getpid());
        fflush(stdout);
        FILE* marker = fopen("holding.txt", "w");
        if (marker) {
            fprintf(marker, "%ld\n", (long)getpid());
            fclose(marker);
        }
        while (!file_exists(hold_file)) {
            take_payloads(&s, &failed);
            if (now_seconds(CLOCK_MONOTONIC) > deadline) {
                status = 3;
                break;
            }
            sleep_ms(10);
        }
    }

    const int finalize_rc = quorvel_finalize_for((uint32_t)(timeout * 1000));
    take_payloads(&s, &failed);
    if (status == 0 && (failed || finalize_rc != QUORVEL_OK)) status = 4;
    quorvel_deinit();

    printf("@@ finalized %d %d\n", s.task, finalize_rc);
    fflush(stdout);
    write_report(&s, finalize_rc, status);
    return status;
}
