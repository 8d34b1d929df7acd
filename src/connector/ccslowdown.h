// A peer's temporary refusals of messages (an SMSC that throttles or whose queue is full,
// a web service that answers 429, one that does not answer in time): the message is
// retried, never failed, after a pause that the whole connector keeps. The pause is 1 s in
// the first round and twice as long for each round in a row in which the peer still
// refuses, up to CONNECTOR_SLOWDOWN_MAX_SECS; the refusals of what one burst sent make one
// round. A message that goes through ends the run.
#pragma once

struct connectorchild_t;

#define CONNECTOR_SLOWDOWN_MAX_SECS 64
// The longest pause a peer may ask for itself (HTTP Retry-After): a hostile or broken
// value holds the connector for an hour, not for years.
#define CONNECTOR_SLOWDOWN_ASKED_MAX_SECS 3600

// For a protocol's retry rule at message level: retry flags = retry only, hold delay =
// what is left of the round's pause, and the connector held until its end. asked_secs:
// the pause the peer asked for (0: none); the round lasts at least that long. status is
// logged when a round starts.
void connector_slowdown(connectorchild_t *cc, int status, int asked_secs);
// A message went through: the next refusal starts again at 1 s.
void connector_slowdown_clear(connectorchild_t *cc);
