/* RAZova names: the result codes and monitor events of razova.h by name, for
 * hosts that log or show them. Header-only, for C (C99 and later) and C++.
 * Keep each table in step with the values in razova.h. */
#ifndef RAZOVA_RAZOVA_NAMES_H
#define RAZOVA_RAZOVA_NAMES_H

#include <stddef.h>

#include "razova.h"

typedef struct RAZovaName {
    int32_t value;
    const char *name;
} RAZovaName;

static inline const RAZovaName *RAZovaResultNames(size_t *count)
{
    static const RAZovaName names[] = {
        {PXR_OK, "PXR_OK"},
        {PXR_FAILED, "PXR_FAILED"},
        {PXR_STATS_OFF, "PXR_STATS_OFF"},
        {PXR_HOST_UNRESOLVED, "PXR_HOST_UNRESOLVED"},
        {PXR_NO_PORT, "PXR_NO_PORT"},
        {PXR_CACHE_TOO_SMALL, "PXR_CACHE_TOO_SMALL"},
        {PXR_DISK_TOO_SMALL, "PXR_DISK_TOO_SMALL"},
        {PXR_BAD_CALLBACK, "PXR_BAD_CALLBACK"},
        {PXR_BAD_ARGUMENT, "PXR_BAD_ARGUMENT"},
        {PXR_BAD_FREQUENCY, "PXR_BAD_FREQUENCY"},
        {PXR_NOT_RUNNING, "PXR_NOT_RUNNING"},
        {PXR_NO_MESSAGE, "PXR_NO_MESSAGE"},
        {PXR_SOCKET, "PXR_SOCKET"},
        {PXR_REJECTED, "PXR_REJECTED"},
        {PXR_BAD_RESPONSE, "PXR_BAD_RESPONSE"},
        {PXR_TIMEOUT, "PXR_TIMEOUT"},
        {PXR_PARENT_FAILED, "PXR_PARENT_FAILED"},
        {PXR_NOT_INITIALIZED, "PXR_NOT_INITIALIZED"},
    };
    *count = sizeof names / sizeof names[0];
    return names;
}

/* Monitor event codes, without their PXM_ prefix. */
static inline const RAZovaName *RAZovaMonitorEventNames(size_t *count)
{
    static const RAZovaName names[] = {
        {PXM_PROXY_FAILED, "PROXY_FAILED"},         {PXM_PROXY_RESTARTED, "PROXY_RESTARTED"},
        {PXM_HEARTBEAT_MISSED, "HEARTBEAT_MISSED"}, {PXM_RESTART_LIMIT, "RESTART_LIMIT"},
        {PXM_PROXY_EXITED, "PROXY_EXITED"},         {PXM_MONITOR_FAILED, "MONITOR_FAILED"},
    };
    *count = sizeof names / sizeof names[0];
    return names;
}

static inline const char *RAZovaFindName(const RAZovaName *names, size_t count, int32_t value)
{
    size_t i;
    for (i = 0; i < count; ++i)
        if (names[i].value == value) return names[i].name;
    return NULL;
}

/* The name of a result code; null for a value razova.h does not define. */
static inline const char *RAZovaResultName(PXResult result)
{
    size_t count;
    const RAZovaName *names = RAZovaResultNames(&count);
    return RAZovaFindName(names, count, result);
}

/* The name of a monitor event code; null for an unknown one. */
static inline const char *RAZovaMonitorEventName(int32_t code)
{
    size_t count;
    const RAZovaName *names = RAZovaMonitorEventNames(&count);
    return RAZovaFindName(names, count, code);
}

#endif
