/*
 * Checks what a fresh address or message record holds and what its release takes with it. Each
 * test creates a record, reads the unset marks, fills in owned texts and frees it. A text left
 * behind by the free functions fails no expectation here; it shows up only when the tests run
 * under a leak checker.
 */
#include <gtest/gtest.h>

#include <climits>

#include "message/address.h"
#include "message/message.h"
#include "message/qe.h"
#include "support/testutil.h"

namespace {

TEST(Address, CreateGivesUnsetPhoneNumber)
{
    address_t *a = address_create();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->msgtype, -1);
    EXPECT_EQ(a->addrtype, MGP_ADDRTYPE_PN);
    EXPECT_EQ(a->dlr, -1);
    EXPECT_EQ(a->orig.len, 0u);
    EXPECT_EQ(a->formatted.len, 0u);
    // Texts past the inline area must be released with the record.
    vbuf_append(&a->orig, "+49 151 1234567890 1234567890");
    vbuf_append(&a->formatted, "4915112345678901234567890");
    address_free(a);
    address_free(nullptr);
}

TEST(Message, CreateMarksNumbersUnset)
{
    message_t *m = message_create();
    ASSERT_NE(m, nullptr);
    // The casts give the braced list the single element type its deduction needs. They also show
    // that the npi and ton fields are signed: an unsigned byte would read 255, not -1.
    for (int v : {m->concatsmsmax, m->concatsmsref, m->concatsmsseq, m->destport, m->sourceport,
                  (int)m->destaddr_npi, (int)m->destaddr_ton, (int)m->sourceaddr_npi,
                  (int)m->sourceaddr_ton})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(m->vp, INT_MIN);
    EXPECT_EQ(m->id, nullptr);
    EXPECT_EQ(m->qe, nullptr);
    EXPECT_EQ(mgp_oh_noptions(&m->oh), 0);
    EXPECT_EQ(m->message.len, 0u);
    message_free(m);
}

TEST(Message, DestroyReleasesOwnedPartsButNotTheEntry)
{
    ASSERT_EQ(mgp_init_options(), 0);
    message_t *m = message_create();
    m->id = xstrdup("42");
    m->receipt = xstrdup("r");
    m->itemid = xstrdup("i");
    vbuf_t *texts[] = {&m->sourceaddr, &m->destaddr, &m->message,     &m->udh,
                       &m->keyword,    &m->messageid_in, &m->username};
    for (vbuf_t *t : texts)
        vbuf_append(t, "a text longer than the inline area of a buffer");
    mgp_option_add(&m->oh, 217, "part");
    m->pdus = pbuf_create(2, 0, nullptr);
    pbuf_append(m->pdus, xstrdup("pdu"));
    // The test keeps its own pointer to the entry, because message_free_ptr clears m and with it
    // the way to m->qe.
    QE *qe = qe_create();
    m->qe = qe;
    message_free_ptr(&m);
    EXPECT_EQ(m, nullptr);
    message_free_ptr(nullptr);
    message_destroy(nullptr);
    // The entry is the caller's and still usable.
    EXPECT_EQ(qe_option_add(qe, 8, "4915"), 0);
    qe_free0(qe);
}

} // namespace
