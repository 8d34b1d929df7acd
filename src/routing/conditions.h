// Condition lists: short texts of tests over a message's options ("DESTADDR^467,MSGTYPE=1"),
// used by routing lines and filter lists.
#pragma once

struct QE;
struct pbuf_t;

// A new condition list (pbuf_t of condition_t, owning), or NULL when the text does not
// parse (the reason is logged). The caller frees it with pbuf_free.
pbuf_t *conditions_parse(const char *text);
// 1 when every condition of the list holds for qe (also for a NULL or empty list), else 0.
int conditions_match(pbuf_t *conditions, QE *qe);
