// The MIME reader: one Internet message held in memory turned into its text body and the
// character code of that body. Only the members the connector core reads are declared
// until the reader is built.
#pragma once

struct vbuf_t;

struct mimemail_t {
    int charset;  // character code of body; 0 while no part named one
    vbuf_t *body; // owned; at most maxsize bytes
};

// Parses the text in mimebuf: its text parts, converted for charcode, become the body. A new
// mail that the caller frees with mimemail_free_ptr, or NULL when the text is no mail.
mimemail_t *mime_parse2(vbuf_t *mimebuf, int maxsize, int msgtype, int usesubject, int usesender,
                        const char *boundary, int charcode);
void mimemail_free_ptr(mimemail_t **mail);
