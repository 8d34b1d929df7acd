// Multimedia messages hung on a queue entry. Until the multimedia connectors exist no
// record is made, so there is nothing to free.
#pragma once

struct mms_t;

// Frees the record with its body, texts and recipient lists; NULL is ignored.
void mms_destroy(mms_t *mms);
