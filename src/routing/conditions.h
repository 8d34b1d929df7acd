// Condition lists: short texts of tests over a message's options ("DESTADDR^467,MSGTYPE=1"),
// used by routing lines and filter lists. A list is a pbuf_t of condition_t that owns its
// conditions (freed with condition_free by pbuf_free); it is read-only once parsed, so many
// threads may match it at once.
#pragma once

#include "runtime/regexp.h"

struct QE;
struct mgp_option_t;
struct pbuf_t;

// Operator codes; 5 is unused.
enum condition_op_t {
    CONDITION_OP_EQ = 0,     // =
    CONDITION_OP_LT = 1,     // <
    CONDITION_OP_GT = 2,     // >
    CONDITION_OP_BEGINS = 3, // ^
    CONDITION_OP_ENDS = 4,   // $
    CONDITION_OP_REGEXP = 6, // ~
};

// Keys from here to 0xFFFF test the message's SMPPOPTION values ("tag:value").
#define CONDITION_SMPPOPTION_FIRST 0x1400
#define CONDITION_SMPPOPTION_LAST 0xFFFF

struct condition_t {
    condition_op_t op;
    int key;              // MGP option key; CUSTOM_OPTION for a custom-option test
    mgp_option_t *value;  // string option of the key; owned; NULL for ~
    pcre2_code *re;       // owned; only for ~
    char *custom_name;    // owned; the name after "*", NULL for other tests
};

void condition_free(condition_t *condition); // NULL is ignored

// A new condition list (pbuf_t of condition_t, owning), or NULL when the text does not
// parse (the reason is logged). The caller frees it with pbuf_free.
pbuf_t *conditions_parse(const char *text);
// 1 when every condition of the list holds for qe (also for a NULL or empty list), else 0.
int conditions_match(pbuf_t *conditions, QE *qe);
