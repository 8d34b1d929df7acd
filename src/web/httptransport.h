// The built-in HTTP transport of library drivers that bring no transport of their own:
// the driver encodes a request, the transport posts it and hands back the reply.
#pragma once

struct connectorchild_t;
struct connectorthread_t;
struct vbuf_t;

// The instance's transport state (with an empty cookie jar); the caller's to free with
// httptransport_free.
void *httptransport_init(connectorchild_t *cc);
// NULL is ignored.
void httptransport_free(void *transportinfo);
// Sends the encoded request; 0, or -1 on failure.
int httptransport_write(connectorthread_t *ct, vbuf_t *data);
// Reads the reply into data; 0, or -1 on failure.
int httptransport_read(connectorthread_t *ct, vbuf_t *data);
