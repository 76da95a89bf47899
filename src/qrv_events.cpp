/*
 * qrv_events.cpp - the record beside each log file.
 */
#include "qrv_events.h"

void qrv_events_note(const char *format, ...)
{
    (void)format;
}
