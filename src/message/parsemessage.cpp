/*
 * Reads a message text into options by walking a model word by word. One read position moves
 * forward through the message and the known words share it in turn, so their order in the model
 * decides which piece each one gets. Where a value ends depends on the character after the model
 * word and on the message's character code. MESSAGE takes all that is left and ends the walk.
 */
#include "message/parsemessage.h"

#include <cstring>
#include <string>

#include "message/mgp.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/vbuftype.h"

static bool is_alnum_ascii(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Does c end a value read with the separator sep (-1: none)?
static bool ends_value(unsigned char c, int sep, int charset)
{
    if (sep >= 0 && c == (unsigned char)sep)
        return true;
    if (charset == CHARCODE_LATIN1) {
        // In Latin-1 a control character ends a value whatever the separator, so a line break
        // stops one even when the model has a comma.
        if (c < 0x20 || c == 0x7f)
            return true;
        if (sep == ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
                           c == '\r'))
            return true;
    }
    // GSM 7-bit codes below 0x20 are mostly printable (0x00 is '@'), so the control rule above
    // cannot apply here.
    if (charset == CHARCODE_GSM7 && sep == ' ' && c == '\n')
        return true;
    return false;
}

void parse_message(mgp_oh_t *oh, const char *model, const char *message, int messagelen,
                   int kwmaxlen, int charset)
{
    static const char fn[] = "parse_message";
    if (model == nullptr || message == nullptr || messagelen < 0)
        return;
    const unsigned char *msg = (const unsigned char *)message;
    int pos = 0;
    std::string kwprefix; // the cut KEYWORD value and its terminator, for MESSAGE
    const char *m = model;
    while (*m != '\0') {
        if (!is_alnum_ascii((unsigned char)*m)) {
            m++;
            continue;
        }
        std::string keyword;
        while (is_alnum_ascii((unsigned char)*m)) {
            if (keyword.size() < 256)
                keyword += *m;
            m++;
        }
        int sep = -1;
        if (*m != '\0')
            sep = (unsigned char)*m++;
        xlog(XLOG_DEBUG, "parse_message: keyword=`%s'\n", keyword.c_str());
        mgp_kwh_t *kwh = mgp_getkwh(keyword.c_str());
        // An unknown word takes nothing from the message: the next word reads from the same
        // position.
        if (kwh == nullptr || kwh->keyword == nullptr)
            continue;
        if (strcmp(kwh->keyword, "MESSAGE") == 0) {
            if (pos >= messagelen)
                return;
            vbuf_t buf;
            vbuf_init0(&buf);
            // The keyword goes back in front: by KEYWORD DESTADDR MESSAGE, "VOTE 12345 yes please"
            // gives the message "VOTE yes please".
            vbuf_append2(&buf, kwprefix.data(), (int)kwprefix.size());
            vbuf_append2(&buf, message + pos, messagelen - pos);
            xlog(XLOG_DEBUG, "parse_message: message=<%.*s> len=%d\n", vbuf_length(&buf),
                 vbuf_notnull(&buf), vbuf_length(&buf));
            mgp_option_addbuf(oh, kwh->key, &buf);
            vbuf_freeptr(&buf);
            return;
        }
        // At the end of the message a value is empty but still given.
        int start = pos;
        while (pos < messagelen && !ends_value(msg[pos], sep, charset))
            pos++;
        int vlen = pos - start;
        bool terminated = pos < messagelen;
        if (terminated)
            pos++; // the terminator is consumed but not part of the value
        if (strcmp(kwh->keyword, "KEYWORD") == 0) {
            // The position is already past the whole word, so the cut bytes are lost: with a limit
            // of 3, "VOTE " gives VOT here and "VOT " in front of MESSAGE.
            if (kwmaxlen >= 0 && vlen > kwmaxlen)
                vlen = kwmaxlen;
            xlog(XLOG_DEBUG, "%s: kw=<%.*s> kwmaxlen=%d\n", fn, vlen, message + start, kwmaxlen);
            mgp_option_add2(oh, kwh->key, message + start, vlen);
            kwprefix.assign(message + start, vlen);
            if (terminated)
                kwprefix += message[pos - 1];
        } else if (strcmp(kwh->keyword, "ORIGIN") == 0) {
            // The value is consumed, so the next word starts after it, but no option is made.
            continue;
        } else {
            vbuf_t buf;
            vbuf_init0(&buf);
            xstrcharset2(message + start, vlen, charset, CHARCODE_LATIN1, &buf);
            mgp_option_addbuf(oh, kwh->key, &buf);
            vbuf_freeptr(&buf);
        }
    }
}
