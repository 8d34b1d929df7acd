// The link's records and the functions its modules share: the wire format
// (corvane-msg.cpp), keys and encryption (corvane-crypto.cpp), peers and link life
// (corvane.cpp) and the PN counters (corvane-pn.cpp). Tests read and build messages with
// the same functions.
#pragma once
#include <pthread.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nng/nng.h>
#include <nng/supplemental/util/platform.h>
#include <openssl/evp.h>

#include "plugin/corvane.h"

// Operations (byte 0 of a message).
#define CV_OP_PLAIN 0
#define CV_OP_KEY_OFFER 1
#define CV_OP_KEY_CONFIRM 2
#define CV_OP_ENCRYPTED 3
#define CV_OP_INVALID_KEY 4

enum cv_field_t {
    CV_FIELD_ME = 0,
    CV_FIELD_PEER = 1,
    CV_FIELD_RSA_KEY = 2,
    CV_FIELD_I_HAVE_NO_RSA_KEY = 3,
    CV_FIELD_AES_KEY = 4,
    CV_FIELD_REQUEST_NEW_AES_KEY = 5,
    CV_FIELD_SENDER_AES_DIGEST = 6,
    CV_FIELD_RECIPIENT_AES_DIGEST = 7,
    CV_FIELD_AES_INIT_VECTOR = 8,
    CV_FIELD_ENCRYPTED_DATA = 9,
    CV_FIELD_EMPTY = 10,
    CV_FIELD_CREDIT = 11,
    // 12: the offering node's RSA-PSS (SHA-256) signature over the op byte, its node
    // record, the offer's details and the encrypted key; stands before AES_KEY.
    CV_FIELD_AES_KEY_SIGNATURE = 12,
    // 13: the offer's details (cv_offer_info_t): whom it is for, when it was made, and
    // whether the offering node asks for the recipient's key; stands before the signature.
    CV_FIELD_KEY_OFFER_INFO = 13,
    // 14: the first field inside encrypted data: the message's number (64-bit, native
    // order), later than that of every message the sender sent before under the same key,
    // so that a frame seen on the wire cannot be sent again.
    CV_FIELD_SEQUENCE = 14,
};

// Bits of an offer's flags.
#define CV_OFFER_REQUEST_KEY 0x1 // the offering node has no key of the recipient's: resend it

// Flag bits of a peer's (or the own record's) url_info.flags.
#define CV_FLAG_TRUSTED 0x001
#define CV_FLAG_PEER_LIST_SENT 0x002
#define CV_FLAG_KEY_SENT 0x008
#define CV_FLAG_KEY_CONFIRMED 0x010
#define CV_FLAG_KEY_TO_CONFIRM 0x020
#define CV_FLAG_REQUEST_KEY 0x040
#define CV_FLAG_INVALID_KEY 0x080
#define CV_FLAG_PEER_HAS_NO_KEY 0x100

enum cv_state_t { CV_STATE_RUNNING = 0, CV_STATE_EXIT = 1 };

enum cv_peer_state_t {
    CV_PEER_STATE_PROSPECT = 0,
    CV_PEER_STATE_CONTACTED = 1,
    CV_PEER_STATE_GREET_BACK = 2,
    CV_PEER_STATE_ACTIVE = 3,
    CV_PEER_STATE_VELQUIN = 4,
    CV_PEER_STATE_TORRIK = 5,
    CV_PEER_STATE_TERMINATED = 6,
};

// What one sending pass puts into a message's content (peer list and shares) at most; the
// shares left over go next pass, a second later.
#define CV_MESSAGE_BUDGET (64 * 1024)
// Largest message the pull socket accepts; nng refuses (and drops the connection of) a
// larger one. nng allocates what a message's header announces before its body comes, so
// this is what each connection may cost: the budget, and room for the envelope (an ME
// with its PEM key, digests, vector, the encryption's growth) and a key offer.
#define CV_MAX_MESSAGE_SIZE (2 * CV_MESSAGE_BUDGET)
// A peer that sends what is wrong (or a connection from no peer's address) is warned
// about once in this many seconds; the rest is counted into that warning.
#define CV_COMPLAINT_SECONDS 60
// Addresses whose warnings are remembered at most.
#define CV_COMPLAINT_ADDRESSES 256
// Peers named by a host name are looked up again this often: connections are taken only
// from the addresses the names have.
#define CV_RESOLVE_SECONDS 60
// Seconds of silence after which a peer is paused.
#define CV_SILENCE_SECONDS 5
// A paused or unanswered peer is greeted again this often, so that a link heals after a
// break however long it lasted.
#define CV_REGREET_SECONDS 3
// A key offer, and an encrypted message, is taken only when it was made within this many
// seconds of the receiver's clock, and after the last one taken from the same node: one
// seen on the wire cannot be sent again later. The nodes' clocks must agree within this.
#define CV_MAX_SKEW_SECONDS 300
// A share's total above this is refused: totals only grow, so one absurd record would
// spoil the balance on every node for good.
#define CV_COUNTER_MAX 1e12
// Merge tolerance on both totals.
#define CV_PN_TOLERANCE 0.00005
// Size of one CREDIT record.
#define CV_CREDIT_RECORD_SIZE 24
// Bytes of the authentication tag after the ciphertext of ENCRYPTED_DATA.
#define CV_AES_TAG_SIZE 16

// The key and identity record of a node.
struct cv_peer_info_t {
    std::string url;
    nodeid_t nodeid = 0;
    std::string rsa_key_public_pem;
    int flags = 0;
    EVP_PKEY *rsa_key_in = nullptr;
    EVP_PKEY_CTX *rsa_ctx_in = nullptr;
    EVP_PKEY *rsa_key_out = nullptr;
    EVP_PKEY_CTX *rsa_ctx_out = nullptr;
    uint8_t aes_key_bytes_in[16] = {};
    uint8_t aes_key_bytes_out[16] = {};
    uint8_t aes_digest_in[32] = {};
    uint8_t aes_digest_out[32] = {};
    // aes_digest_in names a received key; an all-zero digest must not match a peer that
    // never sent one.
    bool have_key_in = false;
    // A public key is configured for the peer (keys come from nowhere else): its offers
    // must be signed with it, only data under such an offered key counts as the peer's,
    // and nothing goes to it in clear. When the file did not load, the peer is not talked to.
    bool key_from_config = false;
    // The incoming key came in an offer whose signature checked with the configured key.
    bool key_in_signed = false;
    // The time (microseconds) of the last key offer taken from the peer; an offer not
    // later than it is a replay.
    uint64_t last_offer_us = 0;
    // The number of the last encrypted message taken under the incoming key (0: none); one
    // not later than it is a replay. A new key starts afresh.
    uint64_t last_seq_in = 0;
    // When this node's key was last offered to the peer (seconds); an offer that is not
    // confirmed is made again after a while, as it may have been lost.
    time_t key_sent_at = 0;
    // When this node last asked the peer for its key inside encrypted data (seconds).
    time_t key_asked_at = 0;
};

// The details of a key offer (value of CV_FIELD_KEY_OFFER_INFO): the recipient's URL and a
// zero byte, its node id (32-bit), the time the offer was made in microseconds since the
// epoch (64-bit) and flags (32-bit), native order.
struct cv_offer_info_t {
    std::string recipient_url;
    nodeid_t recipient_nodeid = 0;
    uint64_t made_us = 0;
    uint32_t flags = 0;
};
std::string cv_offer_info_encode(const cv_offer_info_t &info);
// false when the value is not a whole offer info.
bool cv_offer_info_parse(const uint8_t *value, size_t len, cv_offer_info_t *info);

struct cv_peer_t {
    corvane_t *gn = nullptr;
    cv_peer_state_t state = CV_PEER_STATE_PROSPECT;
    pthread_mutex_t state_lock;
    cv_peer_info_t url_info;
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    struct timeval last_sent = {};
    struct timeval last_received = {}; // 0: nothing received yet
    // Numeric addresses of the URL's host: a trusted peer without a key of its own is
    // heard only from these, as its connection shows them.
    std::vector<std::string> addrs;
};

// The state of one share towards one peer.
#define CV_PN_CONFIRMED 0x1
#define CV_PN_FORCE 0x2
struct cv_pn_flag_t {
    nodeid_t nodeid;
    int flags;
    time_t sent_at;
};

struct cv_pn_entry_t {
    nodeid_t nodeid;
    std::vector<cv_pn_flag_t> flags;
    double p;
    double n;
};

struct cv_pn_t {
    std::string name;
    std::vector<cv_pn_entry_t> entries;
};

// A share received that changed the local copy, held until the locks are released.
struct cv_pending_cb_t {
    std::string name;
    nodeid_t nodeid;
    uint32_t flags;
    double p;
    double n;
};

// When an address was last warned about, and how many problems were not reported since.
struct cv_complaint_t {
    time_t warned = 0;
    unsigned long held = 0;
};

struct corvane_t {
    cv_peer_info_t url_info;
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    bool socket_open = false;
    nng_aio *read_aio = nullptr;
    nng_thread *loop_thread = nullptr;
    cv_state_t state = CV_STATE_RUNNING;
    pthread_mutex_t state_lock; // the node lock
    pthread_mutex_t exit_lock;  // held by the worker while it runs
    pthread_cond_t wake;        // ends the worker's sleep at shutdown
    std::vector<cv_peer_t *> peers;
    pthread_mutex_t pn_lock;
    std::map<std::string, cv_pn_t> pns;
    cv_counter_cb_t counter_cb = nullptr;
    // Guarded by the node lock: filled while a message is handled, drained after.
    std::vector<cv_pending_cb_t> pending_cb;
    // Guarded by the node lock: the last time stamp given to a key offer or an encrypted
    // message, so that each is later than the one before even when the clock stands still
    // or steps back.
    uint64_t last_stamp_us = 0;
    // Guarded by the node lock: the first problem of the message being handled and how
    // many it had (cv_note_problem), and when each address was last warned about.
    std::string problem;
    unsigned long problems = 0;
    std::map<std::string, cv_complaint_t> complaints;
    // The numeric addresses of the peers: a connection from any other is closed as soon as
    // nng has made it (before a message is read). Guarded by addr_lock alone, which nng's
    // pipe callback takes; taken after the node lock.
    pthread_mutex_t addr_lock;
    std::vector<std::string> allowed;
    cv_complaint_t strangers; // connections refused, warned about under addr_lock
    std::string rsa_file;
    bool locks_ready = false;
    // The address the link listens on, when it is one address: connections to peers
    // leave from it, so that they see this node at the address they know it by.
    nng_sockaddr source = {};
    bool have_source = false;
};

// The clock of the link (wall time with microseconds); tests replace it.
extern void (*cv_clock)(struct timeval *tv);

// ---- wire format -----------------------------------------------------------------------

// Log name of a field number ("me", ..., "unknown").
const char *cv_field_name(int number);
// Appends one field; len < 0: the text's length up to its zero byte (0 for NULL).
void cv_peer_add_field(std::string *msg, int field, const void *bytes, long len);

struct cv_fieldref_t {
    int number;
    const uint8_t *value;
    size_t len;
};
// Reads the field at *pos: 1 with f filled and *pos past it, 0 at the end of the data,
// -1 when the data is malformed (logged at DEBUG; the caller stops, and notes it).
int cv_field_next(const uint8_t *buf, size_t len, size_t *pos, cv_fieldref_t *f);

// A node record (value of ME and PEER).
struct cv_node_record_t {
    std::string url;
    bool terminated = false; // the URL's zero byte was present
    nodeid_t nodeid = 0;
    bool has_rsa_key = false;
    std::string rsa_key_pem;
    bool no_rsa_key = false;
    bool malformed = false; // its nested fields run past its end
};
void cv_node_record_parse(const uint8_t *value, size_t len, cv_node_record_t *rec);
// Appends a node record field (ME or PEER) for info; with_key: key information.
void cv_peer_add_peer_info(std::string *msg, int field, const cv_peer_info_t *info,
                           bool with_key, bool own);

// One CREDIT record.
struct cv_credit_record_t {
    nodeid_t nodeid;
    uint32_t flags;
    double p;
    double n;
};
// Splits a CREDIT value: false when the name has no zero byte. A short tail is ignored.
bool cv_credit_parse(const uint8_t *value, size_t len, std::string *name,
                     std::vector<cv_credit_record_t> *records);
void cv_credit_append_record(std::string *value, const cv_credit_record_t &rec);
// A total a share may hold: finite, not negative, not above CV_COUNTER_MAX.
bool cv_counter_total_ok(double v);

// ---- keys and encryption -----------------------------------------------------------------

// Loads a PEM key into info (is_private: the own key); 1 when loaded.
int cv_set_rsa_key(cv_peer_info_t *info, const char *pem, size_t len, int is_private);
int cv_set_rsa_key_from_file(cv_peer_info_t *info, const char *file, int is_private);
void cv_peer_info_free(cv_peer_info_t *info);
// A fresh random outgoing AES key with its digest.
int cv_new_aes_key(cv_peer_info_t *info);
// The AES key for the peer encrypted with its public key (RSA-OAEP); empty on failure.
std::string cv_rsa_encrypt_aes_key(cv_peer_info_t *peer);
// Decrypts with the own private key: 0 and out, else -1 (logged).
int cv_rsa_decrypt(cv_peer_info_t *own, const uint8_t *in, size_t len, std::string *out);
// AES-128-GCM with a 16-byte vector; the ciphertext carries its 16-byte tag at its end.
// 0 on success; -1 when the cipher failed or, decrypting, any byte was changed: out is
// then empty.
int cv_aes_gcm(const uint8_t key[16], const uint8_t iv[16], const uint8_t *in, size_t len,
               int encrypt, std::string *out);
// The signature of a key offer with the own private key over the op byte, the ME value,
// the offer info value and the encrypted key; empty without a private key (logged).
std::string cv_sign_offer(cv_peer_info_t *own, int op, const std::string &me_value,
                          const std::string &info, const std::string &aes_key);
// Whether sig is the peer's signature of the offer, checked with its public key.
bool cv_verify_offer(cv_peer_info_t *peer, int op, const std::string &me_value,
                     const std::string &info, const std::string &aes_key, const std::string &sig);
// Appends a key offer from own to the peer to msg (whose op byte is op): ME with key
// information, the offer info, the signature (when own has a private key) and the AES key
// encrypted for the peer. false when the key could not be encrypted (nothing appended).
bool cv_add_key_offer(std::string *msg, int op, cv_peer_info_t *own, cv_peer_info_t *peer,
                      uint64_t made_us, uint32_t flags);
// Forgets the peer's public key.
void cv_drop_public_key(cv_peer_info_t *info);
// The plain buffer of content: its length (32-bit, native) then the content, zero-filled
// to (n + 20) rounded down to a multiple of 16.
std::string cv_plain_buffer(const std::string &content);
// The plain text inside a decrypted buffer: false when it cannot hold its own length
// (logged at DEBUG).
bool cv_plain_content(const std::string &decrypted, size_t fieldlen, std::string *content);
void cv_sha256(const uint8_t *in, size_t len, uint8_t out[32]);

// ---- peers and messages --------------------------------------------------------------------

const char *cv_peer_state_name(int state);
// Handles one received message (op byte and fields); from: the numeric address of the
// connection's far end, NULL when unknown. Takes the node lock; calls the counter callback
// after releasing it. What the message holds that is wrong is warned about once per
// address and CV_COMPLAINT_SECONDS, not per field.
void cv_handle_message(corvane_t *gn, const uint8_t *data, size_t len, const char *from);
// Notes a problem of the message being handled: logged at DEBUG, the first one kept for
// the warning about the message's address. REQUIRES: the node lock.
void cv_note_problem(corvane_t *gn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The numeric addresses of the host in a URL "tcp://host:port" (or "[v6]"); names are
// resolved only with resolve set (DNS: never under a lock).
std::vector<std::string> cv_url_addrs(const std::string &url, bool resolve);
// One pass of the worker over every peer. REQUIRES: the node lock.
void cv_worker_pass(corvane_t *gn);
// Parses "host:port[, nodeid=N][, rsa=file]": 0 with the address ("" without a valid
// one), the file and the node id (0 when not given or not 1 to 8999).
int cv_parse_config(const char *text, std::string *address, std::string *rsa_file,
                    nodeid_t *nodeid = nullptr);
// Whether url is "tcp://host:port": host a name of letters, digits, '-' and '.', an IPv4
// address or an IPv6 address in brackets; port 1 to 65535 (0 too with port0). Only such
// URLs reach nng.
bool cv_url_valid(const std::string &url, bool port0 = false);

// ---- counters ----------------------------------------------------------------------------

// Bit 0: the incoming total was taken (changed); bit 1: the incoming share is behind.
int cv_pn_entry_merge_values(cv_pn_entry_t *e, double p, double n);
// Appends CREDIT fields for the shares the peer should get now. REQUIRES: the node lock.
void cv_peer_add_credit(corvane_t *gn, cv_peer_t *peer, std::string *msg, time_t now);
// A received CREDIT field from sender. REQUIRES: the node lock.
void cv_handle_field_credit(corvane_t *gn, cv_peer_t *sender, const uint8_t *value, size_t len);
void cv_pn_free_all(corvane_t *gn);
