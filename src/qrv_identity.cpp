/*
 * qrv_identity.cpp - a trace port's identity from sysfs.
 *
 * sysfs lists a character device as dev/char/MAJOR:MINOR, a link to its
 * tty's folder, whose "device" link leads to the hardware: a USB serial
 * port's interface (bInterfaceNumber) under its USB device (idVendor,
 * idProduct, serial), or a UART's device bound to its driver. Paths are
 * walked through those links, ".." going up from where a link led.
 */
#include "qrv_identity.h"

#include "qrv_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Puts dir/name into path (QRV_SYSFS_PATH_SIZE bytes). Returns 0, or -1
 * when it does not fit. */
static int join(char *path, const char *dir, const char *name)
{
    size_t d = strlen(dir), n = strlen(name);

    if (d + 1 + n >= QRV_SYSFS_PATH_SIZE)
        return -1;
    memcpy(path, dir, d);
    path[d] = '/';
    memcpy(path + d + 1, name, n + 1);
    return 0;
}

/* Copies text into out (size bytes), cut to fit. */
static void copy_cut(char *out, size_t size, const char *text)
{
    size_t n = strlen(text);

    if (n >= size)
        n = size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

/* Reads the attribute dir/name into out (size bytes, cut to fit), without
 * its line end. Returns 0, or -1 with errno set when it cannot be read. */
static int read_attr(const char *dir, const char *name, char *out, size_t size)
{
    char path[QRV_SYSFS_PATH_SIZE];
    ssize_t n;
    int fd;

    if (join(path, dir, name) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    do
        n = read(fd, out, size - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0)
        return -1;
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r'))
        n--;
    out[n] = '\0';
    return 0;
}

/* Reads the link at path into target (QRV_SYSFS_PATH_SIZE bytes). Returns
 * 0, or -1 when path is no link or its target does not fit. */
static int read_link(const char *path, char *target)
{
    ssize_t n = readlink(path, target, QRV_SYSFS_PATH_SIZE - 1);

    if (n < 0 || n >= QRV_SYSFS_PATH_SIZE - 1)
        return -1;
    target[n] = '\0';
    return 0;
}

/* Puts the last name of target into out (size bytes, cut to fit). */
static void last_name(const char *target, char *out, size_t size)
{
    const char *name = target;

    for (; *target != '\0'; target++)
        if (*target == '/')
            name = target + 1;
    copy_cut(out, size, name);
}

/* Whether text holds word. By hand, as the C library's search would add
 * more to the board's file than all of this module. */
static int holds(const char *text, const char *word)
{
    size_t n = strlen(word);

    for (; *text != '\0'; text++)
        if (strncmp(text, word, n) == 0)
            return 1;
    return 0;
}

/* The value of hex digits as sysfs writes them (lower case), up to the
 * first other character. */
static int hex_value(const char *digits)
{
    int v = 0;

    for (;; digits++) {
        if (*digits >= '0' && *digits <= '9')
            v = v * 16 + (*digits - '0');
        else if (*digits >= 'a' && *digits <= 'f')
            v = v * 16 + (*digits - 'a' + 10);
        else
            return v;
    }
}

/* Makes dir (QRV_SYSFS_PATH_SIZE bytes) its own parent. Returns 0, or -1
 * when the path would not fit. */
static int go_up(char *dir)
{
    size_t len = strlen(dir);

    if (len + 3 >= QRV_SYSFS_PATH_SIZE)
        return -1;
    memcpy(dir + len, "/..", 4);
    return 0;
}

/* The USB identity of the interface at dir, of number (bInterfaceNumber,
 * in hex), whose device is its parent. Returns 0, or -1 when the ids
 * cannot be read yet. */
static int read_usb(char *dir, const char *number, struct qrv_identity *id)
{
    if (go_up(dir) < 0)
        return -1;
    if (read_attr(dir, "idVendor", id->vendor, sizeof id->vendor) < 0 ||
        read_attr(dir, "idProduct", id->product, sizeof id->product) < 0)
        return -1;
    /* No serial attribute: a device without a serial number. */
    if (read_attr(dir, "serial", id->serial, sizeof id->serial) < 0 && errno != ENOENT)
        return -1;
    id->interface = hex_value(number);
    id->kind = QRV_IDENTITY_USB;
    return 0;
}

/* The UART identity of the device at dir, the tty named tty: the driver
 * of the first device up from dir that is not the serial core's own.
 * Returns 0, or -1 when no driver is bound yet. */
static int read_uart(char *dir, const char *tty, struct qrv_identity *id)
{
    int level;

    for (level = 0; level < QRV_IDENTITY_DEPTH; level++) {
        char path[QRV_SYSFS_PATH_SIZE];
        char target[QRV_SYSFS_PATH_SIZE];

        if (join(path, dir, "driver") < 0 || read_link(path, target) < 0)
            return -1;
        if (!holds(target, QRV_SYSFS_SERIAL_CORE_BUS)) {
            last_name(target, id->driver, sizeof id->driver);
            copy_cut(id->port, sizeof id->port, tty);
            id->kind = QRV_IDENTITY_UART;
            return 0;
        }
        if (go_up(dir) < 0)
            return -1;
    }
    return -1;
}

int qrv_identity_read(const char *sysfs, unsigned major_no, unsigned minor_no,
                      struct qrv_identity *id)
{
    char entry[QRV_SYSFS_PATH_SIZE];
    char target[QRV_SYSFS_PATH_SIZE];
    char tty[QRV_IDENTITY_FIELD_SIZE];
    char dir[QRV_SYSFS_PATH_SIZE];
    char number[QRV_IDENTITY_FIELD_SIZE];
    int n, level;

    memset(id, 0, sizeof *id);
    id->kind = QRV_IDENTITY_NONE;
    n = snprintf(entry, sizeof entry, "%s/dev/char/%u:%u", sysfs, major_no, minor_no);
    if (n <= 0 || n >= (int)sizeof entry)
        return -1;
    /* Not listed (a pseudo-terminal), or listed without hardware behind
     * it (a virtual terminal): no identity. */
    if (read_link(entry, target) < 0)
        return 0;
    last_name(target, tty, sizeof tty);
    if (join(dir, entry, "device") < 0)
        return -1;
    if (read_link(dir, target) < 0)
        return 0;

    for (level = 0; level < QRV_IDENTITY_DEPTH; level++) {
        if (read_attr(dir, "bInterfaceNumber", number, sizeof number) == 0)
            return read_usb(dir, number, id);
        if (go_up(dir) < 0)
            return -1;
    }
    join(dir, entry, "device");
    return read_uart(dir, tty, id);
}

int qrv_identity_same(const struct qrv_identity *a, const struct qrv_identity *b)
{
    if (a->kind != b->kind)
        return 0;
    if (a->kind == QRV_IDENTITY_USB)
        return strcmp(a->vendor, b->vendor) == 0 && strcmp(a->product, b->product) == 0 &&
               strcmp(a->serial, b->serial) == 0 && a->interface == b->interface;
    if (a->kind == QRV_IDENTITY_UART)
        return strcmp(a->driver, b->driver) == 0 && strcmp(a->port, b->port) == 0;
    return 1;
}

/* Copies value into out (QRV_IDENTITY_FIELD_SIZE bytes) as one word of
 * key=value text: a blank, '=' or an unprintable byte becomes '_'. */
static const char *as_word(const char *value, char *out)
{
    size_t i;

    for (i = 0; value[i] != '\0' && i < QRV_IDENTITY_FIELD_SIZE - 1; i++) {
        unsigned char c = (unsigned char)value[i];
        out[i] = c <= ' ' || c >= 0x7F || c == '=' ? '_' : (char)c;
    }
    out[i] = '\0';
    return out;
}

char *qrv_identity_text(const struct qrv_identity *id, char sep, char *buf, size_t size)
{
    char a[QRV_IDENTITY_FIELD_SIZE], b[QRV_IDENTITY_FIELD_SIZE], c[QRV_IDENTITY_FIELD_SIZE];

    if (id->kind == QRV_IDENTITY_USB && id->serial[0] != '\0')
        snprintf(buf, size, "usb%c%s:%s serial%c%s interface%c%d", sep, as_word(id->vendor, a),
                 as_word(id->product, b), sep, as_word(id->serial, c), sep, id->interface);
    else if (id->kind == QRV_IDENTITY_USB)
        snprintf(buf, size, "usb%c%s:%s interface%c%d", sep, as_word(id->vendor, a),
                 as_word(id->product, b), sep, id->interface);
    else if (id->kind == QRV_IDENTITY_UART)
        snprintf(buf, size, "uart%c%s port%c%s", sep, as_word(id->driver, a), sep,
                 as_word(id->port, b));
    else
        copy_cut(buf, size, "none");
    return buf;
}
