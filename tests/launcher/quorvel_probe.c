/* quorvel_probe - one node started by quorvel-run that finds out whom it
 * hears from, for the launcher and cluster tests and the layout benchmark.
 *
 * It learns its task id, the task count and the tasks that should reach it
 * from QUORVEL_TASK, QUORVEL_NTASKS and QUORVEL_HEARS_FROM. Every payload it
 * broadcasts carries its task id and the set of tasks it knows to have heard
 * from all of their senders ("done"); the sets travel along the topology, so
 * every task learns when all tasks are done and only then finalises, and no
 * task leaves before its listeners have heard from it. A task that learns
 * the complete set sends it once more before its finalize unit, on the same
 * sessions, so its listeners learn it too.
 *
 * Output: lines starting with "@@ " on standard output, and at the end a
 * file "probe.txt" in the working directory:
 *   task T / pid P / address A (QUORVEL_ADDRESS) / node N (SLURMD_NODENAME
 *   or -) / heard a,b,c (every task id any payload came from) /
 *   started_ns N (CLOCK_REALTIME when its node was listening) /
 *   heard_all_ns N (when it first had heard from all its senders) /
 *   finalize RC / status S
 *
 * Options: --timeout SECONDS bounds every wait (default 60); --interval MS
 * is the broadcast period while a listener may still miss it (default 20);
 * --hold-file PATH waits, once all are done, until PATH exists before
 * finalising (so a test can kill a task of a running step); while it waits,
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
#define WORD_BITS 32

typedef struct {
    unsigned char expected[MAX_TASKS]; /* tasks that list this one */
    unsigned char heard[MAX_TASKS];    /* tasks any payload came from */
    unsigned char done[MAX_TASKS];     /* tasks known to have heard all */
    int task, count;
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

static int parse_list(const char* text, probe_state* s) {
    if (!text) return 0;
    while (*text) {
        char* end;
        long value = strtol(text, &end, 10);
        if (end == text || value < 0 || value >= s->count) return -1;
        s->expected[value] = 1;
        text = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return -1;
    }
    return 0;
}

static int words_of(int count) { return (count + WORD_BITS - 1) / WORD_BITS; }

static int all_set(const unsigned char* flags, const unsigned char* mask, int count) {
    for (int i = 0; i < count; ++i)
        if ((!mask || mask[i]) && !flags[i]) return 0;
    return 1;
}

/* Payload: task id, task count, then the done set as 32-bit words. */
static int broadcast_state(const probe_state* s, uint64_t generation) {
    double values[2 + MAX_TASKS / WORD_BITS];
    const int words = words_of(s->count);
    values[0] = s->task;
    values[1] = s->count;
    for (int w = 0; w < words; ++w) {
        uint32_t bits = 0;
        for (int b = 0; b < WORD_BITS && w * WORD_BITS + b < s->count; ++b)
            if (s->done[w * WORD_BITS + b]) bits |= (uint32_t)1 << b;
        values[2 + w] = (double)bits;
    }
    GUID self;
    quorvel_get_local_guid(&self);
    return quorvel_broadcast_candidate(values, (uint64_t)(2 + words), generation, &self);
}

/* Takes every waiting payload in; returns 1 when something new was learnt. */
static int take_payloads(probe_state* s, int* failed) {
    int learnt = 0;
    for (;;) {
        uint64_t length = 0, generation = 0;
        GUID source;
        int rc = quorvel_pop_foreign_candidate(NULL, &length, &generation, &source);
        if (rc == QUORVEL_NO_DATA) break;
        if (rc != QUORVEL_OK || length > 2 + MAX_TASKS / WORD_BITS || length < 2) {
            *failed = 1;
            break;
        }
        double values[2 + MAX_TASKS / WORD_BITS];
        rc = quorvel_pop_foreign_candidate(values, &length, &generation, &source);
        if (rc != QUORVEL_OK) {
            *failed = 1;
            break;
        }
        const int sender = (int)values[0];
        if (sender < 0 || sender >= s->count || (int)values[1] != s->count) {
            *failed = 1;
            continue;
        }
        if (!s->heard[sender]) learnt = 1;
        s->heard[sender] = 1;
        for (uint64_t w = 2; w < length; ++w) {
            const uint32_t bits = (uint32_t)values[w];
            for (int b = 0; b < WORD_BITS; ++b) {
                const int t = (int)(w - 2) * WORD_BITS + b;
                if (t < s->count && (bits >> b & 1u) && !s->done[t]) {
                    s->done[t] = 1;
                    learnt = 1;
                }
            }
        }
    }
    if (!s->done[s->task] && all_set(s->heard, s->expected, s->count)) {
        s->done[s->task] = 1;
        s->heard_all_ns = realtime_ns();
        printf("@@ heard-all %d %lld\n", s->task, s->heard_all_ns);
        fflush(stdout);
        learnt = 1;
    }
    return learnt;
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
    int interval_ms = 20;
    const char* hold_file = NULL;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--timeout") && i + 1 < argc) {
            timeout = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--interval") && i + 1 < argc) {
            interval_ms = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--hold-file") && i + 1 < argc) {
            hold_file = argv[++i];
        } else {
            fprintf(stderr, "usage: quorvel_probe [--timeout S] [--interval MS] [--hold-file P]\n");
            return 2;
        }
    }

    static probe_state s;
    s.task = env_int("QUORVEL_TASK", -1);
    s.count = env_int("QUORVEL_NTASKS", 0);
    if (s.count < 1 || s.count > MAX_TASKS || s.task < 0 || s.task >= s.count || interval_ms < 1 ||
        parse_list(getenv("QUORVEL_HEARS_FROM"), &s) != 0) {
        fprintf(stderr, "quorvel_probe: QUORVEL_TASK, QUORVEL_NTASKS or QUORVEL_HEARS_FROM wrong\n");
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
    uint64_t generation = 0;
    const double deadline = now_seconds(CLOCK_MONOTONIC) + timeout;
    double last_broadcast = -1e9;
    /* Until every task is done a listener may still miss this task's
     * payload (its session may not be up yet), so it goes out every period;
     * news goes out sooner, but not more than four times a period. */
    while (!all_set(s.done, NULL, s.count)) {
        const int learnt = take_payloads(&s, &failed);
        const double now = now_seconds(CLOCK_MONOTONIC);
        const double since = now - last_broadcast;
        if (since >= interval_ms / 1000.0 || (learnt && since >= interval_ms / 4000.0)) {
            if (broadcast_state(&s, ++generation) != QUORVEL_OK) failed = 1;
            last_broadcast = now;
        }
        if (now > deadline) {
            status = 3;
            break;
        }
        sleep_ms(interval_ms < 5 ? interval_ms : 5);
    }
    if (status == 0) {
        /* The complete set once more, ahead of the finalize unit. */
        if (broadcast_state(&s, ++generation) != QUORVEL_OK) failed = 1;
        printf("@@ all-done %d\n", s.task);
        fflush(stdout);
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

    const int finalize_rc = quorvel_finalize();
    take_payloads(&s, &failed);
    if (status == 0 && (failed || finalize_rc != QUORVEL_OK)) status = 4;
    quorvel_deinit();

    printf("@@ finalized %d %d\n", s.task, finalize_rc);
    fflush(stdout);
    write_report(&s, finalize_rc, status);
    return status;
}
