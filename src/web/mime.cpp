// STAND-IN: the MIME reader, built with the SMTP and multimedia connectors.
// Until then the header block of a mail is only skipped.
#include "web/mime.h"

#include "runtime/memory.h"
#include "runtime/vbuftype.h"

mimemail_t *mime_parse2(vbuf_t *mimebuf, int maxsize, int, int, int, const char *, int)
{
    const char *text = vbuf_notnull(mimebuf);
    int len = vbuf_length(mimebuf);
    // The header block ends at the first empty line; without one the whole text is header.
    int start = len;
    if (len > 0 && text[0] == '\n')
        start = 1;
    else if (len > 1 && text[0] == '\r' && text[1] == '\n')
        start = 2;
    for (int i = 0; i < len && start == len; i++) {
        if (text[i] != '\n')
            continue;
        if (i + 1 < len && text[i + 1] == '\n') {
            start = i + 2;
            break;
        }
        if (i + 2 < len && text[i + 1] == '\r' && text[i + 2] == '\n') {
            start = i + 3;
            break;
        }
    }
    mimemail_t *mail = (mimemail_t *)kax_calloc(1, sizeof(mimemail_t));
    mail->body = vbuf_create(64, 256);
    int bodylen = len - start;
    if (maxsize > 0 && bodylen > maxsize)
        bodylen = maxsize;
    vbuf_append2(mail->body, text + start, bodylen);
    return mail;
}

void mimemail_free_ptr(mimemail_t **mail)
{
    if (mail == nullptr || *mail == nullptr)
        return;
    vbuf_destroy((*mail)->body);
    kax_free(*mail);
    *mail = nullptr;
}
