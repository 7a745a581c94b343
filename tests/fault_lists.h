// Which of the listed faults a call is, and whether it strikes now: the
// reading of FAULT_CALL, FAULT_FILE, FAULT_NTH and FAULT_EVERY that
// fault.c and fault_windows.c share. Included once by each, which define
// max_calls and max_name first.
#ifndef TOKSTRIP_FAULT_LISTS_H
#define TOKSTRIP_FAULT_LISTS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long counted[max_calls]; // counted calls, for each listed call

static long setting(const char* key)
{
    const char* v = getenv(key);
    return v ? strtol(v, NULL, 10) : 0;
}

// The Kth word of a comma-separated list, into word; 0 if there is none.
static int word(const char* list, int k, char* word, size_t size)
{
    for (; k > 0 && list; --k) {
        list = strchr(list, ',');
        if (list)
            ++list;
    }
    if (!list || !*list)
        return 0;
    const size_t n = strcspn(list, ",");
    snprintf(word, size, "%.*s", (int)n, list);
    return n > 0 && n < size;
}

// The place in the lists of the fault that strikes this call on name, or
// -1. `family` is the name the call is counted by (xattr for fsetxattr),
// `exact` its own. Each listed call is counted on its own, and fails at the
// listed nth of the same place ("3:4" there fails both); a single call
// fails at every listed nth. A list of files pairs with the list of calls,
// and "*" is any file.
static int strike(const char* family, const char* exact, const char* name)
{
    const char* want_calls = getenv("FAULT_CALL");
    const char* want_file = getenv("FAULT_FILE");
    const char* nths = getenv("FAULT_NTH");
    if (!name || !want_calls)
        return -1;
    // The first listed call that this one is, on a file of its own.
    const int paired = want_file && strchr(want_file, ',') != NULL;
    int which = -1;
    char want[32], file[max_name];
    for (int k = 0; which < 0 && k < max_calls && word(want_calls, k, want, sizeof want); ++k) {
        if (strcmp(want, "any") != 0 && strcmp(want, family) != 0 && strcmp(want, exact) != 0)
            continue;
        if (paired ? word(want_file, k, file, sizeof file) && (strcmp(file, "*") == 0 || strcmp(file, name) == 0)
                   : !want_file || !*want_file || strcmp(want_file, name) == 0)
            which = k;
    }
    if (which < 0)
        return -1;
    const long n = ++counted[which];
    int strikes = setting("FAULT_EVERY") != 0;
    char nth[32];
    if (!word(want_calls, 1, want, sizeof want)) {
        for (int k = 0; !strikes && word(nths ? nths : "", k, nth, sizeof nth); ++k)
            strikes = strtol(nth, NULL, 10) == n;
    } else if (!strikes && word(nths ? nths : "", which, nth, sizeof nth)) {
        for (const char* p = nth; !strikes && *p; p += strcspn(p, ":") + (p[strcspn(p, ":")] == ':'))
            strikes = strtol(p, NULL, 10) == n;
    }
    return strikes ? which : -1;
}

#endif
