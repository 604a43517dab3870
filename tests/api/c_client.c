/* A plain C caller of the public header: it must compile as strict C99 and
 * link against the shared library alone. Exits 0 when every call gives the
 * expected result code. */
#include <stdio.h>
#include <string.h>

#include "quorvel.h"

static int failures = 0;

static void expect(int got, int want, const char* what) {
    if (got != want) {
        fprintf(stderr, "%s: got %d, expected %d\n", what, got, want);
        ++failures;
    }
}

int main(void) {
    static const GUID zero;
    GUID guid;
    GUID source;
    wchar_t* text = NULL;
    /* Starts true so that only a write by quorvel_has_foreign_best can make the check pass. */
    bool available = true;

    /* A non-zero fill, so the zero check below passes only if the call wrote the GUID. */
    memset(&guid, 0x5A, sizeof guid);
    expect(quorvel_init(QUORVEL_LOG_NONE), QUORVEL_OK, "quorvel_init");
    expect(quorvel_get_local_guid(&guid), QUORVEL_OK, "quorvel_get_local_guid");
    if (memcmp(&guid, &zero, sizeof guid) != 0) {
        fprintf(stderr, "local GUID before start is not all zero\n");
        ++failures;
    }

    source = Generate_GUIDv4();
    expect(quorvel_broadcast_candidate(NULL, 1, 1, &source), QUORVEL_INVALID_ARGUMENT,
           "quorvel_broadcast_candidate(NULL)");
    expect(quorvel_has_foreign_best(&available), QUORVEL_OK, "quorvel_has_foreign_best");
    if (available) {
        fprintf(stderr, "a best solution is waiting on a fresh node\n");
        ++failures;
    }

    expect(support_StringFromCLSID(&source, &text), 0, "support_StringFromCLSID");
    /* 32 hex digits, 4 hyphens and 2 braces make 38 characters, so the closing brace sits at index
       37. The NULL test must precede wcslen. */
    if (text == NULL || wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}') {
        fprintf(stderr, "support_StringFromCLSID gave no braced 38-character text\n");
        ++failures;
    }
    /* The text came from new[] inside the library, so it goes back through the library; free()
       would not match. */
    expect(support_CoTaskMemFree(text), 0, "support_CoTaskMemFree");

    expect(quorvel_deinit(), QUORVEL_OK, "quorvel_deinit");
    /* The first call already ended the initialised state, so the second must be refused. */
    expect(quorvel_deinit(), QUORVEL_WRONG_INIT_STATE, "second quorvel_deinit");

    printf("%s\n",
           failures == 0 ? "c_client: all calls gave the expected codes" : "c_client: FAILED");
    return failures == 0 ? 0 : 1;
}
