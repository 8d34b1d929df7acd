/*
 * Makes, resets and frees the argument block through which a driver's encoders and the transport
 * hand each other data. Creation zeroes the block and then adds its buffers, lists and request
 * description; the free functions take the same parts down again. Between two exchanges the init
 * function empties the exchange data alone, so message, error state and lists carry over.
 */
#include "plugin/dllencoder.h"

#include "message/dlr.h"
#include "message/message.h"
#include "runtime/memory.h"

static void empty(vbuf_t *buf)
{
    vbuf_truncateat(buf, buf->ptr);
}

dll_http_request_t *dll_http_request_create(void)
{
    auto *req = static_cast<dll_http_request_t *>(kax_calloc(1, sizeof(dll_http_request_t)));
    // Zero from kax_calloc would not do here, since the unset content type is -1.
    req->contenttype = HTTP_CONTENTTYPE_NONE;
    vbuf_init0(&req->urldata);
    vbuf_init0(&req->headers);
    return req;
}

void dll_http_request_free(dll_http_request_t *req)
{
    if (req == nullptr)
        return;
    vbuf_freeptr(&req->urldata);
    vbuf_freeptr(&req->headers);
    kax_free(req);
}

void dll_http_request_free_ptr(dll_http_request_t **req)
{
    if (req == nullptr)
        return;
    dll_http_request_free(*req);
    *req = nullptr;
}

static void free_message(void *m)
{
    message_free(static_cast<message_t *>(m));
}

static void free_dlrinfo(void *d)
{
    dlrinfo_free(static_cast<dlrinfo_t *>(d));
}

dll_encoder_arg_t *dll_encoder_arg_create(void)
{
    auto *arg = static_cast<dll_encoder_arg_t *>(kax_calloc(1, sizeof(dll_encoder_arg_t)));
    for (vbuf_t *b : {&arg->vbuf, &arg->receipt, &arg->errortext, &arg->outbuf})
        vbuf_init0(b);
    // The free function given to a list decides ownership: messages and reports go with their
    // list, whereas qes borrows its entries.
    arg->dlrs = pbuf_create(4, 4, free_message);
    arg->eei_dlrs = pbuf_create(4, 4, free_dlrinfo);
    arg->messages = pbuf_create(4, 4, free_message);
    arg->qes = pbuf_create(4, 4, PBUF_NOFREE);
    arg->httpdata = dll_http_request_create();
    return arg;
}

void dll_encoder_arg_free(dll_encoder_arg_t *arg)
{
    if (arg == nullptr)
        return;
    for (vbuf_t *b : {&arg->vbuf, &arg->receipt, &arg->errortext, &arg->outbuf})
        vbuf_freeptr(b);
    // The fields qe and ct are borrowed and stay untouched.
    message_free(arg->message);
    kax_free(arg->username);
    kax_free(arg->password);
    for (pbuf_t **p : {&arg->dlrs, &arg->eei_dlrs, &arg->messages, &arg->qes})
        pbuf_free_ptr(p);
    dll_http_request_free(arg->httpdata);
    kax_free(arg);
}

void dll_encoder_arg_free_ptr(dll_encoder_arg_t **arg)
{
    if (arg == nullptr)
        return;
    dll_encoder_arg_free(*arg);
    *arg = nullptr;
}

void dll_encoder_arg_init(dll_encoder_arg_t *arg)
{
    if (arg == nullptr)
        return;
    // Neither errortext nor error is cleared here, because dll_send reads both after the dialog.
    empty(&arg->vbuf);
    empty(&arg->outbuf);
    empty(&arg->receipt);
    if (arg->httpdata == nullptr)
        arg->httpdata = dll_http_request_create();
    arg->httpdata->protocol = 0;
    arg->httpdata->contenttype = HTTP_CONTENTTYPE_NONE;
    empty(&arg->httpdata->urldata);
    empty(&arg->httpdata->headers);
}
