#include "smsc/modem.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "connector/connector.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/scope.h"

int modem_connect(connectorchild_t *cc, const char *)
{
    // STAND-IN: the modem driver's dialling replaces this; without it no line is opened and
    // the dial fails as a line that never answered.
    if (cc != nullptr && cc->FD != nullptr)
        cc->FD->message = 0;
    errno = ENODEV;
    return -1;
}

int modem_disconnect(connectorchild_t *, int)
{
    // STAND-IN: the modem driver's hang-up replaces this; the stand-in dial opens no line.
    return 0;
}

int mwait_for_message(FaxData *FD, const char *text, const deadline_t *deadline)
{
    if (text == nullptr || *text == '\0')
        return 0;
    ZOVSocket *fb = fd_fb_get(FD);
    if (fb == nullptr)
        return -1;
    ZOV_CLEANUP(fd_release_ptr, &fb);
    size_t want = strlen(text);
    // Only the last want bytes can complete the text.
    std::string tail;
    for (;;) {
        char c = 0;
        if (xbreadt(fb, &c, -1, deadline) != 1)
            return -1;
        tail.push_back(c);
        if (tail.size() > want)
            tail.erase(0, tail.size() - want);
        if (tail == text) {
            xlog(XLOG_DEBUG, "%s: Got `%s'\n", __func__, text);
            return 0;
        }
    }
}

int modem_open(connectorchild_t *)
{
    // STAND-IN: the modem driver opens and initialises the line; no line can be opened yet.
    return -1;
}

int modem_answer(connectorchild_t *)
{
    // STAND-IN: the modem driver answers the call.
    return -1;
}
