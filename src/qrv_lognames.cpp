/*
 * qrv_lognames.cpp - log file names: timestamp, suffix, and the order kept
 * when the clock is behind.
 */
#include "qrv_lognames.h"

#include "qrv_config.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#ifdef QRV_REQUIRE_TIME64
/* Log names from the tool's own clock keep working after January 2038. */
static_assert(sizeof(time_t) == 8, "a 64-bit time_t");
#endif

int qrv_lognames_is_log(const char *name)
{
    size_t len = strlen(name);
    size_t slen = strlen(QRV_LOG_SUFFIX);

    return name[0] != '.' && len > slen && strcmp(name + len - slen, QRV_LOG_SUFFIX) == 0;
}

/* A timestamp must be a plain name in the working directory that leaves room
 * for the suffix inside the name buffer. */
static int plain_timestamp(const char *ts)
{
    size_t len;

    if (ts == NULL)
        return 0;
    len = strlen(ts);
    if (len == 0 || len + strlen(QRV_LOG_SUFFIX) >= QRV_LOG_NAME_SIZE)
        return 0;
    if (strcmp(ts, ".") == 0 || strcmp(ts, "..") == 0)
        return 0;
    return strchr(ts, '/') == NULL;
}

/* The in-process timestamp: the local time, field by field in the layout of
 * QRV_TIMESTAMP_FORMAT (strftime would add some 8 KiB of the board's static
 * C library for this one layout). */
static void timestamp_of(time_t t, char *ts, size_t size)
{
    struct tm tm;

    localtime_r(&t, &tm);
    snprintf(ts, size, QRV_TIMESTAMP_FIELDS, tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

static void local_timestamp(char *ts, size_t size)
{
    timestamp_of(time(NULL), ts, size);
}

/* Writes "<base><_nnn if n>.log" into name; returns 0, or -1 when it does
 * not fit the name buffer. Three digits keep the byte order of the names the
 * order of n up to QRV_LOG_SUFFIX_MAX. */
static int compose_name(char *name, const char *base, unsigned n)
{
    char tail[16 + sizeof QRV_LOG_SUFFIX];
    size_t base_len = strlen(base);
    size_t tail_len;

    if (n == 0)
        strcpy(tail, QRV_LOG_SUFFIX);
    else
        sprintf(tail, "_%03u" QRV_LOG_SUFFIX, n);
    tail_len = strlen(tail);
    if (base_len + tail_len >= QRV_LOG_NAME_SIZE)
        return -1;
    memmove(name, base, base_len);
    memcpy(name + base_len, tail, tail_len + 1);
    return 0;
}

void qrv_lognames_from_time(time_t t, unsigned n, char *name)
{
    char ts[QRV_LOG_NAME_SIZE];

    timestamp_of(t, ts, sizeof ts);
    compose_name(name, ts, n);
}

/* Whether c may stand at position i of a timestamp. */
static int stamp_char(int i, char c)
{
    return i == 4 || i == 9 ? c == '_' : c >= '0' && c <= '9';
}

static int hex_digit(char c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

int qrv_lognames_short_prefix(const char *name)
{
    const char *tilde = strchr(name, '~');
    int p, i;

    /* ".LOG" as vfat shows it: upper case, or lower with shortname=lower. */
    if (strlen(name) != 12 || tilde == NULL || name[8] != '.' || (name[9] | 0x20) != 'l' ||
        (name[10] | 0x20) != 'o' || (name[11] | 0x20) != 'g')
        return 0;
    p = (int)(tilde - name);
    if (p < 1 || name[p + 1] < '1' || name[p + 1] > '9')
        return 0;
    for (i = p + 2; i < 8; i++)
        if (name[i] < '0' || name[i] > '9')
            return 0;
    for (i = 0; i < p && stamp_char(i, name[i]); i++)
        ;
    if (i == p)
        return p;
    if (p == 6 && i >= 2 && hex_digit(name[2]) && hex_digit(name[3]) && hex_digit(name[4]) &&
        hex_digit(name[5]))
        return 2;
    return 0;
}

void qrv_lognames_from_clock(const char *clock, char *name)
{
    char fallback[QRV_LOG_NAME_SIZE];

    if (!plain_timestamp(clock)) {
        local_timestamp(fallback, sizeof fallback);
        clock = fallback;
    }
    compose_name(name, clock, 0); /* fits: checked above */
}

/* Reads the "_<digits>" of a suffix at s into *n and returns what follows,
 * or s itself when there is none. By hand: strtoul would bring in a number
 * parser the board's file has no other use for. */
static const char *read_suffix(const char *s, unsigned long *n)
{
    const char *p = s;

    *n = 0;
    if (p[0] != '_' || p[1] < '0' || p[1] > '9')
        return s;
    for (p++; *p >= '0' && *p <= '9' && *n < 1000000; p++)
        *n = *n * 10 + (unsigned long)(*p - '0');
    return p;
}

/* A timestamp's fields. */
struct stamp {
    int year, mon, day, hour, min, sec;
};

/* Reads count digits at s; -1 when one of them is no digit. */
static int read_digits(const char *s, int count)
{
    int v = 0;

    for (int i = 0; i < count; i++) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

/* Reads the 16 characters of a "YYYY_MMDD_HHMMSS" timestamp at s; returns 0,
 * or -1 when they are none (a field out of its range included). */
static int read_stamp(const char *s, struct stamp *t)
{
    if (strlen(s) < QRV_TIMESTAMP_LEN || s[4] != '_' || s[9] != '_')
        return -1;
    t->year = read_digits(s, 4);
    t->mon = read_digits(s + 5, 2);
    t->day = read_digits(s + 7, 2);
    t->hour = read_digits(s + 10, 2);
    t->min = read_digits(s + 12, 2);
    t->sec = read_digits(s + 14, 2);
    if (t->year < 0 || t->mon < 1 || t->mon > 12 || t->day < 1 || t->day > 31 ||
        t->hour < 0 || t->hour > 23 || t->min < 0 || t->min > 59 || t->sec < 0 ||
        t->sec > 60)
        return -1;
    return 0;
}

/* Days in month mon (1-12) of year, of the Gregorian calendar. */
static int days_in_month(int year, int mon)
{
    static const unsigned char days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;

    return days[mon - 1] + (mon == 2 && leap);
}

/* Moves t on by one second, carrying into the minute, hour, day, month and
 * year as the calendar does. The last second of year 9999 stays: a fifth
 * digit would sort before it. */
static void add_second(struct stamp *t)
{
    if (t->year == 9999 && t->mon == 12 && t->day == 31 && t->hour == 23 && t->min == 59 &&
        t->sec >= 59)
        return;
    if (++t->sec < 60)
        return;
    t->sec = 0;
    if (++t->min < 60)
        return;
    t->min = 0;
    if (++t->hour < 24)
        return;
    t->hour = 0;
    if (++t->day <= days_in_month(t->year, t->mon))
        return;
    t->day = 1;
    if (++t->mon <= 12)
        return;
    t->mon = 1;
    t->year++;
}

/* Replaces the timestamp base (QRV_LOG_NAME_SIZE bytes) with the one a
 * second after it; returns 0, or -1 (base unchanged) when it is none. */
static int second_after(char *base)
{
    struct stamp t;

    if (read_stamp(base, &t) < 0 || base[QRV_TIMESTAMP_LEN] != '\0')
        return -1;
    add_second(&t);
    snprintf(base, QRV_LOG_NAME_SIZE, QRV_TIMESTAMP_FIELDS, t.year, t.mon, t.day, t.hour,
             t.min, t.sec);
    return 0;
}

/* Whether name is a timestamped log name, "<timestamp>[_<digits>].log";
 * leaves its suffix number in *n. */
static int stamped(const char *name, unsigned long *n)
{
    struct stamp t;

    return read_stamp(name, &t) == 0 &&
           strcmp(read_suffix(name + QRV_TIMESTAMP_LEN, n), QRV_LOG_SUFFIX) == 0;
}

void qrv_lognames_keep_newest(char *newest, const char *name)
{
    unsigned long n, best_n;
    int cmp;

    if (strlen(name) >= QRV_LOG_NAME_SIZE || !stamped(name, &n))
        return;
    cmp = newest[0] == '\0' ? 1 : strncmp(name, newest, QRV_TIMESTAMP_LEN);
    if (cmp > 0 || (cmp == 0 && stamped(newest, &best_n) && n > best_n))
        strcpy(newest, name);
}

unsigned qrv_lognames_suffix_after(const char *base, const char *name)
{
    size_t blen = strlen(base);
    unsigned long n;

    if (strncmp(name, base, blen) != 0 ||
        strcmp(read_suffix(name + blen, &n), QRV_LOG_SUFFIX) != 0)
        return 0;
    return (unsigned)(n + 1);
}

/* When base (QRV_LOG_NAME_SIZE bytes) sorts before newest_base, makes it the
 * second after that one. Returns 1 when it did, else 0. */
static int keep_after(char *base, const char *newest_base)
{
    if (newest_base == NULL || strcmp(base, newest_base) >= 0)
        return 0;
    strcpy(base, newest_base);
    second_after(base);
    return 1;
}

int qrv_lognames_next(char *name, const char *clock, const char *newest,
                      qrv_lognames_suffix_fn next_suffix, void *folder)
{
    char base[QRV_LOG_NAME_SIZE];
    char newest_base[QRV_LOG_NAME_SIZE];
    const char *nb = NULL;
    unsigned n;
    int behind;

    if (newest[0] != '\0') {
        memcpy(newest_base, newest, QRV_TIMESTAMP_LEN);
        newest_base[QRV_TIMESTAMP_LEN] = '\0';
        nb = newest_base;
    }
    qrv_lognames_from_clock(clock, name);
    strcpy(base, name);
    base[strlen(base) - strlen(QRV_LOG_SUFFIX)] = '\0';
    behind = keep_after(base, nb);
    n = next_suffix(base, folder);
    /* "_1000" would sort before "_999": the next second instead. */
    if (n > QRV_LOG_SUFFIX_MAX && second_after(base) == 0)
        n = next_suffix(base, folder);
    if (compose_name(name, base, n) < 0) {
        /* A long timestamp leaves no room for a suffix: go on from the
         * short in-process one. */
        local_timestamp(base, sizeof base);
        behind |= keep_after(base, nb);
        compose_name(name, base, next_suffix(base, folder));
    }
    return behind;
}
