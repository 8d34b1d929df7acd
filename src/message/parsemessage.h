// Keyword models: a message text such as "VOTE 12345 yes please" read into options by a
// model such as "KEYWORD DESTADDR MESSAGE", one option per word of the model.
#pragma once

struct mgp_oh_t;

// Adds options to oh from messagelen bytes of message (in character code charset)
// according to model; KEYWORD is cut to kwmaxlen bytes (negative: no limit).
void parse_message(mgp_oh_t *oh, const char *model, const char *message, int messagelen,
                   int kwmaxlen, int charset);
