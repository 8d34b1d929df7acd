// zovsend: sends one message, or one per line of a batch file, over MGP to zovd, as an
// SMSC client over SMPP, UCP or CIMD2, or as an MM1/EAIF post, and prints the result.
// Scripts trust the exit code: a refusal never exits with 0.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/ccsplit.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/mgp.h"
#include "message/mgpio.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/cmdline.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/regexp.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"
#include "runtime/version.h"
#include "smsc/cimd2.h"
#include "smsc/cimd2codec.h"
#include "smsc/smpp.h"
#include "smsc/smpppdu.h"
#include "smsc/ucpcodec.h"
#include "tools/client.h"
#include "web/httpio.h"
#include "web/httprequest.h"

#define MGP_OP_SENDMESSAGE 2
#define MGP_OP_BEGINBATCH 4
#define MGP_OP_ENDBATCH 5
#define SMSCOP_QUERY 8
// The limit counts the text as typed, before any decoding: with --hex, 65536 digits give 32768
// bytes.
#define MAX_MESSAGE 65536
// A refusal whose line was printed where it was read.
#define RESULT_REFUSED -3

// Serves both ways: get_options fills it with the request, and mgp_read_reply empties it and reads
// the gateway's answer into it. Code that runs after a reply therefore finds the gateway's
// RETCODE, ID and REASONTEXT here, no longer the user's options.
static mgp_oh_t *smsoh;
static int hexencoded;
static const char *batchfile;
static const char *fromfile;
static int xargs = 2;
static int operation = 1;
// In seconds; the two getdlr functions multiply it by 10 because deadline_init counts tenths. At 0
// or below no report is waited for.
static int waitdlr;
static int foundmessage;
static int founddestaddr;
static const char *uri;
static const char *recipient;
// Text as typed or loaded, so still hex digits under --hex. The decoding happens on the way out,
// in sms_option_add, do_send or http_post.
static std::string message;
static int query;

// Tenths of a second an MGP reply may take; ZOVSEND_REPLY_TIMEOUT (seconds) shortens it
// for tests of a server that never answers.
static int mgp_reply_timeout()
{
    // An unset variable, text that is no number and values of 0 or below give the default. A value
    // of 3 gives 30 tenths.
    const char *env = getenv("ZOVSEND_REPLY_TIMEOUT");
    int secs = env != nullptr ? atoi(env) : 0;
    return secs > 0 ? secs * 10 : MGP_READ_TIMEOUT;
}

static void help()
{
    version_info();
    printf("Syntax:\nzovsend [options] recipient \"message\"\n\n");
    printf("Options:\n");
    static const char *const lines[][2] = {
        {"--help", "Display this help information"},
        {"--host <host>", "Server hostname/IP"},
        {"--port <port>", "Server port"},
        {"--username <username>", "Username for authentication"},
        {"--password <password>", "Password for authentication"},
        {"--hex", "Message is hex encoded"},
        {"--quiet | -q", "Do not output message id"},
        {"--batch | -b <filename>", "Batch send"},
        {"--option | -o <key=value>", "Message option"},
        {"--protocol <protocol>", "Use a different protocol than MGP"},
        {"--file <filename>", "Read the message body from a file"},
        {"--url <url>", "URL to use for the HTTP based protocols"},
        {"--debug", "Print debug info"},
    };
    for (const auto &l : lines)
        printf("%-26s%s\n", l[0], l[1]);
}

static int is_hex(const char *text, size_t len)
{
    // Two digits make a byte, so an odd length such as "4a4" fails at once. An empty text passes,
    // as the loop has nothing to reject.
    if (len % 2 != 0)
        return 0;
    for (size_t i = 0; i < len; i++)
        if (!isxdigit((unsigned char)text[i]))
            return 0;
    return 1;
}

// Adds an option to smsoh; UDH always and MESSAGE with --hex come as hex text and are
// decoded; these two replace an earlier value.
static void sms_option_add(int key, const char *value, int len, int hex)
{
    if (key == MGP_KEY_UDH || (key == MGP_KEY_MESSAGE && hex)) {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        vbuf_init_from_hex(&bytes, value, len);
        mgp_option_replace2(smsoh, key, vbuf_notnull(&bytes), (int)bytes.len);
        vbuf_freeptr(&bytes);
    } else if (key == MGP_KEY_MESSAGE) {
        mgp_option_replace2(smsoh, key, value, len);
    } else {
        mgp_option_add2(smsoh, key, value, len);
    }
}

static int too_long(size_t len)
{
    if (len <= MAX_MESSAGE)
        return 0;
    printf("Message too long: %zu bytes, at most %d.\n", len, MAX_MESSAGE);
    return 1;
}

// Splits at the first '=', so that the value may contain more of them: KEY=a=b gives the key KEY
// and the value a=b. A missing '=' or an overlong message returns -1 and ends the parsing; a key
// that cannot be resolved is reported and skipped, and the next option is read.
static int add_o_option(char *arg)
{
    char *eq = strchr(arg, '=');
    if (eq == nullptr) {
        printf("Missing '=' in -o parameter\n");
        return -1;
    }
    std::string key(arg, eq - arg);
    const char *value = eq + 1;
    // By keyword, else by number.
    int no = key.empty() ? 0 : mgp_getkey(key.c_str());
    if (no <= 0) {
        printf("Invalid message option %s.\n", key.c_str());
        return 0;
    }
    if (no == MGP_KEY_MESSAGE) {
        if (too_long(strlen(value)))
            return -1;
        // Kept in two places: the hex check in get_options and do_send read this string, while the
        // copy added to smsoh below is what goes out over MGP.
        message = value;
        foundmessage = 1;
    } else if (no == MGP_KEY_DESTADDR) {
        founddestaddr = 1;
    }
    sms_option_add(no, value, (int)strlen(value), hexencoded);
    if (no == MGP_KEY_SMSCOP && atoi(value) == SMSCOP_QUERY)
        xargs = 0;
    return 0;
}

static bool is_debug_option(const char *arg)
{
    return client_is_option(arg, "--debug", "-debug") ||
           client_is_option(arg, "--debug2", "-debug2");
}

// Walks the leading arguments that start with '-', then checks the number of arguments left
// against what the options still leave open. Returns the index of the first positional argument,
// or -1 for a command line that cannot be used. The choices stay in the static variables, where
// the sending functions pick them up.
int get_options(int argc, char **argv)
{
    if (argc < 2)
        return -1;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        char *a = argv[i];
        // The debug options were taken by main before the start (debug_wanted).
        if (is_debug_option(a) || client_common_option(argc, argv, &i, help, nullptr))
            continue;
        if (client_is_option(a, "--quiet", "-q")) {
            quiet = 1;
        } else if (client_is_option(a, "--protocol", "-protocol")) {
            checkarg(a, i, argc);
            static const struct {
                const char *name;
                protocol_t protocol;
            } names[] = {{"CIMD2", PROTOCOL_CIMD2}, {"SMPP", PROTOCOL_SMPP},
                         {"UCP", PROTOCOL_UCP},     {"OIS", PROTOCOL_OIS},
                         {"MGP", PROTOCOL_MGP},     {"MM1", PROTOCOL_MM1},
                         {"EAIF", PROTOCOL_EAIF}};
            const char *p = argv[++i];
            bool known = false;
            for (const auto &n : names)
                if (strcmp(p, n.name) == 0) {
                    client_protocol = n.protocol;
                    known = true;
                }
            if (!known && client_protocol == 0) {
                printf("Invalid protocol.\n");
                return -1;
            }
        } else if (client_is_option(a, "--batch", "-b")) {
            checkarg(a, i, argc);
            batchfile = argv[++i];
        } else if (client_is_option(a, "--file", "-file")) {
            checkarg(a, i, argc);
            fromfile = argv[++i];
        } else if (client_is_option(a, "--hex", "-hex")) {
            hexencoded = 1;
        } else if (client_is_option(a, "--query", "-query")) {
            query = 1;
            operation = SMSCOP_QUERY;
        } else if (client_is_option(a, "--waitdlr", "-waitdlr")) {
            checkarg(a, i, argc);
            waitdlr = atoi(argv[++i]);
        } else if (client_is_option(a, "--option", "-o")) {
            checkarg(a, i, argc);
            if (add_o_option(argv[++i]) != 0)
                return -1;
        } else if (client_is_option(a, "--url", "-url")) {
            checkarg(a, i, argc);
            uri = argv[++i];
        } else {
            fail_invalidoption("zovsend", a);
            return -1;
        }
    }
    // A batch file brings recipients and texts, so nothing may follow; a body file leaves the
    // recipient open unless -o gave it; both values from -o leave nothing open. For `--file
    // body.txt 12345` one argument is expected and argc - i is 1.
    int expected = xargs;
    if (batchfile != nullptr)
        expected = 0;
    else if (fromfile != nullptr)
        expected = founddestaddr ? 0 : 1;
    else if (founddestaddr && foundmessage)
        expected = 0;
    // One too many is refused as well as one too few: an unquoted text of several words would
    // otherwise be cut to its first word.
    if (argc - i != expected)
        return -1;
    if (expected >= 1)
        recipient = argv[i];
    if (expected >= 2 && !query) {
        if (too_long(strlen(argv[i + 1])))
            return -1;
        message = argv[i + 1];
    }
    if (batchfile != nullptr &&
        (client_protocol == PROTOCOL_MM1 || client_protocol == PROTOCOL_EAIF)) {
        // The batch path writes MGP or SMSC operations, never an HTTP post.
        printf("A batch cannot be sent over MM1 or EAIF.\n");
        return -1;
    }
    if (hexencoded && batchfile == nullptr && !message.empty() &&
        !is_hex(message.data(), message.size())) {
        printf("Not a valid hex message.\n");
        return -1;
    }
    return i;
}

// Reads the whole file into out in one go, sized by stat. An empty file succeeds and gives an
// empty string; every failure prints a line and returns -1.
static int loadfile(const char *name, std::string *out)
{
    struct stat st;
    if (stat(name, &st) != 0) {
        const char *err = strerror(errno);
        if (err != nullptr)
            printf("Couldn't open `%s': %s\n", name, err);
        else
            printf("Couldn't open `%s': errno %d\n", name, errno);
        return -1;
    }
    FILE *f = fopen(name, "rb");
    if (f == nullptr) {
        printf("Couldn't open `%s'\n", name);
        return -1;
    }
    out->assign((size_t)st.st_size, '\0');
    size_t got = fread(out->data(), 1, out->size(), f);
    fclose(f);
    // The string was filled with NUL bytes up to st_size, so after a short read, such as of a file
    // cut meanwhile, the rest would go out as part of the message.
    if (got != out->size()) {
        printf("Couldn't load all data from `%s' (got %d, wanted %d)\n", name, (int)got,
               (int)st.st_size);
        return -1;
    }
    return 0;
}

// ---- SMSC sends ------------------------------------------------------------------------

static void smpp_answer(const smpp_op_t *op)
{
    smpp_header_t header = {0, op->header.command_id | SMPP_GENERIC_NACK, 0, op->header.trn};
    vbuf_t body;
    vbuf_init0(&body);
    // deliver_sm_resp carries an empty message_id.
    if (op->header.command_id == SMPP_DELIVER_SM)
        vbuf_appendbyte(&body, 0);
    smpp_push_record(client_ct, &header, &body, nullptr);
    vbuf_freeptr(&body);
}

// Reads PDUs until the answer to request (its _resp or a generic_nack) arrives; other
// requests of the peer are answered meanwhile. 0 with *op holding the answer, or a read
// failure.
static int smpp_wait_answer(uint32_t request, smpp_op_t *op, const deadline_t *deadline)
{
    // The deadline is the caller's and is not renewed per PDU, so PDUs passed over use up the same
    // time.
    for (;;) {
        // The previous PDU is released before the structure is used again; hence the caller must
        // pass an initialised op, and must clear it afterwards whatever the result.
        smpp_op_clear(op);
        smpp_op_init(op, nullptr, 0);
        int rc = smpp_read_operation(client_cc, op, deadline);
        if (rc != 0)
            return rc < 0 ? rc : -1;
        uint32_t id = op->header.command_id;
        // A generic_nack does not name the request it rejects, so it is taken as the answer to the
        // one just sent.
        if (id == (request | SMPP_GENERIC_NACK) || id == SMPP_GENERIC_NACK)
            return 0;
        // Without the top bit it is a request, such as deliver_sm or enquire_link, and its sender
        // expects an answer. A response to something else is dropped and the loop reads on.
        if ((id & SMPP_GENERIC_NACK) == 0)
            smpp_answer(op);
    }
}

static int smpp_refused(const smpp_op_t *op)
{
    // A generic_nack is a refusal even if its status field is 0.
    if (op->header.command_status == 0 && op->header.command_id != SMPP_GENERIC_NACK)
        return 0;
    printf("Refused by the SMSC, command_status 0x%08x.\n", (unsigned)op->header.command_status);
    return RESULT_REFUSED;
}

// Reads one PDU and prints it, whatever it is; a wait that ends without one prints nothing. It
// returns no result, so a missing report leaves the outcome of the submission as it was.
static void smpp_getdlr()
{
    deadline_t deadline;
    deadline_init(waitdlr * 10, &deadline);
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    if (smpp_read_operation(client_cc, &op, &deadline) == 0) {
        uint32_t id = op.header.command_id;
        printf("Command %x", (unsigned)id);
        if (id == SMPP_DELIVER_SM && (op.esm_class & 0x04))
            printf(" (DLR)");
        printf("\n");
        printf("State %d\n", op.message_state2 > 0 ? op.message_state2 : 0);
        // Answered, so that the SMSC does not send the report again.
        if ((id & SMPP_GENERIC_NACK) == 0)
            smpp_answer(&op);
    }
    smpp_op_clear(&op);
}

static int cimd2_answer(const cimd2_op_t *op)
{
    connectorthread_t *ct = connectorthread_create(client_cc, 3);
    cimd2_op_t resp;
    cimd2_op_init(&resp, nullptr, 0);
    resp.header.trn = op->header.trn;
    // CIMD2 numbers a response 50 above its request: the answer to operation 23 is 73.
    resp.header.operation = (cimd2_op_no_t)(op->header.operation + 50);
    int rc = cimd2_push_response(ct, &resp);
    cimd2_op_clear(&resp);
    connectorthread_free(ct);
    return rc;
}

static void cimd2_getdlr()
{
    deadline_t deadline;
    deadline_init(waitdlr * 10, &deadline);
    cimd2_op_t op;
    cimd2_op_init(&op, nullptr, 0);
    if (cimd2_read_operation(client_cc, &op, &deadline) == 0) {
        printf("Command %d (err %d)\n", (int)op.header.operation,
               op.field_statuserrorcode >= 0 ? op.field_statuserrorcode : 0);
        printf("State %d\n", op.field_statuscode >= 0 ? op.field_statuscode : 0);
        if (op.header.operation < 50)
            cimd2_answer(&op);
    }
    cimd2_op_clear(&op);
}

// The answer to the submission just written, within 5 seconds.
static int read_answer()
{
    deadline_t deadline;
    deadline_init(50, &deadline);
    // Stays -1 when no answer arrives in time or the read fails, which is different from a
    // refusal: the SMSC may still have taken the message.
    int result = -1;
    switch (client_protocol) {
    case PROTOCOL_SMPP: {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        // The awaited answer depends on what was sent: query_sm_resp for a query, submit_sm_resp
        // otherwise. With the wrong one the real answer would be dropped as a stray and the wait
        // would run out.
        uint32_t request = operation == SMSCOP_QUERY ? SMPP_QUERY_SM : SMPP_SUBMIT_SM;
        if (smpp_wait_answer(request, &op, &deadline) == 0) {
            result = smpp_refused(&op);
            if (result == 0 && op.messageid.len > 0)
                printf("%s\n", vbuf_notnull(&op.messageid));
            if (result == 0 && waitdlr > 0)
                smpp_getdlr();
        }
        smpp_op_clear(&op);
        break;
    }
    case PROTOCOL_CIMD2: {
        cimd2_op_t op;
        cimd2_op_init(&op, nullptr, 0);
        int rc;
        // Requests of the SMSC before the answer are answered and passed over.
        while ((rc = cimd2_read_operation(client_cc, &op, &deadline)) == 0 &&
               op.header.operation < 50) {
            cimd2_answer(&op);
            cimd2_op_clear(&op);
            cimd2_op_init(&op, nullptr, 0);
        }
        if (rc == 0) {
            result = 0;
            // Operations 98 and 99 are CIMD2's general error and nack; they count as a refusal
            // even when no error code came with them, which is then printed as 0.
            if (op.field_errorcode > 0 || op.header.operation >= 98) {
                printf("Refused by the SMSC, error %d.\n",
                       op.field_errorcode >= 0 ? op.field_errorcode : 0);
                result = RESULT_REFUSED;
            } else if (waitdlr > 0) {
                cimd2_getdlr();
            }
        }
        cimd2_op_clear(&op);
        break;
    }
    case PROTOCOL_UCP: {
        ucp_op_t op;
        ucp_op_init(&op, nullptr, 0);
        int rc;
        // Only a result answers the submission; an operation of the SMSC is passed over.
        while ((rc = ucp_read_operation(client_cc, &op, &deadline)) == 0 &&
               op.header.o_r != 'R') {
            ucp_op_clear(&op);
            ucp_op_init(&op, nullptr, 0);
        }
        if (rc == 0) {
            result = 0;
            if (op.a_or_n == 'N') {
                printf("Refused by the SMSC, error %d.\n", op.field_ec);
                result = RESULT_REFUSED;
            }
        }
        ucp_op_clear(&op);
        break;
    }
    default:
        break;
    }
    fflush(stdout);
    return result;
}

// Submits one message through the driver of the chosen protocol and returns what read_answer makes
// of the reply. The options are copied into a fresh QE, so smsoh survives and a batch can call
// this again with the next recipient. The text comes as typed and is decoded here if --hex is set.
// The result is -1 when the driver cannot send, the write failed or no answer came.
static int do_send(const char *text, int len, mgp_oh_t *options)
{
    if (connector->func_send == nullptr)
        return -1;
    // Replaced, not added, since a batch passes the same options for each line and would collect
    // one SMSCOP after another.
    mgp_option_replaceint(options, MGP_KEY_SMSCOP, operation);
    QE *qe = qe_create();
    for (int i = 0; i < pbuf_size(&options->options); i++) {
        auto *opt = static_cast<mgp_option_t *>(pbuf_getat(&options->options, i));
        // Entries marked deleted are still in the list and must be passed over. MESSAGE is left
        // out because the text is set from the parameters below.
        if (opt == nullptr || opt->key <= 0 || (opt->flags & MGP_OPTION_DELETED) ||
            opt->key == MGP_KEY_MESSAGE)
            continue;
        qe_option_add2(qe, opt->key, vbuf_notnull(&opt->vbuf), (int)opt->vbuf.len);
    }
    if (hexencoded)
        qe_set_message_from_hex(qe, text, len);
    else
        qe_option_add2(qe, MGP_KEY_MESSAGE, text, len);

    qepdu_t *pdu = qepdu_create();
    // pdu holds a pointer to qe, so qe has to outlive the send; it is freed at the end, after the
    // answer was read.
    pdu->qe = qe;
    pdu->seqno = 1;
    // A report asked for with -o DLR=n goes with the submission, so that --waitdlr has one
    // to wait for.
    pdu->dlr = (dlrvalue_t)qe_option_getint(qe, MGP_KEY_DLR, 0);
    if (qe->udh != nullptr)
        pdu->udh = udh_duplicate(qe->udh);
    int msglen = 0;
    const char *msg = qe_get_message(qe, &msglen, nullptr);
    vbuf_append2(&pdu->msg, msg, msglen);
    const char *src = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    const char *dst = qe_option_get(qe, MGP_KEY_DESTADDR);
    vbuf_append(&pdu->sourceaddr, src != nullptr ? src : "");
    vbuf_append(&pdu->destaddr, dst != nullptr ? dst : "");

    connectorthread_t *ct = connectorthread_create(client_cc, 3);
    // The driver takes the PDU description once it is written.
    int rc = connector->func_send(ct, pdu);
    int result = rc == 0 ? read_answer() : -1;
    connectorthread_free(ct);
    qe_free_ptr(&qe);
    return result;
}

static int sms_query()
{
    if (client_protocol != PROTOCOL_SMPP)
        return 0;
    QE *qe = qe_create();
    qe_option_add2(qe, MGP_KEY_MESSAGEIDIN, "233703", 6);
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = 1;
    connectorthread_t *ct = connectorthread_create(client_cc, 3);
    if (smpp_op_query_sm(ct, pdu) == 0) {
        deadline_t deadline;
        deadline_init(50, &deadline);
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        smpp_wait_answer(SMPP_QUERY_SM, &op, &deadline);
        smpp_op_clear(&op);
    }
    connectorthread_free(ct);
    qe_free_ptr(&qe);
    return 0;
}

// ---- MGP -------------------------------------------------------------------------------

static int mgp_read_reply(ZOVSocket *fb)
{
    deadline_t deadline;
    deadline_init(mgp_reply_timeout(), &deadline);
    mgp_oh_clear(smsoh);
    if (mgp_read_operation_with_deadline(fb, smsoh, &deadline, 1) < 0)
        return -1;
    return 0;
}

// A line that holds one word at most, blanks around it allowed.
static bool one_word(const char *line)
{
    // Skips leading blanks, then one run of other characters, then blanks again; the line
    // qualifies if that reaches its end. "12345  " does, "12345 hi" does not, and an empty line
    // does as well.
    const char *p = line + strspn(line, " \t\r\f\v");
    p += strcspn(p, " \t\r\f\v");
    return p[strspn(p, " \t\r\f\v")] == '\0';
}

// One message per line. A line that cannot be read stops the batch; over SMPP, UCP and
// CIMD2 so does the first message that fails. The result is 0 only when every line was
// read and every message taken (over MGP the gateway's ENDBATCH answer says so), else the
// code of the first failure, as for a single message; the count of lines sent is printed
// either way, so that a script knows how far the file went.
static int sms_send_batch(ZOVSocket *fb)
{
    FILE *f = fopen(batchfile, "r");
    if (f == nullptr) {
        printf("Could not open batch file %s.\n", batchfile);
        return -1;
    }
    regexp_matcher_t matcher;
    memset(&matcher, 0, sizeof(matcher));
    if (matcher_init(&matcher, REGEXP_MATCHER_WORD_REST) != 0) {
        fclose(f);
        return -1;
    }
    bool mgp = client_protocol == PROTOCOL_MGP;
    // The reply to BEGINBATCH is taken off the connection here, or it would be read later as the
    // answer to ENDBATCH.
    if (mgp && mgp_send_operation(fb, MGP_OP_BEGINBATCH, nullptr) == 0)
        mgp_read_response(fb);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0;
    int sent = 0;
    int result = 0;
    while ((n = client_getline(&line, &cap, f)) >= 0) {
        lineno++;
        int groups = matcher_match2(&matcher, line, (int)n);
        // A negative count means no match. one_word separates the harmless case, a blank line or a
        // lone recipient, from a line that is really malformed.
        if (groups < 0 && one_word(line)) // a recipient without a text: nothing to send
            continue;
        if (groups < 0) {
            fprintf(stderr, "zovsend: parse error on line %d in file `%s'\n", lineno, batchfile);
            result = MGP_RETCODE_MALFORMED;
            break;
        }
        if (groups < 3)
            continue;
        // Replaces the recipient of the line before, while the other options from the command line
        // stay and apply to every line.
        mgp_option_replace(smsoh, MGP_KEY_DESTADDR, matcher_result(&matcher, 1));
        vbuf_t *text = matcher_result_vbuf(&matcher, 2);
        if (mgp) {
            sms_option_add(MGP_KEY_MESSAGE, vbuf_notnull(text), (int)text->len, hexencoded);
            // No reply is read per message over MGP; a refusal by the gateway shows up in the
            // answer to ENDBATCH.
            if (mgp_send_operation(fb, MGP_OP_SENDMESSAGE, smsoh) != 0) {
                result = -1;
                break;
            }
        } else {
            int rc = do_send(vbuf_notnull(text), (int)text->len, smsoh);
            if (rc != 0) {
                result = rc;
                break;
            }
        }
        sent++;
    }
    free(line);
    fclose(f);
    matcher_destroy(&matcher);
    if (mgp) {
        // The gateway queues the batch when it ends and answers with its first refusal.
        int rc = -1;
        // Sent after a parse error too, so that the lines before it are queued. rc stays -1 if no
        // answer or no RETCODE comes.
        if (mgp_send_operation(fb, MGP_OP_ENDBATCH, nullptr) == 0 && mgp_read_reply(fb) == 0)
            rc = mgp_oh_getint(smsoh, MGP_KEY_RETCODE, -1);
        if (result == 0)
            result = rc;
    }
    printf("%d line%s sent.\n", sent, sent == 1 ? "" : "s");
    return result;
}

// Posts the body as an MMS message and returns 0 for a 2xx status. The request goes out on the
// connection in client_cc; the URL supplies the path and the Host header. Without --url, or with
// one that cannot be parsed, the result is -1 and nothing is sent.
static int http_post(const std::string &body)
{
    if (uri == nullptr)
        return -1;
    url_t *url = url_create(uri);
    if (url == nullptr) {
        xlog(XLOG_ERROR, "%s: Illegal URI format\n", "sms_send");
        return -1;
    }
    kax_free(client_host);
    client_host = xstrdup(vbuf_notnull(&url->host));
    http_request_t *req = http_request_create();
    req->nmethod = HTTP_METHOD_POST;
    req->protocol = 11;
    req->cc = client_cc;
    vbuf_appendbuf(&req->url, &url->path);
    vbuf_appendbuf(&req->host, &url->host);
    vbuf_append(&req->request_headers, "Content-Type: application/vnd.wap.mms-message\r\n");
    if (hexencoded)
        vbuf_init_from_hex(&req->data, body.data(), (int)body.size());
    else
        vbuf_append2(&req->data, body.data(), (int)body.size());
    int result = -1;
    if (http_send_request(req, client_cc->FD, 0, nullptr) == 0) {
        deadline_t deadline;
        deadline_init(250, &deadline);
        http_response_t *resp = http_read_reqresponse(client_cc, client_cc->FD, &deadline, nullptr);
        xlog(XLOG_INFO, "%s: Got response status %d\n", "sms_send", resp->status);
        if (resp->status >= 200 && resp->status < 300) {
            result = 0;
        } else {
            printf("Failed, HTTP status %d.\n", resp->status);
            result = RESULT_REFUSED;
        }
        http_response_destroy(resp);
    }
    http_request_free(req);
    url_free(url);
    return result;
}

static int sms_send(ZOVSocket *fb)
{
    if (batchfile != nullptr)
        return sms_send_batch(fb);
    if (!founddestaddr)
        mgp_option_add(smsoh, MGP_KEY_DESTADDR, recipient != nullptr ? recipient : "");
    if (fromfile != nullptr && loadfile(fromfile, &message) != 0)
        return -1;
    // Text given with -o MESSAGE is in smsoh already and must not be added or decoded a second
    // time.
    if (mgp_option_get0(smsoh, MGP_KEY_MESSAGE) == nullptr)
        sms_option_add(MGP_KEY_MESSAGE, message.data(), (int)message.size(), hexencoded);
    switch (client_protocol) {
    case PROTOCOL_MGP: {
        if (mgp_send_operation(fb, MGP_OP_SENDMESSAGE, smsoh) != 0 || mgp_read_reply(fb) != 0) {
            // Drops the request or a half-read reply, so that print_result does not find a reason
            // text in it.
            mgp_oh_clear(smsoh);
            return -1;
        }
        const char *id = mgp_oh_get(smsoh, MGP_KEY_ID);
        if (id != nullptr && !quiet)
            printf("%s\n", id);
        return mgp_oh_getint(smsoh, MGP_KEY_RETCODE, -1);
    }
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
        return do_send(message.data(), (int)message.size(), smsoh);
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
        return http_post(message);
    default:
        return -1;
    }
}

// A reason text in smsoh goes before the fixed texts, whatever the code is. A result of -1 has no
// text of its own and is printed by the default case with its number.
static void print_result(int result)
{
    const char *reason = mgp_oh_get(smsoh, MGP_KEY_REASONTEXT);
    if (reason != nullptr) {
        printf("%s\n", reason);
        return;
    }
    switch (result) {
    case 0:
    case RESULT_REFUSED:
        break;
    case 8:
        printf("Invalid destination address\n");
        break;
    case 9:
        printf("Invalid source address\n");
        break;
    case 11:
        printf("Invalid message\n");
        break;
    case 15:
        printf("Failed, invalid UDH.\n");
        break;
    case 16:
        printf("Insufficient credits\n");
        break;
    case 17:
        printf("High load on server, come back later.\n");
        break;
    case 20:
        printf("No valid route\n");
        break;
    default:
        printf("Unknown error, %d.\n", result);
        break;
    }
}

// --debug among the options: the log then runs from the start, so that it also shows the
// reading of client.cfg. Without it nothing is logged at all: a program run from cron
// leaves no log files behind.
static bool debug_wanted(int argc, char **argv)
{
    for (int i = 1; i < argc && argv[i][0] == '-'; i++)
        if (is_debug_option(argv[i]))
            return true;
    return false;
}

int main(int argc, char **argv)
{
    client_register_lists();
    if (debug_wanted(argc, argv)) {
        logserver_alloc();
        logstdout = 1;
        log_set_level(XLOG_DEBUG2);
    }
    // Must exist before client_init gets the arguments, because add_o_option stores into it.
    smsoh = mgp_options_alloc(100);
    int rc = client_init(argc, argv, nullptr);
    if (rc < 0) {
        client_exit(nullptr);
        mgp_options_free(smsoh);
        logserver_free();
        return -rc;
    }
    ZOVSocket *fb = fd_fb_get(client_cc->FD);
    int result = query ? sms_query() : sms_send(fb);
    print_result(result);
    fflush(stdout);
    mgp_options_free(smsoh);
    client_exit(fb);
    logserver_free();
    // Gateway codes pass through as they are and the tool's own negative ones move above 100: -1
    // becomes 101 and -3 becomes 103.
    return result >= 0 ? result : 100 - result;
}
