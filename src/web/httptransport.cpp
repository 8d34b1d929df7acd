// STAND-IN: the HTTP client of the web connectors carries the driver requests.
#include "web/httptransport.h"

void *httptransport_init(connectorchild_t *)
{
    return nullptr;
}

void httptransport_free(void *) {}

int httptransport_write(connectorthread_t *, vbuf_t *)
{
    return -1;
}

int httptransport_read(connectorthread_t *, vbuf_t *)
{
    return -1;
}
