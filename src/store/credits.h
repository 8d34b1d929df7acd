// Credits and charging of database users. A credits user pays whole credits (creditssend,
// with billionths in creditssenddec), a balance user a decimal charge_balance. Before a
// message is accepted the user's row must allow it (the credit check); at receive a
// default charge is reserved; after sending the reservation is given back and the real
// price charged: per PDU, from the message's CHARGE, a charge list or DEFAULT_CHARGE.
// Charges reach SQL only as amounts this module printed: any other text is refused.
// Balance changes are queued (userops.h); corrections of credits users are written at once.
//
// The credit check and the check for one user are declared with the users in accessuser.h
// (access_checkcredit_for_pdus, access_checkcredit_for_au).
#pragma once

#include <string>

#include "message/amount.h"

struct QE;
struct accessuser_t;
struct connector_t;
struct connectorchild_t;
struct dbprofile_t;
struct filterlist_t;
struct vbuf_t;

// Parses text that is nothing but an amount: optional blanks, an optional "-", digits, an
// optional point with one to nine decimals, optional blanks. 0, or -1 for anything else.
int credits_parse_amount(const char *text, amount_t *amount);
// The amount as text: "-" when negative, the whole part, and the decimals without
// trailing zeros ("0.0001", "-0.5", "3").
std::string credits_amount_text(const amount_t *amount);
// Sets the DEFAULT_CHARGE text that credits_default_charge judges; NULL clears it.
void credits_set_default_charge(const char *text);
// DEFAULT_CHARGE as printed amount text; "" when unset. A value that is no amount is
// logged and 0.0001 applies.
std::string credits_default_charge(void);

// Appends the SQL condition that is 1 when the user may send npdus PDUs: column >= 1 when
// a column is given, else by the user's kind; nothing for users without credits.
// REQUIRES: the user's lock (or a copy nobody else sees).
void accessuser_build_creditcheck_sql(accessuser_t *au, int npdus, const char *column,
                                      vbuf_t *buf);

// Queues the reservation of one message for payer (userid, flags and user are read);
// flushes unless batched.
void accessuser_subtract_default(connectorchild_t *cc, dbprofile_t *profile,
                                 const accessuser_t *payer, int batched);
// The same for a message of parts PDUs: parts credits, or parts times DEFAULT_CHARGE.
void accessuser_subtract_parts(dbprofile_t *profile, const accessuser_t *payer, int parts,
                               int batched);

// The PDUs a received message is charged for: the short messages of the receiving
// connector's MESSAGELENGTH that its text goes out as (connector_count_parts), at least 1;
// a text of more than LONGMESSAGE parts counts LONGMESSAGE, as it is cut there or refused;
// a mail, an MMS or a raw PDU counts 1.
// The reservation at receive and the correction after sending count alike, so that what
// one takes the other gives back.
int access_chargeable_parts(const connector_t *connector, const QE *qe);

// Every entrance reserves through one of the two functions below, in one step against the
// balance, so that of messages taken at once only as many pass as the balance pays for:
// - with a user table written directly and no BATCH_USER_UPDATES, the credit condition
//   and the subtraction are one UPDATE of the user's row;
// - with BATCH_USER_UPDATES (or a credit service, or the per-node table) the charge is
//   queued, after a read of the row that counts what this process reserved and has not
//   written yet; the batch is kept, and only nodes sharing one table can overdraw by what
//   each queued within a flush.
// 0; 10 (user gone, expired or locked), 14 (the update failed) or 16 (too little credit)
// reserve nothing. Nothing is reserved for users without credits.

// Reserves npdus PDUs for the instance's logged-in user, after the user's check. The
// reservation belongs to this thread and instance until access_reserve_release: the
// messages the thread hands to the connector core meanwhile take their reservation at
// receive from it, and a credit check for what it still holds passes.
int access_reserve_for_pdus(connectorchild_t *cc, int npdus);
// Gives back what access_reserve_for_pdus reserved for cc on this thread and no message
// took (a refused message); nothing for another instance.
void access_reserve_release(connectorchild_t *cc);
// The reservation at receive of a message of parts PDUs, whose user the entrance has
// checked: taken from what this thread reserved ahead for the instance first, the rest
// reserved now. A refusal takes nothing.
int access_take_parts(connectorchild_t *cc, int parts);
// Gives back parts PDUs that access_take_parts took for a message that was then not
// accepted (routing or its save failed).
void access_give_back_parts(connectorchild_t *cc, int parts);
// Corrects the payer's charge after sending: npdus PDUs at the message's per-PDU charge,
// less what was reserved (reserved_credits whole credits for a credits user, the amount
// text reserved for a balance user; NULL for "1").
void accessuser_adjust(connectorchild_t *cc, dbprofile_t *profile, QE *qe,
                       filterlist_t *charges, const accessuser_t *payer, int npdus,
                       int reserved_credits, const char *reserved, int batched);
// Counts one HLR lookup in creditslookup; flushes unless batched.
void accessuser_charge_lookup(dbprofile_t *profile, const accessuser_t *payer, int batched);

// Settles the charge of a sent message (or part) with its sender, the user named by
// USERNAME on the connector named by CONNECTOR; without one, a message with a CHARGE is
// charged to the sending instance's logged-in user. Nothing when credits are disabled or
// for types that are never charged (reports, queries, deletes, raw PDUs).
void access_chargemore(connectorchild_t *cc, QE *qe);

// Empties buffer and appends the balance of user (NULL: the instance's logged-in user) in
// column (NULL: charge_balance) as text; nothing when the connector's users keep no
// balance.
void access_get_charge_balance(connectorchild_t *cc, vbuf_t *buffer, const char *column,
                               const char *user);
