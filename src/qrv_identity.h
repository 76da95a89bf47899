/*
 * qrv_identity.h - which device a trace port is, read from sysfs.
 *
 * A device path (/dev/ttyUSB0, a by-id link) names whichever device holds
 * it now: after a module's reset it may be another adapter plugged in its
 * place, or another interface of the same module once the numbering
 * shifted. The identity tells them apart: a USB serial device by its
 * vendor and product ids, its serial number (where it has one) and its
 * interface number; a UART by its driver and its port's name. A device
 * without a sysfs entry of that kind (a pseudo-terminal, a virtual
 * terminal) has none. Reading takes the sysfs root folder, so that any
 * tree laid out as sysfs is can stand for it.
 */
#ifndef QRV_IDENTITY_H
#define QRV_IDENTITY_H

#include "qrv_config.h"

#include <stddef.h>

enum qrv_identity_kind {
    QRV_IDENTITY_NONE, /* no identity: any device is taken as the port */
    QRV_IDENTITY_USB,
    QRV_IDENTITY_UART,
};

struct qrv_identity {
    int kind;                             /* enum qrv_identity_kind */
    char vendor[QRV_IDENTITY_FIELD_SIZE]; /* USB: idVendor, as sysfs gives it */
    char product[QRV_IDENTITY_FIELD_SIZE];
    char serial[QRV_IDENTITY_FIELD_SIZE]; /* USB: "" when the device has none */
    int interface;                        /* USB: bInterfaceNumber */
    char driver[QRV_IDENTITY_FIELD_SIZE]; /* UART: the serial driver */
    char port[QRV_IDENTITY_FIELD_SIZE];   /* UART: the port's tty name */
};

/* Reads into *id the identity of the character device major_no:minor_no
 * from the sysfs tree at sysfs. Returns 0 with id filled (kind NONE for a
 * device sysfs knows no hardware of), or -1 when the device's entry is
 * there but not whole yet, as right after a hot-plug. Reads files and
 * links only. */
int qrv_identity_read(const char *sysfs, unsigned major_no, unsigned minor_no,
                      struct qrv_identity *id);

/* Whether a and b are the same device: the same kind and the same fields. */
int qrv_identity_same(const struct qrv_identity *a, const struct qrv_identity *b);

/* Puts id as text into buf (size bytes, cut to fit), each field "key",
 * sep, value, fields apart by one blank: with '=' "usb=0403:6001
 * serial=A1B2 interface=0", "uart=serial8250 port=ttyS1" or "none". A
 * value's blanks, '=' and unprintable bytes become '_'. Returns buf. */
char *qrv_identity_text(const struct qrv_identity *id, char sep, char *buf, size_t size);

#endif
